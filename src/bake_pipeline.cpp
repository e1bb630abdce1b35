#include "bake_pipeline.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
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
#include <stdexcept>
#include <vector>

#include "fatal_error.h"
#include "font_face.h"
#include "glyph_cells.h"
#include "png_encoding.h"
#include "run_threads.h"
#include "sheet_files.h"
#include "sheet_plan.h"
#include "tga_encoding.h"
#include "unknown_placeholder.h"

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

// When the cells of a band on every thread could take more than this, the
// threads make a few bands at a time together instead of one band each: the
// memory is then that of a few bands' cells, whatever the number of threads.
constexpr int64_t kCellsInMaking = 128 << 20;
constexpr size_t kBandsTogether = 4;

// The pixels of the largest band of any sheet: at most what its cells hold.
int64_t LargestBand(const std::vector<SheetPlan>& plans, const CellMetrics& m) {
  int64_t largest = 0;
  for (const SheetPlan& plan : plans)
    if (!plan.refusal && plan.bands > 0)
      largest = std::max(largest, int64_t{plan.width} * m.cellHeight * plan.RowsOfBand(0));
  return largest;
}

// The pixel rows of a row of cells that may hold anything but 0: [first, end).
using InkedRange = std::pair<int32_t, int32_t>;

// The cells of a band being made, and the inked rows of its rows of cells;
// their room is kept for the next band.
struct BandCells {
  std::vector<CellContent> cells;  // row by row
  std::vector<InkedRange> inked;
};

// What a thread needs to make bands: a face of its own, opened on its first
// cell, and the cells of the bands it makes alone.
struct BandMaker {
  std::unique_ptr<SizedFace> face;
  BandCells cells;
};

// The cells of the bands that the threads make together: a set for each band
// that can be in the making at once.
class SharedCells {
 public:
  explicit SharedCells(size_t sets) : sets_(sets) {
    for (BandCells& set : sets_) free_.push_back(&set);
  }
  // A set for one band, given back when the lease ends.
  class Lease {
   public:
    explicit Lease(SharedCells& shared) : shared_(shared), set_(shared.Take()) {}
    ~Lease() { shared_.GiveBack(set_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    BandCells& operator*() const { return *set_; }

   private:
    SharedCells& shared_;
    BandCells* set_;
  };

 private:
  BandCells* Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) throw std::logic_error("more bands in the making than sets of cells");
    BandCells* set = free_.back();
    free_.pop_back();
    return set;
  }
  void GiveBack(BandCells* set) {
    std::lock_guard lock(mutex_);
    free_.push_back(set);
  }

  std::vector<BandCells> sets_;
  std::mutex mutex_;
  std::vector<BandCells*> free_;
};

// A band as it is written: its strips encoded, and the lines of its glyphs
// that failed to load.
struct Band {
  std::vector<EncodedStrip> strips;  // row by row, TGA
  std::vector<PacketBuffer> rows;    // strip by strip, row-bounded TGA: whole packets
  std::vector<DeflatedRows> deflated;  // strip by strip, PNG: whole IDAT chunks
  std::string loadFailures;
  CellCounts cells;
  std::vector<CellRecord> records;  // of its code points, when asked for
};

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

[[noreturn]] void OutOfMemory(const SheetPlan& plan) {
  const int64_t bytes = int64_t{plan.width} * plan.height;
  throw FatalError("Cannot allocate memory for the sheet of block " + std::string(plan.entry->name) + " (" +
                   std::to_string(bytes) + " bytes)");
}

