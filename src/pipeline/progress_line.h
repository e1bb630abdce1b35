#pragma once
// Progress line: how far a run has come, on standard error while it goes on:
// the sheets and cells written of those planned, and the time since it began.
// The run counts in relaxed atomics; a ticker thread of its own, outside the
// run's arena and doing none of its work, reads them and draws the line: on a
// terminal in place, every kTerminalTick, with the run's messages printed
// above it (WriteMessages); otherwise one line every kLogInterval. Uses the
// sheet plan and the sheet files' writer of standard error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sheet_plan.h"

namespace glyphbake {

class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kTerminalTick{200};
  static constexpr std::chrono::seconds kLogInterval{5};

  // Starts the clock and the ticker (without one, if no thread can start,
  // only the first and the last line are shown). `terminal`: whether
  // standard error is one.
  explicit ProgressLine(bool terminal);
  // Stops the ticker; a line still drawn on a terminal is cleared, so that
  // the message of a run that fails stands alone.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The sheets the run writes (not those refused); shows the first line.
  void Planned(const std::vector<SheetPlan>& plans);

  // From the run's threads, at each band written and each sheet finished.
  void CellsDone(int64_t cells) { cellsDone_.fetch_add(cells, std::memory_order_relaxed); }
  void SheetDone() { sheetsDone_.fetch_add(1, std::memory_order_relaxed); }

  // Whether standard error is a terminal that can draw the line in place: not
  // one whose TERM is "dumb", which does not know how to clear it.
  static bool DrawnInPlace();

  // Stops and joins the ticker, then leaves the last state as a line of its own.
  void Finish();

 private:
  void Tick();
  void Show();
  void Stop();

  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  int64_t sheets_ = 0, cells_ = 0;  // planned
  std::atomic<int64_t> sheetsDone_{0}, cellsDone_{0};
  std::string shown_;  // the line drawn last on a terminal
  std::mutex mutex_;
  std::condition_variable woken_;
  bool planned_ = false, stopping_ = false;
  std::thread ticker_;
};

}  // namespace glyphbake
