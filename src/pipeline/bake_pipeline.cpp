#include "bake_pipeline.h"

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "band_jobs.h"
#include "band_making.h"
#include "block_list.h"
#include "font_face.h"
#include "progress_line.h"
#include "run_stop.h"
#include "run_threads.h"
#include "sheet_encoder.h"
#include "sheet_files.h"
#include "sheet_plan.h"
#include "sheet_writing.h"
#include "taking_order.h"

namespace glyphbake {

namespace {

// Sheets taken side by side when their files are written by tasks of their
// own: one thread writes a file at about 1.3 GB/s, and the kernel takes one
// file's writes one at a time, so a run of large cells makes bytes faster than
// one sheet's file takes them.
constexpr size_t kLanes = 4;

std::vector<FT_Face> FirstFaces(const std::vector<RunFont>& fonts) {
  std::vector<FT_Face> faces;
  for (const RunFont& font : fonts) faces.push_back(font.first->face.get());
  return faces;
}

// The fallbacks, sized for the cells of the run's font.
std::vector<SizedFace> SetupFallbacks(const BakeRequest& request, const CellMetrics& m) {
  std::vector<SizedFace> fallbacks;
  for (const FallbackChoice& fallback : request.fallbacks)
    fallbacks.push_back(SetupFace(fallback.path, m.cellHeight, fallback.face));
  return fallbacks;
}

std::vector<RunFont> RunFonts(const BakeRequest& request, const SizedFace& first,
                              const std::vector<SizedFace>& fallbacks) {
  std::vector<RunFont> fonts{{&first, request.fontPath, request.desiredHeight, {}}};
  for (size_t i = 0; i < fallbacks.size(); ++i) {
    const SizedFace& fallback = fallbacks[i];
    // Only a strike is made smaller; a scalable face is sized for the cell height already.
    const StrikeScale scale = fallback.strike >= 0 ? ScaleToFit(first.metrics, fallback.metrics) : StrikeScale{};
    fonts.push_back({&fallback, request.fallbacks[i].path, first.metrics.cellHeight, scale});
  }
  return fonts;
}

// Bakes the covered blocks as one sequence of bands through the three stages
// of a oneTBB pipeline: the next band is taken in the TakingOrder; bands are
// made at the same time by the BandMaker (its cells rendered, then its strips
// composed and encoded, by one thread or at large cells by several together);
// and bands are joined in order into their sheet's bytes by SheetWriting. The
// BandJobs bound the bands in flight until their bytes are written, which
// bounds the memory whatever the size of a sheet. Bands made together go
// without the pipeline, as tasks (BakeTogether).
class Baker {
 public:
  Baker(const BakeRequest& request, const std::vector<RunFont>& fonts, std::vector<SheetPlan> plans, int threads,
        ProgressLine* progress)
      : faces_(FirstFaces(fonts)),
        plans_(std::move(plans)),
        maker_(fonts, FormatFor(request.format), request.recordCells, plans_, threads, request.render),
        jobs_(threads, maker_.Together(), stop_),
        order_(plans_, threads < SheetWriting::kThreadsToWriteAside ? 1 : kLanes),
        writing_(plans_, request.format, request.targetDir, fonts.front().first->metrics, request.sheetWritten,
                 threads, jobs_, stop_) {
    writing_.CountInto(progress);
  }

  // Runs in the run's arena.
  BakeResult Bake() {
    if (maker_.Together()) return BakeTogether();
    try {
      tbb::parallel_pipeline(
          jobs_.Tokens(),
          tbb::make_filter<void, BandJob*>(tbb::filter_mode::serial_in_order,
                                           [this](tbb::flow_control& control) { return NextJob(control); }) &
              tbb::make_filter<BandJob*, BandJob*>(tbb::filter_mode::parallel,
                                                   [this](BandJob* job) { return Make(job); }) &
              tbb::make_filter<BandJob*, void>(tbb::filter_mode::serial_in_order,
                                               [this](BandJob* job) { writing_.Write(*job); }));
    } catch (...) {
      stop_.Stop(std::current_exception());
    }
    BakeResult result = writing_.Finish();
    stop_.Rethrow();
    return result;
  }

 private:
  // The next band, in the taking order, with the job that carries it.
  BandJob* NextJob(tbb::flow_control& control) {
    const std::optional<TakingOrder::Next> next = writing_.NextToTake(order_);
    if (!next) {
      control.stop();
      return nullptr;
    }
    BandJob& job = jobs_.Take();
    Fill(job, *next);
    return &job;
  }

