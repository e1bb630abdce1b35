#include "bake_pipeline.h"

#include <malloc.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "fatal_error.h"
#include "font_face.h"
#include "glyph_cells.h"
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

// What the cells of a band show while it is made.
struct CellStore {
  std::vector<CellContent> cells;  // row by row
};

// The stores of the bands being made. A band gives its store back once its
// strips are encoded; a store keeps the room of its cells for the next band.
class CellStores {
 public:
  std::unique_ptr<CellStore> Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<CellStore>();
    std::unique_ptr<CellStore> store = std::move(free_.back());
    free_.pop_back();
    return store;
  }
  void GiveBack(std::unique_ptr<CellStore> store) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(store));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<CellStore>> free_;
};

// A band as it is written: its strips encoded, and the lines of its glyphs
// that failed to load.
struct Band {
  std::vector<EncodedStrip> strips;  // row by row
  std::string loadFailures;
};

// One item through the pipeline: band b of a sheet, or a sheet that is refused.
// A band of nothing but placeholders looks like every other such band of its
// block: the first one is made into the block's shared band, which the others
// show without being made.
struct BandJob {
  const SheetPlan* plan = nullptr;
  int32_t b = 0;
  Band* make = nullptr;         // the band to make, if any
  const Band* shown = nullptr;  // the band written
  Band own;
};

// What a block needs while its bands pass through.
struct SheetState {
  Band placeholders;  // its band of nothing but placeholders, once made
  bool placeholdersStarted = false;
};

[[noreturn]] void OutOfMemory(const SheetPlan& plan) {
  const int64_t bytes = int64_t{plan.width} * plan.height;
  throw FatalError("Cannot allocate memory for the sheet of block " + std::string(plan.entry->name) + " (" +
                   std::to_string(bytes) + " bytes)");
}

// Bakes the covered blocks as one sequence of bands through three stages:
// the next band is taken in order, bands are made at the same time (their
// cells rendered, then their strips composed and encoded), and bands are
// written in order, with the messages of their glyphs. The threads go on with
// the next block's bands while the last ones of a block are written.
class Baker {
 public:
  Baker(const std::string& fontPath, int32_t desiredHeight, std::string targetDir, const SizedFace& first,
        int threads)
      : fontPath_(fontPath),
        desiredHeight_(desiredHeight),
        targetDir_(std::move(targetDir)),
        first_(first),
        m_(first.metrics),
        threads_(threads),
        placeholder_(m_.cellWidth, m_.cellHeight),
        plans_(PlanSheets(first.face.get(), m_, threads, SheetSizeProblem)),
        sheets_(plans_.size()),
        jobs_(kBandsPerThread * static_cast<size_t>(threads) + 2) {}

