#include "bake_pipeline.h"

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "band_making.h"
#include "fatal_error.h"
#include "font_face.h"
#include "png_encoding.h"
#include "run_threads.h"
#include "sheet_files.h"
#include "sheet_plan.h"
#include "tga_encoding.h"

namespace glyphbake {

namespace {

// Bands in flight per thread. A band in flight is being made, or waits to be
// written with its encoded strips alone, which take a small part of the room
// of its cells: enough of them let the threads run well ahead of the writing.
constexpr size_t kBandsPerThread = 4;

// With this many threads or more, the sheets' files are written by tasks of
// their own; with fewer, by the stage that takes the bands in order, which
// would otherwise wait for them on the only other thread.
constexpr int kThreadsToWriteAside = 3;

// Sheets taken side by side when their files are written by tasks of their
// own: one thread writes a file at about 1.3 GB/s, and the kernel takes one
// file's writes one at a time, so a run of large cells makes bytes faster than
// one sheet's file takes them.
constexpr size_t kLanes = 4;

// One item through the pipeline: band b of a sheet, or a sheet that is refused.
// A band of nothing but placeholders looks like every other such band of its
// block: the first one is made into the block's shared band, which the others
// show without being made. Such bands that follow one another go as one item,
// so that a sparse block does not hold the pipeline's tokens while it is written.
struct BandJob {
  const SheetPlan* plan = nullptr;
  int32_t b = 0;
  int32_t bands = 1;            // how many bands from b on show `shown`
  Band* make = nullptr;         // the band to make, if any
  const Band* shown = nullptr;  // the band written
  Band own;
};

// What a sheet needs while its bands pass through and its file is written.
struct SheetState {
  Band placeholders;  // its band of nothing but placeholders, once made
  bool placeholdersStarted = false;
  // Its file, its encoder and what is known of it, from its first band on.
  std::unique_ptr<SheetOutput> output;
  std::unique_ptr<TgaEncoder> encoder;  // of a TGA sheet
  std::unique_ptr<PngEncoder> png;      // of a PNG sheet
  SheetWritten written;
  std::string lines;   // the messages of its glyphs, printed as it is finished
  SerialTasks writes;  // its bytes, written in order
  bool ready = false;  // all written, or refused: it can be finished
};

// The order in which the bands are taken. The sheets are shared out among
// lanes, the largest first, each to the lane with the least area so far; each
// lane takes its sheets in table order, one after the other, and the next band
// is taken from the lane least far through its area. So a few sheets are made
// and written side by side, and the largest do not come last. With one lane,
// the bands come in table order.
class TakingOrder {
 public:
  TakingOrder(const std::vector<SheetPlan>& plans, size_t lanes) : plans_(plans), lanes_(std::max<size_t>(lanes, 1)) {
    std::vector<size_t> bySize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) bySize[i] = i;
    std::stable_sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) { return Area(a) > Area(b); });
    for (size_t i : bySize) {
      Lane& lane = *std::min_element(lanes_.begin(), lanes_.end(),
                                     [](const Lane& a, const Lane& b) { return a.area < b.area; });
      lane.sheets.push_back(i);
      lane.area += Area(i);
    }
    for (Lane& lane : lanes_) std::sort(lane.sheets.begin(), lane.sheets.end());
  }

  struct Next {
    size_t plan;
    int32_t band;
    bool starts;  // the sheet's first band, or its refusal
  };

  // The band to take next, if any is left: of a sheet started and not wholly
  // taken, or of one that may start.
  std::optional<Next> Peek(const std::function<bool(size_t plan)>& mayStart) const {
    const Lane* best = nullptr;
    for (const Lane& lane : lanes_) {
      if (lane.next == lane.sheets.size()) continue;
      if (lane.band == 0 && !mayStart(lane.sheets[lane.next])) continue;
      // Even, the sheet first in table order: the first sheet started is the table's first.
      if (best == nullptr || Through(lane) < Through(*best) ||
          (Through(lane) == Through(*best) && lane.sheets[lane.next] < best->sheets[best->next]))
        best = &lane;
    }
    if (best == nullptr) return std::nullopt;
    return Next{best->sheets[best->next], best->band, best->band == 0};
  }

  // Whether every band has been taken.
  bool Done() const {
    return std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.next == lane.sheets.size(); });
  }

  // Takes `bands` bands of the sheet from `next` on.
  void Take(const Next& next, int32_t bands) {
    Lane& lane = *std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) {
      return l.next < l.sheets.size() && l.sheets[l.next] == next.plan;
    });
    const SheetPlan& plan = plans_[next.plan];
    for (int32_t b = next.band; b < next.band + bands; ++b)
      lane.taken += int64_t{plan.width} * plan.height / plan.grid.rows * plan.RowsOfBand(b);
    lane.band += bands;
    if (plan.refusal || lane.band >= plan.bands) {
      ++lane.next;
      lane.band = 0;
    }
  }

 private:
  struct Lane {
    std::vector<size_t> sheets;  // in table order
    size_t next = 0;             // the sheet being taken
    int32_t band = 0;            // its next band
    int64_t area = 0, taken = 0;
  };
  int64_t Area(size_t i) const { return plans_[i].refusal ? 0 : int64_t{plans_[i].width} * plans_[i].height; }
  static double Through(const Lane& lane) {
    return lane.area > 0 ? static_cast<double>(lane.taken) / static_cast<double>(lane.area) : 0;
  }

  const std::vector<SheetPlan>& plans_;
  std::vector<Lane> lanes_;
};