  // The job of the next band.
  void Fill(BandJob& job, const TakingOrder::Next& next) {
    const SheetPlan& plan = plans_[next.plan];
    job.plan = &plan;
    job.b = next.band;
    job.bands = 1;
    job.make = nullptr;
    job.shown = nullptr;
    if (!plan.refusal) {
      if (BandOnlyPlaceholders(faces_, plan, job.b)) {
        bool& started = writing_.PlaceholdersStarted(next.plan);
        Band& placeholders = writing_.Placeholders(next.plan);
        job.make = started ? nullptr : &placeholders;
        job.shown = &placeholders;
        if (started) {
          while (job.b + job.bands < plan.bands && BandOnlyPlaceholders(faces_, plan, job.b + job.bands))
            ++job.bands;
        }
        started = true;
      } else {
        job.make = &job.own;
        job.shown = &job.own;
      }
    }
    order_.Take(next, job.bands);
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

  // Bands made together: whichever task frees what the next band needs (a
  // set of cells, a job, a sheet's room) takes it and starts its cells, and
  // whichever finishes the band that is next in the taking order writes it,
  // so that no thread waits for another. This thread helps until all are
  // written.
  BakeResult BakeTogether() {
    try {
      writing_.OnFreed([this] { Wake(); });
      Wake();
      for (;;) {
        const size_t wakes = wakes_;
        tasks_.wait();
        if (stop_.IsStopped() || AllWritten()) break;
        // What is left waits for the sheets' files, whose tasks wake the taking.
        writing_.WaitForWrites();
        if (wakes == wakes_ && !AllWritten()) throw std::logic_error("bands left that nothing takes");
      }
    } catch (...) {
      stop_.Stop(std::current_exception());
    }
    BakeResult result = writing_.Finish();
    // The takings that the last files' tasks woke.
    try {
      tasks_.wait();
    } catch (...) {
      stop_.Stop(std::current_exception());
    }
    stop_.Rethrow();
    return result;
  }

  // Has the bands taken, once at a time.
  void Wake() {
    ++wakes_;
    if (takeRequests_.fetch_add(1) == 0) tasks_.run([this] { TakeLoop(); });
  }

  void TakeLoop() {
    int seen = takeRequests_.load();
    do {
      try {
        TakeWhileFree();
      } catch (...) {
        stop_.Stop(std::current_exception());
      }
    } while (!takeRequests_.compare_exchange_strong(seen, 0));
  }

  // Takes bands and starts them while there is room for them.
  void TakeWhileFree() {
    for (;;) {
      if (stop_.IsStopped()) return;
      if (waiting_ != nullptr) {
        if (!Start(*waiting_)) return;
        waiting_ = nullptr;
      }
      if (allTaken_) return;
      BandJob* job = jobs_.TryTake();
      if (job == nullptr) return;
      const std::optional<TakingOrder::Next> next = writing_.NextToTake(order_, false);
      if (!next) {
        jobs_.GiveBack(job);
        allTaken_ = order_.Done();
        return;
      }
      Fill(*job, *next);
      {
        std::lock_guard lock(madeMutex_);
        job->taken = taken_++;
      }
      waiting_ = job;
    }
  }

  // Starts making a job's band, or hands on one that needs no making.
  bool Start(BandJob& job) {
    if (job.make == nullptr) {
      Made(job);
      return true;
    }
    return maker_.TryStart(*job.plan, job.b, *job.make, tasks_, [this, &job](std::exception_ptr failure) {
      if (failure) Fail(failure, *job.plan);
      Made(job);
      Wake();
    });
  }

  void Fail(std::exception_ptr failure, const SheetPlan& plan) {
    try {
      try {
        std::rethrow_exception(failure);
      } catch (const std::bad_alloc&) {
        OutOfMemory(plan);
      }
    } catch (...) {
      stop_.Stop(std::current_exception());
    }
  }

  // Writes the bands made in the taking order, by the task that makes the next.
  void Made(BandJob& job) {
    std::unique_lock lock(madeMutex_);
    made_.emplace(job.taken, &job);
    if (writingMade_) return;
    writingMade_ = true;
    for (auto next = made_.begin(); next != made_.end() && next->first == written_; next = made_.begin()) {
      BandJob* band = next->second;
      made_.erase(next);
      lock.unlock();
      try {
        if (!stop_.IsStopped()) writing_.Write(*band);
      } catch (...) {
        stop_.Stop(std::current_exception());
      }
      lock.lock();
      ++written_;
    }
    writingMade_ = false;
  }

  bool AllWritten() {
    std::lock_guard lock(madeMutex_);
    return allTaken_ && written_ == taken_;
  }

  const std::vector<FT_Face> faces_;  // for taking the bands; the threads make them with faces of their own
  const std::vector<SheetPlan> plans_;
  RunStop stop_;
  BandMaker maker_;  // makes the bands, at the same time on the run's threads
  BandJobs jobs_;
  TakingOrder order_;
  SheetWriting writing_;
  // Bands made together.
  tbb::task_group tasks_;
  std::atomic<size_t> wakes_{0};
  std::atomic<int> takeRequests_{0};
  BandJob* waiting_ = nullptr;  // taken, waiting for a set of cells
  std::atomic<bool> allTaken_{false};
  std::mutex madeMutex_;
  std::map<size_t, BandJob*> made_;  // made, waiting for those taken before
  bool writingMade_ = false;
  size_t taken_ = 0, written_ = 0;
};

}  // namespace

BakeResult ConvertFont(const BakeRequest& request, const std::function<void(const BakeResult&)>& finish) {
  KeepHeap();
  // Its ticker starts before the run's threads, so that the limits they are tried against count it.
  std::optional<ProgressLine> progress;
  if (request.progress) progress.emplace(ProgressLine::DrawnInPlace());
  // The threads start here: the calling thread and as many of the others as
  // can run and the work can use, tried while this thread reads the font and
  // plans the sheets.
  std::atomic<int> useful{request.threads - 1};
  std::future<int> startable = TryThreads(request.threads - 1, useful);
  // Meanwhile this thread reads the font alone: no thread of oneTBB's may
  // start before the arena of those that can.
  tbb::task_arena alone(1);
  SizedFace first = alone.execute([&] { return SetupFace(request.fontPath, request.desiredHeight, request.face); });
  const std::vector<SizedFace> fallbacks = alone.execute([&] { return SetupFallbacks(request, first.metrics); });
  const std::vector<RunFont> fonts = RunFonts(request, first, fallbacks);
  // The fallbacks are sized for the font's cell as it draws its glyphs, then the cell grows by the margin.
  first.metrics = WithMargin(first.metrics, request.render.Margin());
  // A fallback draws at most its own glyphs.
  int64_t glyphs = 0;
  for (const RunFont& font : fonts) glyphs += font.first->face->num_glyphs;
  // A distance field costs milliseconds a glyph: every thread earns its start.
  int wanted = request.render.mode == RenderMode::kSdf ? request.threads
                                                       : ThreadsForWork(glyphs, first.metrics, request.threads);
  const BlockList defaultKerningBlocks = ParseBlockList(kDefaultKerningBlocks);
  const CharsetEntry* kerningBlocks = request.kerningBlocks ? request.kerningBlocks : defaultKerningBlocks.Table();
  // The kerning pairs are shaped on the run's threads too, after the sheets:
  // as many as they can use, but no more than the cells' size allows.
  if (request.kerning) {
    const int most = ThreadsForWork(std::numeric_limits<int32_t>::max(), first.metrics, request.threads);
    wanted = std::max(wanted, alone.execute([&] {
      return KerningThreads(first, request.kerningChoice, kerningBlocks, most);
    }));
  }
  useful = wanted - 1;
  std::vector<SheetPlan> plans = PlanSheets(
      FirstFaces(fonts), first.metrics,
      [format = request.format.format](const char* block, int64_t width, int64_t height) {
        return SheetSizeProblem(block, width, height, format);
      },
      request.maxTexture, request.commonPageSize, request.blocks);
  if (request.planned) request.planned(plans, first.metrics);
  if (progress) progress->Planned(plans);
  const int usable = 1 + std::min(startable.get(), useful.load());
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(usable));
  tbb::task_arena arena(usable);
  StartAll(arena, usable);
  return arena.execute([&] {
    BakeResult result = Baker(request, fonts, std::move(plans), usable, progress ? &*progress : nullptr).Bake();
    // Ended before the run's last output, which the line would otherwise break into.
    if (progress) progress->Finish();
    result.fontPath = request.fontPath;
    result.desiredHeight = request.desiredHeight;
    result.format = request.format;
    result.metrics = first.metrics;
    result.render = request.render;
    result.face = DescribeFace(first);
    if (request.kerning) {
      Kerning kerning = FaceKerning(first, request.kerningChoice, kerningBlocks, RunOnThreads);
      result.kerning = std::move(kerning.pairs);
      result.kerningSource = kerning.source;
    }
    for (size_t i = 1; i < fonts.size(); ++i) {
      FallbackFacts facts{fonts[i].path, DescribeFace(*fonts[i].first), fonts[i].scale.num, fonts[i].scale.den, {}};
      if (request.kerning && request.fallbackKerning)
        facts.kerning = FaceKerning(*fonts[i].first, request.kerningChoice, kerningBlocks, RunOnThreads).pairs;
      result.fallbacks.push_back(std::move(facts));
    }
    if (finish) finish(result);
    return result;
  });
}

}  // namespace glyphbake