  // Returns false when a sheet had to be refused.
  bool Bake() {
    // The arena holds the calling thread and threads - 1 others.
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads_));
    tbb::task_arena arena(threads_);
    arena.execute([this] {
      tbb::parallel_pipeline(
          jobs_.size(),
          tbb::make_filter<void, BandJob*>(tbb::filter_mode::serial_in_order,
                                           [this](tbb::flow_control& control) { return NextJob(control); }) &
              tbb::make_filter<BandJob*, BandJob*>(tbb::filter_mode::parallel,
                                                   [this](BandJob* job) { return Make(job); }) &
              tbb::make_filter<BandJob*, void>(tbb::filter_mode::serial_in_order,
                                               [this](BandJob* job) { Write(*job); }));
    });
    return allWritten_;
  }

 private:
  // The next band in table order. At most as many are in flight as there are
  // jobs, so the job of a band is free again by the time it is taken.
  BandJob* NextJob(tbb::flow_control& control) {
    if (nextPlan_ == plans_.size()) {
      control.stop();
      return nullptr;
    }
    const SheetPlan& plan = plans_[nextPlan_];
    BandJob& job = jobs_[taken_++ % jobs_.size()];
    job.plan = &plan;
    job.b = nextBand_;
    job.make = nullptr;
    job.shown = nullptr;
    if (!plan.refusal) {
      SheetState& sheet = sheets_[nextPlan_];
      if (BandOnlyPlaceholders(first_.face.get(), plan, job.b)) {
        job.make = sheet.placeholdersStarted ? nullptr : &sheet.placeholders;
        job.shown = &sheet.placeholders;
        sheet.placeholdersStarted = true;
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

  // This thread's face, opened on its first use.
  FT_Face Face() {
    std::unique_ptr<SizedFace>& face = faces_.local();
    if (!face) face = std::make_unique<SizedFace>(SetupFaceLike(first_, fontPath_, desiredHeight_));
    return face->face.get();
  }

  // Renders the band's cells, then composes and encodes its strips, in tasks
  // that the threads share.
  void MakeBand(const SheetPlan& plan, int32_t b, Band& band) {
    std::unique_ptr<CellStore> store = stores_.Take();
    const int32_t cells = plan.CellsOfBand(b);
    store->cells.resize(static_cast<size_t>(cells));
    const int64_t firstCell = plan.FirstCellOfBand(b);
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, cells, static_cast<size_t>(plan.chunkCells)),
        [&](const tbb::blocked_range<int32_t>& range) {
          FT_Face face = Face();
          for (int32_t c = range.begin(); c < range.end(); ++c) {
            const int64_t k = firstCell + c;
            CellContent& cell = store->cells[static_cast<size_t>(c)];
            if (k < plan.CodePoints())
              RenderCell(face, m_, static_cast<int32_t>(plan.entry->first + k), cell);
            else
              EmptyCell(cell);  // after the block's last code point
          }
        },
        tbb::simple_partitioner());
    const int32_t strips = plan.StripsOfBand(b);
    band.strips.resize(static_cast<size_t>(strips));
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, strips, 1),
        [&](const tbb::blocked_range<int32_t>& range) {
          for (int32_t i = range.begin(); i < range.end(); ++i) EncodeBandStrip(plan, *store, band, i);
        },
        tbb::simple_partitioner());
    band.loadFailures.clear();
    for (const CellContent& cell : store->cells)
      if (cell.loadError != 0) band.loadFailures += "FT_Load_Char failed: " + std::to_string(cell.loadError) + "\n";
    stores_.GiveBack(std::move(store));
  }

  // Composes the rows of strip i, and the first row of the next strip in its
  // row of cells, and encodes them.
  void EncodeBandStrip(const SheetPlan& plan, const CellStore& store, Band& band, int32_t i) const {
    const int32_t row = i / plan.stripsPerRow;
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows, y1 = std::min(m_.cellHeight, y0 + plan.stripRows);
    const int32_t rows = y1 - y0 + (y1 < m_.cellHeight ? 1 : 0);
    const size_t width = static_cast<size_t>(plan.width);
    thread_local std::vector<uint8_t> pixels;
    pixels.resize(width * static_cast<size_t>(rows));
    uint8_t* at = pixels.data();
    const auto first = store.cells.begin() + static_cast<ptrdiff_t>(row) * plan.grid.columns;
    bool repeatedCells = false;  // whether a cell is sure to look like the one to its left
    for (auto cell = first; cell != first + plan.grid.columns; ++cell) {
      ComposeCellRows(*cell, m_, placeholder_, y0, rows, at, width);
      at += static_cast<size_t>(m_.cellWidth);
      repeatedCells = repeatedCells || (cell != first && cell->kind != CellContent::Kind::kGlyph &&
                                        cell->kind == (cell - 1)->kind);
    }
    // Glyphs seldom repeat their neighbours, so they are not compared.
    const size_t period = repeatedCells ? static_cast<size_t>(m_.cellWidth) : 0;
    EncodeStrip(pixels.data(), width * static_cast<size_t>(y1 - y0), width * static_cast<size_t>(rows - (y1 - y0)),
                period, width, band.strips[static_cast<size_t>(i)]);
  }

  // Writes a band of a sheet, in order: its sheet file is created at its first
  // band and committed after its last; a refused sheet gets its line instead.
  void Write(const BandJob& job) {
    const SheetPlan& plan = *job.plan;
    if (plan.refusal) {
      std::fputs((*plan.refusal + "\n").c_str(), stderr);
      allWritten_ = false;
      return;
    }
    try {
      if (job.b == 0) {
        output_ = std::make_unique<SheetOutput>(SheetPath(targetDir_, *plan.entry, m_.cellWidth, m_.cellHeight),
                                                plan.width, plan.height);
        encoder_ = std::make_unique<TgaEncoder>(*output_, int64_t{plan.width} * plan.height);
      }
      if (!job.shown->loadFailures.empty()) std::fputs(job.shown->loadFailures.c_str(), stderr);
      for (const EncodedStrip& strip : job.shown->strips) encoder_->FeedStrip(strip);
      output_->Flush();
      if (job.b + 1 < plan.bands) return;
      encoder_->Finish();
      output_->Commit();
    } catch (const std::bad_alloc&) {
      OutOfMemory(plan);
    }
    encoder_.reset();
    output_.reset();
    sheets_[static_cast<size_t>(&plan - plans_.data())].placeholders = Band{};
  }

  const std::string fontPath_;
  const int32_t desiredHeight_;
  const std::string targetDir_;
  const SizedFace& first_;  // for taking the bands in order; the threads have faces of their own
  const CellMetrics m_;
  const int threads_;
  const PlaceholderStamp placeholder_;
  const std::vector<SheetPlan> plans_;
  std::vector<SheetState> sheets_;  // one per plan
  std::vector<BandJob> jobs_;       // band g of the run has job g modulo their number
  tbb::enumerable_thread_specific<std::unique_ptr<SizedFace>> faces_;
  CellStores stores_;
  // Taking bands.
  size_t nextPlan_ = 0;
  int32_t nextBand_ = 0;
  size_t taken_ = 0;
  // Writing them.
  std::unique_ptr<SheetOutput> output_;
  std::unique_ptr<TgaEncoder> encoder_;
  bool allWritten_ = true;
};

// The threads allocate and free glyph and packet buffers all the time. A heap
// that keeps what was freed and grows in large steps spares the kernel calls
// that would resize it, each of which stalls the page faults of every thread.
void KeepHeap() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

bool ConvertFont(const std::string& fontPath, const std::string& targetDir, int32_t desiredHeight,
                 int threads) {
  KeepHeap();
  const SizedFace first = SetupFace(fontPath, desiredHeight);
  return Baker(fontPath, desiredHeight, targetDir, first, threads).Bake();
}

}  // namespace glyphbake
