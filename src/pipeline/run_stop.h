#pragma once
// Run stop: the first failure of a run, and the end of the run that it brings.
// Every stage that waits registers what it waits on, and is woken when the run
// stops; a stage that sees the run stopped throws Stopped, which is no failure
// of its own.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace glyphbake {

class RunStop {
 public:
  struct Stopped {};

  // What a stage waits on: woken, under its mutex, when the run stops.
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* changed;
  };
  void Add(Waiter waiter) { waiters_.push_back(waiter); }

  bool IsStopped() const { return stopped_; }
  void ThrowIfStopped() const {
    if (stopped_) throw Stopped{};
  }

  // Keeps the failure if it is the first, and stops the run. The caller that
  // holds the mutex of `held` notifies its waiters itself.
  void Stop(std::exception_ptr failure, const std::mutex* held = nullptr) {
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
    for (const Waiter& waiter : waiters_) {
      if (waiter.mutex == held) continue;
      // Whoever waits has either not yet seen stopped_ or waits already.
      { std::lock_guard lock(*waiter.mutex); }
      waiter.changed->notify_all();
    }
  }

  // The first failure, if any.
  void Rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex failureMutex_;
  std::exception_ptr failure_;
  std::vector<Waiter> waiters_;  // registered before the run starts
};

}  // namespace glyphbake