[[noreturn]] void OutOfMemory(const SheetPlan& plan) {
  const int64_t bytes = int64_t{plan.width} * plan.height;
  throw FatalError("Cannot allocate memory for the sheet of block " + std::string(plan.entry->name) + " (" +
                   std::to_string(bytes) + " bytes)");
}

// Bakes the covered blocks as one sequence of bands through the three stages
// of a oneTBB pipeline: the next band is taken in order; bands are made at the
// same time by the BandMaker (its cells rendered, then its strips composed and
// encoded, by one thread or at large cells by several together); and bands
// are joined in order into their sheet's bytes, which tasks of each sheet
// write while the pipeline goes on, several sheets at once. Sheets are finished in table order, with the messages of their
// glyphs. The jobs bound the bands in flight, until their bytes are written,
// which bounds the memory whatever the size of a sheet.
class Baker {
 public:
  Baker(const BakeRequest& request, const SizedFace& first, std::vector<SheetPlan> plans, int threads)
      : format_(request.format),
        sheetWritten_(request.sheetWritten),
        targetDir_(request.targetDir),
        first_(first),
        m_(first.metrics),
        plans_(std::move(plans)),
        sheets_(plans_.size()),
        jobs_(kBandsPerThread * static_cast<size_t>(threads) + 2),
        maker_(first, request.fontPath, request.desiredHeight, request.format, request.recordCells, plans_, threads),
        threads_(threads),
        order_(plans_, threads < kThreadsToWriteAside ? 1 : kLanes) {
    for (BandJob& job : jobs_) freeJobs_.push_back(&job);
    // Room for every sheet, so that one being added moves none that a task reads.
    result_.sheets.reserve(static_cast<size_t>(
        std::count_if(plans_.begin(), plans_.end(), [](const SheetPlan& plan) { return !plan.refusal; })));
  }

  // Runs in the run's arena.
  BakeResult Bake() {
    try {
    // Made together, no more bands are in the making than there are sets of cells.
    tbb::parallel_pipeline(
        maker_.Together() ? BandMaker::kBandsTogether : jobs_.size(),
        tbb::make_filter<void, BandJob*>(tbb::filter_mode::serial_in_order,
                                         [this](tbb::flow_control& control) { return NextJob(control); }) &
            tbb::make_filter<BandJob*, BandJob*>(tbb::filter_mode::parallel,
                                                 [this](BandJob* job) { return Make(job); }) &
            tbb::make_filter<BandJob*, void>(tbb::filter_mode::serial_in_order,
                                             [this](BandJob* job) { Write(*job); }));
    } catch (...) {
      Stop(std::current_exception());
    }
    writeTasks_.wait();
    sheetTasks_.wait();
    if (failure_) std::rethrow_exception(failure_);
    return result_;
  }