// Bakes the covered blocks as one sequence of bands through the three stages
// of a oneTBB pipeline: the next band is taken in order; bands are made at the
// same time, each by one thread (its cells rendered, then its strips composed
// and encoded); and bands are joined in order into their sheet's bytes, which
// tasks of each sheet write while the pipeline goes on, several sheets at
// once. Sheets are finished in table order, with the messages of their
// glyphs. The jobs bound the bands in flight, until their bytes are written,
// which bounds the memory whatever the size of a sheet.
class Baker {
 public:
  Baker(const BakeRequest& request, const SizedFace& first, std::vector<SheetPlan> plans, int threads)
      : fontPath_(request.fontPath),
        desiredHeight_(request.desiredHeight),
        format_(request.format),
        recordCells_(request.recordCells),
        sheetWritten_(request.sheetWritten),
        targetDir_(request.targetDir),
        first_(first),
        m_(first.metrics),
        plans_(std::move(plans)),
        sheets_(plans_.size()),
        jobs_(kBandsPerThread * static_cast<size_t>(threads) + 2),
        together_(threads > 1 && LargestBand(plans_, m_) * threads > kCellsInMaking),
        threads_(threads) {
    for (BandJob& job : jobs_) freeJobs_.push_back(&job);
    // Room for every sheet, so that one being added moves none that a task reads.
    result_.sheets.reserve(static_cast<size_t>(
        std::count_if(plans_.begin(), plans_.end(), [](const SheetPlan& plan) { return !plan.refusal; })));
    // A cell of the placeholder is as large as a cell; only a sheet that is
    // written needs it.
    if (std::any_of(plans_.begin(), plans_.end(), [](const SheetPlan& plan) { return !plan.refusal; }))
      placeholder_.emplace(m_.cellWidth, m_.cellHeight);
  }

