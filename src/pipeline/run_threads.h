#pragma once
// Run threads: how many threads a run starts and how they are started, and
// work done one task at a time on them. Finds how many threads can run under
// the process's limits (oneTBB ends the process when it cannot start one) and
// how many the work can use, starts them all at once in the run's arena, and
// keeps the heap from shrinking under them; gives the other stages the run's
// threads (RunOnThreads, RunWork). Uses oneTBB and the system's thread calls;
// knows nothing of fonts or sheets but a cell's size.

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "cell_metrics.h"
#include "parallel_work.h"

namespace glyphbake {

// How many of `wanted` threads besides this one can run at the same time, with
// the stack that oneTBB gives its threads: a limit on processes or on address
// space may allow fewer. The output is the same for every number of threads,
// so the run goes on with those that can run; this thread always can. No more
// are tried once `useful` are there, which may become fewer while they are tried.
int StartableThreads(int wanted, const std::atomic<int>& useful);

// StartableThreads on a thread of its own, so that this one can go on; or on
// this one when its result is asked for, if there is none to try or no other
// thread can start.
std::future<int> TryThreads(int wanted, const std::atomic<int>& useful);

// How many of `wanted` threads the work of a face of `glyphs` glyphs can use
// at this cell size: at most 8 at cells of 100,000 pixels or more.
int ThreadsForWork(int64_t glyphs, const CellMetrics& metrics, int wanted);

// Starts every thread of the arena now, rather than as work comes.
void StartAll(tbb::task_arena& arena, int threads);

// Runs work(i) for every i below n on the threads of the calling arena: the
// ParallelFor that the run gives the stages without threads of their own.
void RunOnThreads(size_t n, const std::function<void(size_t i)>& work);

// RunOnThreads, the same isolated, and a oneTBB pipeline of three stages.
ParallelWork RunWork();

// Keeps what the heap frees and grows it in large steps.
void KeepHeap();

// Functions run one at a time, in the order given, as tasks of a group; with
// `now`, each at once on the thread that gives it.
class SerialTasks {
 public:
  void Run(tbb::task_group& group, bool now, std::function<void()> task);

 private:
  void Drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace glyphbake