 private:
  // A free job; the one given back last, whose room is the most likely to be
  // in a cache. There is one for every token, so one is free whenever the
  // pipeline takes a band.
  BandJob& TakeJob() {
    std::unique_lock lock(freeJobsMutex_);
    // Jobs whose bytes are still being written come back as they are written.
    jobFreed_.wait(lock, [this] { return !freeJobs_.empty() || stopped_; });
    if (stopped_) throw Stopped{};
    BandJob* job = freeJobs_.back();
    freeJobs_.pop_back();
    return *job;
  }
  void GiveBack(BandJob* job) {
    {
      std::lock_guard lock(freeJobsMutex_);
      freeJobs_.push_back(job);
    }
    jobFreed_.notify_one();
  }

  // Ends the run with its first failure: the stages and the tasks that wait
  // see it and end.
  struct Stopped {};
  void Stop(std::exception_ptr failure, bool finishing = false) {
    try {
      std::rethrow_exception(failure);
    } catch (const Stopped&) {
      failure = nullptr;  // the run was stopped by a failure before it
    } catch (...) {
    }
    {
      std::lock_guard lock(failureMutex_);
      if (!failure_) failure_ = failure;
    }
    stopped_ = true;
    // Whoever waits has either not yet seen stopped_ or waits already.
    { std::lock_guard lock(freeJobsMutex_); }
    jobFreed_.notify_all();
    if (!finishing) {
      std::lock_guard lock(finishMutex_);  // else this thread holds it
    }
    sheetFinished_.notify_all();
  }

  // The next band, in the taking order. A sheet starts only while fewer than
  // kMaxOpenSheets files are open, or when it is the next to be finished:
  // sheets are finished in table order, and each one taken keeps its file
  // open until then.
  BandJob* NextJob(tbb::flow_control& control) {
    std::optional<TakingOrder::Next> next;
    {
      std::unique_lock lock(finishMutex_);
      auto mayStart = [this](size_t plan) {
        return plan == nextFinished_ || startedSheets_ - finishedSheets_ < kMaxOpenSheets - 1;
      };
      // Whatever is left to take comes once the sheets being written are finished.
      sheetFinished_.wait(lock, [&] { return order_.Done() || (next = order_.Peek(mayStart)) || stopped_; });
      if (stopped_) throw Stopped{};
    }
    if (!next) {
      control.stop();
      return nullptr;
    }
    const SheetPlan& plan = plans_[next->plan];
    BandJob& job = TakeJob();
    job.plan = &plan;
    job.b = next->band;
    job.bands = 1;
    job.make = nullptr;
    job.shown = nullptr;
    if (next->starts) ++startedSheets_;
    if (!plan.refusal) {
      SheetState& sheet = sheets_[next->plan];
      if (BandOnlyPlaceholders(first_.face.get(), plan, job.b)) {
        job.make = sheet.placeholdersStarted ? nullptr : &sheet.placeholders;
        job.shown = &sheet.placeholders;
        if (sheet.placeholdersStarted) {
          while (job.b + job.bands < plan.bands && BandOnlyPlaceholders(first_.face.get(), plan, job.b + job.bands))
            ++job.bands;
        }
        sheet.placeholdersStarted = true;
      } else {
        job.make = &job.own;
        job.shown = &job.own;
      }
    }
    order_.Take(*next, job.bands);
    return &job;
  }

  BandJob* Make(BandJob* job) {
    if (job->make == nullptr) return job;
    try {
      maker_.Make(*job->plan, job->b, *job->make);
    } catch (const std::bad_alloc&) {
      OutOfMemory(*job->plan);
    }
    return job;
  }

