#pragma once
// Sheet writing: each sheet's life in the write stage. Its file and its
// format's encoder are made at its first band, each band's strips are joined
// into its bytes, which tasks of the sheet's own write in order while the
// pipeline goes on (several sheets at once), and its encoder finished after
// its last band. Sheets are finished in table order: their glyphs' messages
// printed and their files renamed, or their refusal reported; what is made of
// a sheet written (BakeRequest::sheetWritten) then runs on the run's threads.
// Uses the band jobs, the format's sheet encoder and the sheet files; counts
// what it writes into the progress line, if there is one.

#include <tbb/task_group.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bake_results.h"
#include "band_jobs.h"
#include "progress_line.h"
#include "run_stop.h"
#include "run_threads.h"
#include "sheet_encoder.h"
#include "sheet_files.h"
#include "sheet_plan.h"
#include "taking_order.h"

namespace glyphbake {

[[noreturn]] void OutOfMemory(const SheetPlan& plan);

class SheetWriting {
 public:
  // With this many threads or more, the sheets' files are written by tasks of
  // their own; with fewer, by the stage that takes the bands in order, which
  // would otherwise wait for them on the only other thread.
  static constexpr int kThreadsToWriteAside = 3;

  using Written = std::function<void(const SheetWritten&, size_t index, const CellMetrics&)>;

  SheetWriting(const std::vector<SheetPlan>& plans, const FormatChoice& format, const std::string& targetDir,
               const CellMetrics& metrics, Written sheetWritten, int threads, BandJobs& jobs, RunStop& stop);

  // The next band in the taking order, once it may be taken: a sheet starts
  // only while fewer than kMaxOpenSheets - 1 files are open, or when it is the
  // next to be finished, since each sheet taken keeps its file open until it
  // is finished, in table order. None when every band has been taken; without
  // `wait`, also none while the next band may not be taken yet.
  std::optional<TakingOrder::Next> NextToTake(TakingOrder& order, bool wait = true);

  // Called whenever a job has gone back or a sheet has been finished, from
  // the task that did it; set before the first band is written.
  void OnFreed(std::function<void()> freed) { freed_ = std::move(freed); }

  // Where the cells of each band written and each sheet finished are counted, if anywhere.
  void CountInto(ProgressLine* progress) { progress_ = progress; }

  // The band of nothing but placeholders of sheet `index`, and whether it has
  // been made (or is being made) already.
  Band& Placeholders(size_t index) { return sheets_[index].placeholders; }
  bool& PlaceholdersStarted(size_t index) { return sheets_[index].placeholdersStarted; }

  // Takes a job's bands, in order: the sheet's file is created at its first
  // band, and finished after its last; the job goes back once written. A
  // refused sheet is finished at once.
  void Write(BandJob& job);

  // Waits for the sheets' files' tasks given so far.
  void WaitForWrites() { writeTasks_.wait(); }

  // Waits for every task of the writing, then gives what was written.
  BakeResult Finish();

 private:
  // What a sheet needs while its bands pass through and its file is written.
  struct SheetState {
    Band placeholders;  // its band of nothing but placeholders, once made
    bool placeholdersStarted = false;
    // Its file, its encoder and what is known of it, from its first band on.
    std::unique_ptr<SheetOutput> output;
    std::unique_ptr<SheetEncoder> encoder;
    SheetWritten written;
    std::string lines;   // the messages of its glyphs, printed as it is finished
    SerialTasks writes;  // its bytes, written in order
    bool ready = false;  // all written, or refused: it can be finished
  };

  void Start(const SheetPlan& plan, SheetState& sheet);
  void Then(SheetState& sheet, std::function<void()> task);
  void Ready(size_t index);
  void FinishSheet(size_t index);

  const std::vector<SheetPlan>& plans_;
  const FormatChoice format_;
  const Format& encoding_;
  const TargetDir targetDir_;
  const CellMetrics m_;
  const Written sheetWritten_;
  std::function<void()> freed_;
  ProgressLine* progress_ = nullptr;
  const int threads_;
  BandJobs& jobs_;
  RunStop& stop_;
  std::vector<SheetState> sheets_;  // one per plan
  int startedSheets_ = 0;
  // The sheets are finished in table order.
  std::mutex finishMutex_;
  std::condition_variable sheetFinished_;
  size_t nextFinished_ = 0;
  int finishedSheets_ = 0;
  BakeResult result_;
  tbb::task_group writeTasks_;
  // What is made of the sheets written; last, so that it waits for its tasks
  // before what they read is gone.
  tbb::task_group sheetTasks_;
};

}  // namespace glyphbake