  // Runs in the run's arena.
  BakeResult Bake() {
    try {
    // Made together, no more bands are in the making than there are sets of cells.
    tbb::parallel_pipeline(
        together_ ? kBandsTogether : jobs_.size(),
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

  // The next band in table order.
  BandJob* NextJob(tbb::flow_control& control) {
    if (nextPlan_ == plans_.size()) {
      control.stop();
      return nullptr;
    }
    const SheetPlan& plan = plans_[nextPlan_];
    BandJob& job = TakeJob();
    job.plan = &plan;
    job.b = nextBand_;
    job.bands = 1;
    job.make = nullptr;
    job.shown = nullptr;
    if (!plan.refusal) {
      SheetState& sheet = sheets_[nextPlan_];
      if (BandOnlyPlaceholders(first_.face.get(), plan, job.b)) {
        job.make = sheet.placeholdersStarted ? nullptr : &sheet.placeholders;
        job.shown = &sheet.placeholders;
        if (sheet.placeholdersStarted) {
          while (job.b + job.bands < plan.bands && BandOnlyPlaceholders(first_.face.get(), plan, job.b + job.bands))
            ++job.bands;
        }
        sheet.placeholdersStarted = true;
        nextBand_ += job.bands - 1;
      } else {
        job.make = &job.own;
        job.shown = &job.own;
      }
    }
    if (plan.refusal || ++nextBand_ == plan.bands) {
      ++nextPlan_;
      nextBand_ = 0;
    }
    return &job;
  }

  BandJob* Make(BandJob* job) {
    if (job->make == nullptr) return job;
    try {
      MakeBand(*job->plan, job->b, *job->make);
    } catch (const std::bad_alloc&) {
      OutOfMemory(*job->plan);
    }
    return job;
  }

  // Runs work(i) for i from 0 to n: on this thread, or with the run's
  // threads when they make the band together.
  template <typename Work>
  void ForEach(size_t n, const Work& work) const {
    if (!together_) {
      for (size_t i = 0; i < n; ++i) work(i);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&work](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) work(i);
    });
  }

  // This thread's face, opened on its first cell.
  FT_Face ThreadFace() {
    BandMaker& maker = makers_.local();
    if (!maker.face) maker.face = std::make_unique<SizedFace>(SetupFaceLike(first_, fontPath_, desiredHeight_));
    return maker.face->face.get();
  }

  // Makes a band: renders its cells, then composes and encodes its strips. The
  // threads share the work band by band, which keeps each band's cells in one
  // thread's cache between the two; at large cells, they make each band
  // together, cell by cell and then strip by strip.
  void MakeBand(const SheetPlan& plan, int32_t b, Band& band) {
    std::optional<SharedCells::Lease> lease;
    if (together_) lease.emplace(sharedCells_);
    BandCells& made = together_ ? **lease : makers_.local().cells;
    std::vector<CellContent>& cells = made.cells;
    cells.resize(static_cast<size_t>(plan.CellsOfBand(b)));
    const int64_t firstCell = plan.FirstCellOfBand(b);
    ForEach(cells.size(), [&](size_t c) {
      const int64_t k = firstCell + static_cast<int64_t>(c);
      if (k < plan.CodePoints())
        RenderCell(ThreadFace(), m_, static_cast<int32_t>(plan.first + k), cells[c]);
      else
        EmptyCell(cells[c]);  // after the block's last code point
    });
    const size_t strips = static_cast<size_t>(plan.StripsOfBand(b));
    std::vector<InkedRange>& inked = made.inked;
    switch (format_.format) {
      case SheetFormat::kTga:
        band.strips.resize(strips);
        InkedRows(plan, cells, b, inked);
        ForEach(strips, [&](size_t i) { EncodeBandStrip(plan, cells, inked, band, static_cast<int32_t>(i)); });
        break;
      case SheetFormat::kTgaRows:
        band.rows.resize(strips);
        ForEach(strips, [&](size_t i) {
          const auto [pixels, rows] = ComposeStrip(plan, cells, static_cast<int32_t>(i), false);
          band.rows[i].clear();
          EncodeRowsAlone(pixels, static_cast<size_t>(plan.width), rows, static_cast<size_t>(plan.width), band.rows[i]);
        });
        break;
      case SheetFormat::kPng:
        band.deflated.resize(strips);
        InkedRows(plan, cells, b, inked);
        ForEach(strips, [&](size_t i) {
          const size_t width = static_cast<size_t>(plan.width);
          if (StripIsZero(plan, inked, static_cast<int32_t>(i))) {
            DeflateZeroRows(width, StripRows(plan, static_cast<int32_t>(i)), format_.alpha, band.deflated[i]);
            return;
          }
          const auto [pixels, rows] = ComposeStrip(plan, cells, static_cast<int32_t>(i), false);
          DeflateRows(pixels, width, rows, width, format_.alpha, band.deflated[i]);
        });
        break;
    }
    band.loadFailures.clear();
    band.cells = CellCounts{};
    band.records.clear();
    if (recordCells_) Record(plan, firstCell, cells, band.records);
    for (const CellContent& cell : cells) {
      if (cell.loadError != 0) band.loadFailures += "FT_Load_Char failed: " + std::to_string(cell.loadError) + "\n";
      if (cell.kind == CellContent::Kind::kGlyph)
        ++band.cells.glyphs;
      else if (cell.kind == CellContent::Kind::kEmpty)
        ++band.cells.empty;
      else if (cell.loadError != 0)
        ++band.cells.failed;
      else
        ++band.cells.placeholders;
    }
  }

  static void Record(const SheetPlan& plan, int64_t firstCell, const std::vector<CellContent>& cells,
                     std::vector<CellRecord>& records) {
    const size_t codePoints = static_cast<size_t>(std::min<int64_t>(plan.CodePoints() - firstCell, cells.size()));
    records.resize(codePoints);
    for (size_t c = 0; c < codePoints; ++c) {
      const CellContent& cell = cells[c];
      CellRecord& record = records[c];
      record = CellRecord{};
      record.loadError = cell.loadError;
      if (cell.kind != CellContent::Kind::kGlyph) {
        record.state = cell.loadError != 0 ? CellRecord::State::kFailed : CellRecord::State::kPlaceholder;
        continue;
      }
      record.state = CellRecord::State::kGlyph;
      record.clipped = cell.clipped;
      record.advance = To32(cell.advance);
      if (cell.width > 0 && cell.height > 0) {
        record.inkLeft = cell.x;
        record.inkTop = cell.y;
        record.inkWidth = cell.width;
        record.inkHeight = cell.height;
      }
    }
  }

  // Composes the pixel rows of strip i, and with `nextRow` the first row of the
  // next strip in its row of cells; returns them, the strip's own rows only.
  std::pair<const uint8_t*, size_t> ComposeStrip(const SheetPlan& plan, const std::vector<CellContent>& cells,
                                                 int32_t i, bool nextRow) const {
    const int32_t row = i / plan.stripsPerRow;
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows, y1 = std::min(m_.cellHeight, y0 + plan.stripRows);
    const int32_t rows = y1 - y0 + (nextRow && y1 < m_.cellHeight ? 1 : 0);
    const size_t width = static_cast<size_t>(plan.width);
    thread_local std::vector<uint8_t> pixels;
    pixels.resize(width * static_cast<size_t>(rows));
    uint8_t* at = pixels.data();
    const auto first = cells.begin() + static_cast<ptrdiff_t>(row) * plan.grid.columns;
    for (auto cell = first; cell != first + plan.grid.columns; ++cell, at += static_cast<size_t>(m_.cellWidth))
      ComposeCellRows(*cell, m_, *placeholder_, y0, rows, at, width);
    return {pixels.data(), static_cast<size_t>(y1 - y0)};
  }

  // For each row of cells of band b, the pixel rows of its cells that may hold
  // anything but 0: the rows of its glyphs' bitmaps, and all of a cell with the
  // placeholder. The rows outside are encoded without being composed.
  void InkedRows(const SheetPlan& plan, const std::vector<CellContent>& cells, int32_t b,
                 std::vector<InkedRange>& inked) const {
    inked.assign(static_cast<size_t>(plan.RowsOfBand(b)), {m_.cellHeight, 0});
    for (size_t c = 0; c < cells.size(); ++c) {
      const CellContent& cell = cells[c];
      auto& [top, bottom] = inked[c / static_cast<size_t>(plan.grid.columns)];
      if (cell.kind == CellContent::Kind::kPlaceholder) {
        top = 0;
        bottom = m_.cellHeight;
      } else if (cell.kind == CellContent::Kind::kGlyph && cell.height > 0) {
        top = std::min(top, cell.y);
        bottom = std::max(bottom, cell.y + cell.height);
      }
    }
  }

  // The pixel rows of strip i of a band.
  size_t StripRows(const SheetPlan& plan, int32_t i) const {
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows;
    return static_cast<size_t>(std::min(m_.cellHeight, y0 + plan.stripRows) - y0);
  }

  // Whether every pixel of strip i of a band with these inked rows is 0.
  bool StripIsZero(const SheetPlan& plan, const std::vector<InkedRange>& inked, int32_t i) const {
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows, y1 = y0 + static_cast<int32_t>(StripRows(plan, i));
    const auto [top, bottom] = inked[static_cast<size_t>(i / plan.stripsPerRow)];
    return y1 <= top || y0 >= bottom;
  }

  // Composes the rows of strip i, and the first row of the next strip in its
  // row of cells, and encodes them.
  void EncodeBandStrip(const SheetPlan& plan, const std::vector<CellContent>& cells,
                       const std::vector<InkedRange>& inked, Band& band, int32_t i) const {
    const int32_t row = i / plan.stripsPerRow;
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows, y1 = std::min(m_.cellHeight, y0 + plan.stripRows);
    if (StripIsZero(plan, inked, i)) {
      EncodeZeroStrip(static_cast<size_t>(plan.width) * static_cast<size_t>(y1 - y0), band.strips[static_cast<size_t>(i)]);
      return;
    }
    const size_t width = static_cast<size_t>(plan.width);
    const size_t extraRows = y1 < m_.cellHeight ? 1 : 0;
    const auto [pixels, rows] = ComposeStrip(plan, cells, i, true);
    // Whether a cell is sure to look like the one to its left; glyphs seldom
    // repeat their neighbours, so they are not compared.
    const auto first = cells.begin() + static_cast<ptrdiff_t>(row) * plan.grid.columns;
    bool repeatedCells = false;
    for (auto cell = first + 1; cell < first + plan.grid.columns && !repeatedCells; ++cell)
      repeatedCells = cell->kind != CellContent::Kind::kGlyph && cell->kind == (cell - 1)->kind;
    const size_t period = repeatedCells ? static_cast<size_t>(m_.cellWidth) : 0;
    EncodeStrip(pixels, width * rows, width * extraRows, period, width, band.strips[static_cast<size_t>(i)]);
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
    if (format_.format == SheetFormat::kPng) {
      sheet.output = std::make_unique<SheetOutput>(targetDir_, written.fileName);
      sheet.png = std::make_unique<PngEncoder>(*sheet.output, plan.width, plan.height, format_.alpha);
      return;
    }
    sheet.output = std::make_unique<SheetOutput>(targetDir_, written.fileName, plan.width, plan.height);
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
      if (job.b == 0) {
        // No more sheets are open at once than an interruption can remove.
        std::unique_lock lock(finishMutex_);
        sheetFinished_.wait(lock, [this] { return openSheets_ < kMaxOpenSheets || stopped_; });
        if (stopped_) throw Stopped{};
        ++openSheets_;
        lock.unlock();
        StartSheet(plan, sheet);
      }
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
    std::lock_guard lock(finishMutex_);
    sheets_[index].ready = true;
    for (; nextFinished_ < sheets_.size() && sheets_[nextFinished_].ready && !stopped_; ++nextFinished_)
      Finish(nextFinished_);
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
    sheet.encoder.reset();
    sheet.png.reset();
    sheet.output.reset();
    sheet.placeholders = Band{};
    --openSheets_;
    sheetFinished_.notify_all();
    result_.sheets.push_back(std::move(sheet.written));
    if (sheetWritten_) {
      const SheetWritten* written = &result_.sheets.back();
      const size_t sheetIndex = result_.sheets.size() - 1;
      sheetTasks_.run([this, written, sheetIndex] { sheetWritten_(*written, sheetIndex, m_); });
    }
  }

  const std::string fontPath_;
  const int32_t desiredHeight_;
  const FormatChoice format_;
  const bool recordCells_;
  const std::function<void(const SheetWritten&, size_t, const CellMetrics&)> sheetWritten_;
  const TargetDir targetDir_;
  const SizedFace& first_;  // for planning and taking the bands; the threads make them with faces of their own
  const CellMetrics m_;
  const std::vector<SheetPlan> plans_;
  std::optional<PlaceholderStamp> placeholder_;  // once a sheet is to be written
  std::vector<SheetState> sheets_;  // one per plan
  std::vector<BandJob> jobs_;       // one for each token of the pipeline
  std::mutex freeJobsMutex_;        // taking and writing bands may run at the same time
  std::vector<BandJob*> freeJobs_;
  tbb::enumerable_thread_specific<BandMaker> makers_;
  // Whether the threads make bands together, and then the cells of those bands.
  const bool together_;
  SharedCells sharedCells_{kBandsTogether};
  // Taking bands.
  size_t nextPlan_ = 0;
  int32_t nextBand_ = 0;
  // Writing them: the sheets are finished in table order.
  const int threads_;
  std::mutex finishMutex_;
  std::condition_variable sheetFinished_;
  size_t nextFinished_ = 0;
  int openSheets_ = 0;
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

void CellCounts::Add(const CellCounts& other, int64_t times) {
  glyphs += other.glyphs * times;
  placeholders += other.placeholders * times;
  failed += other.failed * times;
  empty += other.empty * times;
}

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
      request.maxTexture);
  const int usable = 1 + std::min(startable.get(), useful.load());
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(usable));
  tbb::task_arena arena(usable);
  StartAll(arena, usable);
  return arena.execute([&] {
    BakeResult result = Baker(request, first, std::move(plans), usable).Bake();
    result.metrics = first.metrics;
    result.face = DescribeFace(first);
    if (request.kerning) result.kerning = LatinKerning(first.face.get());
    if (finish) finish(result);
    return result;
  });
}

}  // namespace glyphbake
