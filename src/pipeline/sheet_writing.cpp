#include "sheet_writing.h"

#include <algorithm>
#include <new>

#include "fatal_error.h"
#include "font_face.h"

namespace glyphbake {

[[noreturn]] void OutOfMemory(const SheetPlan& plan) {
  const int64_t bytes = int64_t{plan.width} * plan.height;
  throw FatalError("Cannot allocate memory for the sheet of block " + std::string(plan.entry->name) + " (" +
                   std::to_string(bytes) + " bytes)");
}

SheetWriting::SheetWriting(const std::vector<SheetPlan>& plans, const FormatChoice& format,
                           const std::string& targetDir, const CellMetrics& metrics, Written sheetWritten,
                           int threads, BandJobs& jobs, RunStop& stop)
    : plans_(plans),
      format_(format),
      encoding_(FormatFor(format)),
      targetDir_(targetDir),
      m_(metrics),
      sheetWritten_(std::move(sheetWritten)),
      threads_(threads),
      jobs_(jobs),
      stop_(stop),
      sheets_(plans.size()) {
  stop.Add({&finishMutex_, &sheetFinished_});
  // Room for every sheet, so that one being added moves none that a task reads.
  result_.sheets.reserve(static_cast<size_t>(
      std::count_if(plans_.begin(), plans_.end(), [](const SheetPlan& plan) { return !plan.refusal; })));
}

std::optional<TakingOrder::Next> SheetWriting::NextToTake(TakingOrder& order, bool wait) {
  std::optional<TakingOrder::Next> next;
  {
    std::unique_lock lock(finishMutex_);
    auto mayStart = [this](size_t plan) {
      return plan == nextFinished_ || startedSheets_ - finishedSheets_ < kMaxOpenSheets - 1;
    };
    // Whatever is left to take comes once the sheets being written are finished.
    const auto takeable = [&] { return order.Done() || (next = order.Peek(mayStart)) || stop_.IsStopped(); };
    if (wait)
      sheetFinished_.wait(lock, takeable);
    else
      takeable();
    stop_.ThrowIfStopped();
  }
  if (next && next->starts) ++startedSheets_;
  return next;
}

// Creates the sheet's file and the encoder of its format, at its first band.
void SheetWriting::Start(const SheetPlan& plan, SheetState& sheet) {
  SheetWritten& written = sheet.written;
  written.entry = plan.entry;
  written.first = plan.first;
  written.last = plan.last;
  written.fileName = SheetName(plan.first, plan.last, plan.entry->name, m_.cellWidth, m_.cellHeight, format_.format);
  written.grid = plan.grid;
  written.width = plan.width;
  written.height = plan.height;
  sheet.output = std::make_unique<SheetOutput>(targetDir_, written.fileName);
  sheet.encoder = encoding_.Start(*sheet.output, plan.width, plan.height);
}

// Runs a task of the sheet's writing, in order after those before it: on
// the run's other threads, so that the sheets' files are written at the
// same time as one another and as the next bands are taken, or at once
// when there are too few threads for that.
void SheetWriting::Then(SheetState& sheet, std::function<void()> task) {
  sheet.writes.Run(writeTasks_, threads_ < kThreadsToWriteAside, [this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      stop_.Stop(std::current_exception());
    }
  });
}

void SheetWriting::Write(BandJob& job) {
  stop_.ThrowIfStopped();
  const SheetPlan& plan = *job.plan;
  const size_t index = static_cast<size_t>(&plan - plans_.data());
  SheetState& sheet = sheets_[index];
  if (plan.refusal) {
    jobs_.GiveBack(&job);
    Ready(index);
    return;
  }
  try {
    // No more sheets are open at once than an interruption can remove: the
    // taking order sees to that.
    if (job.b == 0) Start(plan, sheet);
    sheet.written.cells.Add(job.shown->cells, job.bands);
    for (int32_t n = 0; n < job.bands; ++n)
      sheet.written.records.insert(sheet.written.records.end(), job.shown->records.begin(), job.shown->records.end());
    sheet.lines += job.shown->loadFailures;
    if (progress_) {
      const auto cellsBefore = [&plan](int32_t b) { return std::min(plan.CodePoints(), plan.FirstCellOfBand(b)); };
      progress_->CellsDone(cellsBefore(job.b + job.bands) - cellsBefore(job.b));
    }
    const bool last = job.b + job.bands == plan.bands;
    for (int32_t n = 0; n < job.bands; ++n) {
      sheet.encoder->Feed(*job.shown->strips);
      if (last && n + 1 == job.bands) sheet.encoder->Finish();
      // The batch keeps what it refers to: the job's band, or the sheet's
      // band of placeholders, which stays until the sheet is finished.
      Then(sheet, [&sheet, batch = sheet.output->TakeBatch()] { sheet.output->WriteBatch(batch); });
    }
    BandJob* written = &job;
    Then(sheet, [this, written, last, index] {
      jobs_.GiveBack(written);
      if (last) Ready(index);
      if (freed_) freed_();
    });
  } catch (const std::bad_alloc&) {
    OutOfMemory(plan);
  }
}

// Sheet `index` is written or refused: it is finished, with those after it
// that were waiting for it, in table order.
void SheetWriting::Ready(size_t index) {
  {
    std::lock_guard lock(finishMutex_);
    sheets_[index].ready = true;
    for (; nextFinished_ < sheets_.size() && sheets_[nextFinished_].ready && !stop_.IsStopped(); ++nextFinished_) {
      FinishSheet(nextFinished_);
      ++finishedSheets_;
    }
  }
  sheetFinished_.notify_all();
}

// Prints a sheet's messages and renames its file, or reports its refusal;
// a sheet that could not be written ends the run, as it would have ended
// once that sheet was written.
void SheetWriting::FinishSheet(size_t index) {
  const SheetPlan& plan = plans_[index];
  SheetState& sheet = sheets_[index];
  if (plan.refusal) {
    WriteMessages(*plan.refusal + "\n");
    result_.allWritten = false;
    result_.refused.push_back({plan.entry, plan.first, plan.last, *plan.refusal});
    return;
  }
  if (!sheet.lines.empty()) WriteMessages(sheet.lines);
  try {
    sheet.output->Commit();
  } catch (...) {
    stop_.Stop(std::current_exception(), &finishMutex_);
    return;
  }
  sheet.written.fileBytes = sheet.output->FileBytes();
  for (const CellRecord& record : sheet.written.records)
    if (record.loadError != 0 && !sheet.written.loadErrorTexts.contains(record.loadError))
      sheet.written.loadErrorTexts.emplace(record.loadError, FreeTypeErrorText(record.loadError));
  sheet.encoder.reset();
  sheet.output.reset();
  sheet.placeholders = Band{};
  result_.sheets.push_back(std::move(sheet.written));
  if (progress_) progress_->SheetDone();
  if (sheetWritten_) {
    const SheetWritten* written = &result_.sheets.back();
    const size_t sheetIndex = result_.sheets.size() - 1;
    sheetTasks_.run([this, written, sheetIndex] { sheetWritten_(*written, sheetIndex, m_); });
  }
}

BakeResult SheetWriting::Finish() {
  writeTasks_.wait();
  sheetTasks_.wait();
  return std::move(result_);
}

}  // namespace glyphbake
