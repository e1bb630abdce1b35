#pragma once
// Band jobs: the bands in flight, the one bound on a run's memory. A job is a
// band being made, or one whose encoded strips wait to be written; it comes
// back once its bytes are written, and the stage that takes bands waits for
// one when all are out. There are kBandsPerThread for each thread (and two
// more), whatever the size of a sheet; at large cells, where the threads make
// bands together, kJobsTogether, of which no more are in the making at once
// than BandMaker::kBandsTogether.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "band_making.h"
#include "run_stop.h"
#include "sheet_plan.h"

namespace glyphbake {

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
  size_t taken = 0;             // its place in the taking order, when bands are made together
  Band own;
};

class BandJobs {
 public:
  // Bands in flight per thread. A band in flight is being made, or waits to be
  // written with its encoded strips alone, which take a small part of the room
  // of its cells: enough of them let the threads run well ahead of the writing.
  static constexpr size_t kBandsPerThread = 4;
  // Bands in flight when they are made together: those in the making, and as
  // many whose strips wait to be written.
  static constexpr size_t kJobsTogether = 2 * BandMaker::kBandsTogether;

  BandJobs(int threads, bool madeTogether, RunStop& stop)
      : jobs_(madeTogether ? kJobsTogether : kBandsPerThread * static_cast<size_t>(threads) + 2),
        tokens_(madeTogether ? BandMaker::kBandsTogether : jobs_.size()),
        stop_(stop) {
    for (BandJob& job : jobs_) free_.push_back(&job);
    stop.Add({&mutex_, &freed_});
  }

  // How many bands the pipeline has in flight at once.
  size_t Tokens() const { return tokens_; }

  // A free job; the one given back last, whose room is the most likely to be
  // in a cache. Jobs whose bytes are still being written come back as they are.
  BandJob& Take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty() || stop_.IsStopped(); });
    stop_.ThrowIfStopped();
    BandJob* job = free_.back();
    free_.pop_back();
    return *job;
  }

  // A free job, or none while all are out.
  BandJob* TryTake() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    BandJob* job = free_.back();
    free_.pop_back();
    return job;
  }

  void GiveBack(BandJob* job) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(job);
    }
    freed_.notify_one();
  }

 private:
  std::vector<BandJob> jobs_;
  const size_t tokens_;
  RunStop& stop_;
  std::mutex mutex_;  // taking and writing bands may run at the same time
  std::condition_variable freed_;
  std::vector<BandJob*> free_;
};

}  // namespace glyphbake