  // Creates the sheet's file and the encoder of its format, at its first band.
  void StartSheet(const SheetPlan& plan, SheetState& sheet) {
    SheetWritten& written = sheet.written;
    written.entry = plan.entry;
    written.first = plan.first;
    written.last = plan.last;
    written.fileName = SheetName(plan.first, plan.last, plan.entry->name, m_.cellWidth, m_.cellHeight,
                                 format_.format);
    written.grid = plan.grid;
    written.width = plan.width;
    written.height = plan.height;
    sheet.output = std::make_unique<SheetOutput>(targetDir_, written.fileName);
    if (format_.format == SheetFormat::kPng) {
      sheet.png = std::make_unique<PngEncoder>(*sheet.output, plan.width, plan.height, format_.alpha);
      return;
    }
    const std::array<uint8_t, 18> header = TgaHeader(plan.width, plan.height);
    sheet.output->Write(header.data(), header.size());
    if (format_.format == SheetFormat::kTga)
      sheet.encoder = std::make_unique<TgaEncoder>(*sheet.output, int64_t{plan.width} * plan.height);
  }

  // Passes a band's encoded strips on, in order, in the sheet's format.
  void WriteBand(const Band& band, SheetState& sheet) {
    switch (format_.format) {
      case SheetFormat::kTga:
        for (const EncodedStrip& strip : band.strips) sheet.encoder->FeedStrip(strip);
        break;
      case SheetFormat::kTgaRows:
        for (const PacketBuffer& packets : band.rows) sheet.output->WriteKept(packets.data(), packets.size());
        break;
      case SheetFormat::kPng:
        for (const DeflatedRows& rows : band.deflated) sheet.png->Feed(rows);
        break;
    }
  }

  // Runs a task of the sheet's writing, in order after those before it: on
  // the run's other threads, so that the sheets' files are written at the
  // same time as one another and as the next bands are taken, or at once
  // when there are too few threads for that.
  void Then(SheetState& sheet, std::function<void()> task) {
    sheet.writes.Run(writeTasks_, threads_ < kThreadsToWriteAside, [this, task = std::move(task)] {
      try {
        task();
      } catch (...) {
        Stop(std::current_exception());
      }
    });
  }

  // Takes a band of a sheet, in order: the encoders join its strips and its
  // bytes go to the sheet's file, created at the sheet's first band; the file
  // is finished after its last. A refused sheet is finished at once.
  void Write(BandJob& job) {
    if (stopped_) throw Stopped{};
    const SheetPlan& plan = *job.plan;
    const size_t index = static_cast<size_t>(&plan - plans_.data());
    SheetState& sheet = sheets_[index];
    if (plan.refusal) {
      GiveBack(&job);
      Ready(index);
      return;
    }
    try {
      // No more sheets are open at once than an interruption can remove: the
      // taking order sees to that.
      if (job.b == 0) StartSheet(plan, sheet);
      sheet.written.cells.Add(job.shown->cells, job.bands);
      for (int32_t n = 0; n < job.bands; ++n)
        sheet.written.records.insert(sheet.written.records.end(), job.shown->records.begin(),
                                     job.shown->records.end());
      sheet.lines += job.shown->loadFailures;
      const bool last = job.b + job.bands == plan.bands;
      for (int32_t n = 0; n < job.bands; ++n) {
        WriteBand(*job.shown, sheet);
        if (last && n + 1 == job.bands) {
          if (sheet.encoder) sheet.encoder->Finish();
          if (sheet.png) sheet.png->Finish();
        }
        // The batch keeps what it refers to: the job's band, or the sheet's
        // band of placeholders, which stays until the sheet is finished.
        Then(sheet, [&sheet, batch = sheet.output->TakeBatch()] { sheet.output->WriteBatch(batch); });
      }
      BandJob* written = &job;
      Then(sheet, [this, written, last, index] {
        GiveBack(written);
        if (last) Ready(index);
      });
    } catch (const std::bad_alloc&) {
      OutOfMemory(plan);
    }
  }

  // Sheet `index` is written or refused: it is finished, with those after it
  // that were waiting for it, in table order.
  void Ready(size_t index) {
    {
      std::lock_guard lock(finishMutex_);
      sheets_[index].ready = true;
      for (; nextFinished_ < sheets_.size() && sheets_[nextFinished_].ready && !stopped_; ++nextFinished_) {
        Finish(nextFinished_);
        ++finishedSheets_;
      }
    }
    sheetFinished_.notify_all();
  }

