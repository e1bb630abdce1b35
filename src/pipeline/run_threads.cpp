#include "run_threads.h"

#include <malloc.h>
#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace glyphbake {

int StartableThreads(int wanted, const std::atomic<int>& useful) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;  // threads that have made their heap
    bool open = false;
  } gate;
  const auto wait = [](void* arg) -> void* {
    // The thread's heap is made now, as a thread that renders would make it,
    // and kept for the next thread.
    void* volatile heap = std::malloc(1024);
    std::free(heap);
    Gate& gate = *static_cast<Gate*>(arg);
    std::unique_lock lock(gate.mutex);
    ++gate.ready;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Twice the stack, so that each thread also has room for what it allocates.
  pthread_attr_setstacksize(&attributes, 2 * tbb::global_control::active_value(tbb::global_control::thread_stack_size));
  std::vector<pthread_t> started;
  for (int i = 0; i < wanted && i < useful.load(); ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait, &gate) != 0) break;
    started.push_back(thread);
    // One at a time, so that each thread's heap is counted before the next is tried.
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.ready == i + 1; });
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  return static_cast<int>(started.size());
}

std::future<int> TryThreads(int wanted, const std::atomic<int>& useful) {
  try {
    if (wanted > 0) return std::async(std::launch::async, StartableThreads, wanted, std::cref(useful));
  } catch (const std::system_error&) {
  }
  return std::async(std::launch::deferred, StartableThreads, wanted, std::cref(useful));
}

// oneTBB starts its threads as work comes. Started all at once, right after
// they were found to fit, none of them fails later, when the run's memory has
// grown into the room they had.
// Each task waits asleep for the others, so that it takes no second one and
// leaves the CPU to threads that are still to start.
void StartAll(tbb::task_arena& arena, int threads) {
  std::mutex mutex;
  std::condition_variable allArrived;
  int arrived = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  arena.execute([&] {
    tbb::parallel_for(
        0, threads,
        [&](int) {
          std::unique_lock lock(mutex);
          if (++arrived == threads) {
            allArrived.notify_all();
            return;
          }
          allArrived.wait_until(lock, deadline, [&] { return arrived == threads; });
        },
        tbb::simple_partitioner());
  });
}

// Each thread costs about a millisecond to start and to open its own face,
// which small fonts at small sizes do not win back: a thread for every 3.3
// million pixels of cells and per-glyph work (2,000 pixels' worth for each
// glyph of the face).
// At large cells the threads mostly move pixels: past kThreadsAtLargeCells
// they share the memory's bandwidth rather than add to it, and each one more
// costs processor time, memory and the time lost whenever a CPU is taken away.
int ThreadsForWork(int64_t glyphs, const CellMetrics& metrics, int wanted) {
  constexpr double kWorkPerThread = 3.3e6, kWorkPerGlyph = 2000, kLargeCell = 100000;
  constexpr int kThreadsAtLargeCells = 8;
  const double cell = double(metrics.cellWidth) * metrics.cellHeight;
  const double work = double(glyphs) * (cell + kWorkPerGlyph);
  if (cell >= kLargeCell) wanted = std::min(wanted, kThreadsAtLargeCells);
  return static_cast<int>(std::clamp(std::round(work / kWorkPerThread), 1.0, double(wanted)));
}

// The threads allocate and free glyph and packet buffers all the time. A heap
// that keeps what was freed and grows in large steps spares the kernel calls
// that would resize it, each of which stalls the page faults of every thread.
void RunOnThreads(size_t n, const std::function<void(size_t i)>& work) {
  tbb::parallel_for(size_t{0}, n, [&work](size_t i) { work(i); });
}

ParallelWork RunWork() {
  ParallelWork work;
  work.forEach = RunOnThreads;
  work.forEachIsolated = [](size_t n, const std::function<void(size_t i)>& each) {
    tbb::this_task_arena::isolate([&] { RunOnThreads(n, each); });
  };
  work.stages = [](size_t inFlight, const std::function<void*()>& take, const std::function<void(void*)>& make,
                   const std::function<void(void*)>& put) {
    tbb::parallel_pipeline(inFlight,
                           tbb::make_filter<void, void*>(tbb::filter_mode::serial_in_order,
                                                         [&](tbb::flow_control& control) {
                                                           void* item = take();
                                                           if (item == nullptr) control.stop();
                                                           return item;
                                                         }) &
                               tbb::make_filter<void*, void*>(tbb::filter_mode::parallel,
                                                              [&](void* item) {
                                                                make(item);
                                                                return item;
                                                              }) &
                               tbb::make_filter<void*, void>(tbb::filter_mode::serial_in_order,
                                                             [&](void* item) { put(item); }));
  };
  return work;
}

void KeepHeap() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void SerialTasks::Run(tbb::task_group& group, bool now, std::function<void()> task) {
  if (now) return task();
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (running_) return;
  running_ = true;
  group.run([this] { Drain(); });
}

void SerialTasks::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace glyphbake
