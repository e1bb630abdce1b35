#pragma once
// Parallel work: how a stage that holds no threads of its own has work shared
// out on the run's threads. The pipeline gives the run's way (RunOnThreads);
// InOrder runs the work on the calling thread.

#include <cstddef>
#include <functional>

namespace glyphbake {

// Runs work(i) for every i below n, at the same time where it can, and returns
// once all of them have run.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t i)>& work)>;

inline void InOrder(size_t n, const std::function<void(size_t i)>& work) {
  for (size_t i = 0; i < n; ++i) work(i);
}

// Runs items through three stages: taken one at a time in order by `take`
// (null once none is left), made at the same time by `make`, and put in order
// by `put`; at most `inFlight` items at once.
using OrderedStages = std::function<void(size_t inFlight, const std::function<void*()>& take,
                                         const std::function<void(void*)>& make,
                                         const std::function<void(void*)>& put)>;

// The run's threads, as a stage without threads of its own is given them.
struct ParallelWork {
  ParallelFor forEach;
  // The same, but the calling thread takes up no other work while it waits.
  ParallelFor forEachIsolated;
  OrderedStages stages;
};

}  // namespace glyphbake
