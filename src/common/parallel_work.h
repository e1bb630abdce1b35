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

}  // namespace glyphbake