  // Prints a sheet's messages and renames its file, or reports its refusal;
  // a sheet that could not be written ends the run, as it would have ended
  // once that sheet was written.
  void Finish(size_t index) {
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
      Stop(std::current_exception(), true);
      return;
    }
    sheet.written.fileBytes = sheet.output->FileBytes();
    for (const CellRecord& record : sheet.written.records)
      if (record.loadError != 0 && !sheet.written.loadErrorTexts.contains(record.loadError))
        sheet.written.loadErrorTexts.emplace(record.loadError, FreeTypeErrorText(record.loadError));
    sheet.encoder.reset();
    sheet.png.reset();
    sheet.output.reset();
    sheet.placeholders = Band{};
    result_.sheets.push_back(std::move(sheet.written));
    if (sheetWritten_) {
      const SheetWritten* written = &result_.sheets.back();
      const size_t sheetIndex = result_.sheets.size() - 1;
      sheetTasks_.run([this, written, sheetIndex] { sheetWritten_(*written, sheetIndex, m_); });
    }
  }

  const FormatChoice format_;
  const std::function<void(const SheetWritten&, size_t, const CellMetrics&)> sheetWritten_;
  const TargetDir targetDir_;
  const SizedFace& first_;  // for planning and taking the bands; the threads make them with faces of their own
  const CellMetrics m_;
  const std::vector<SheetPlan> plans_;
  std::vector<SheetState> sheets_;  // one per plan
  std::vector<BandJob> jobs_;       // one for each token of the pipeline
  std::mutex freeJobsMutex_;        // taking and writing bands may run at the same time
  std::vector<BandJob*> freeJobs_;
  BandMaker maker_;  // makes the bands, at the same time on the run's threads
  const int threads_;
  // Taking bands.
  TakingOrder order_;
  int startedSheets_ = 0;
  // Writing them: the sheets are finished in table order.
  std::mutex finishMutex_;
  std::condition_variable sheetFinished_;
  size_t nextFinished_ = 0;
  int finishedSheets_ = 0;
  std::condition_variable jobFreed_;
  std::atomic<bool> stopped_{false};
  std::mutex failureMutex_;
  std::exception_ptr failure_;  // the first
  BakeResult result_;
  tbb::task_group writeTasks_;
  // What is made of the sheets written; last, so that it waits for its tasks
  // before what they read is gone.
  tbb::task_group sheetTasks_;
};

}  // namespace


BakeResult ConvertFont(const BakeRequest& request, const std::function<void(const BakeResult&)>& finish) {
  KeepHeap();
  // The threads start here: the calling thread and as many of the others as
  // can run and the work can use, tried while this thread reads the font and
  // plans the sheets.
  std::atomic<int> useful{request.threads - 1};
  std::future<int> startable = TryThreads(request.threads - 1, useful);
  // Meanwhile this thread reads the font alone: no thread of oneTBB's may
  // start before the arena of those that can.
  tbb::task_arena alone(1);
  const SizedFace first =
      alone.execute([&] { return SetupFace(request.fontPath, request.desiredHeight, request.face); });
  useful = ThreadsForWork(first.face->num_glyphs, first.metrics, request.threads) - 1;
  std::vector<SheetPlan> plans = PlanSheets(
      first.face.get(), first.metrics,
      [format = request.format.format](const char* block, int64_t width, int64_t height) {
        return SheetSizeProblem(block, width, height, format);
      },
      request.maxTexture, request.commonPageSize);
  if (request.planned) request.planned(plans, first.metrics);
  const int usable = 1 + std::min(startable.get(), useful.load());
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(usable));
  tbb::task_arena arena(usable);
  StartAll(arena, usable);
  return arena.execute([&] {
    BakeResult result = Baker(request, first, std::move(plans), usable).Bake();
    result.fontPath = request.fontPath;
    result.desiredHeight = request.desiredHeight;
    result.format = request.format;
    result.metrics = first.metrics;
    result.face = DescribeFace(first);
    if (request.kerning) result.kerning = LatinKerning(first.face.get());
    if (finish) finish(result);
    return result;
  });
}

}  // namespace glyphbake
