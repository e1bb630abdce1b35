#include "progress_line.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "sheet_files.h"

namespace glyphbake {

namespace {

// "<done>/<planned> sheets, <done>/<planned> cells (<percent>%), <m:ss>", or <h:mm:ss> from an hour on.
std::string Text(int64_t sheetsDone, int64_t sheets, int64_t cellsDone, int64_t cells, std::chrono::seconds elapsed) {
  const int64_t percent = cells > 0 ? cellsDone * 100 / cells : 100;
  const int64_t s = elapsed.count();
  char time[48];
  if (s >= 3600)
    std::snprintf(time, sizeof time, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(time, sizeof time, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
  char line[160];
  std::snprintf(line, sizeof line, "%" PRId64 "/%" PRId64 " sheets, %" PRId64 "/%" PRId64 " cells (%" PRId64 "%%), %s",
                sheetsDone, sheets, cellsDone, cells, percent, time);
  return line;
}

}  // namespace

ProgressLine::ProgressLine(bool terminal) : terminal_(terminal), start_(std::chrono::steady_clock::now()) {
  try {
    ticker_ = std::thread([this] { Tick(); });
  } catch (const std::system_error&) {
    // Under a limit on threads the run's own come first.
  }
}

ProgressLine::~ProgressLine() {
  Stop();
  if (terminal_) EndStatusLine(false);
}

void ProgressLine::Planned(const std::vector<SheetPlan>& plans) {
  for (const SheetPlan& plan : plans) {
    if (plan.refusal) continue;
    ++sheets_;
    cells_ += plan.CodePoints();
  }
  Show();
  std::lock_guard lock(mutex_);
  planned_ = true;
}

bool ProgressLine::DrawnInPlace() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

void ProgressLine::Finish() {
  Stop();
  Show();
  if (terminal_) EndStatusLine(true);
}

void ProgressLine::Tick() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (woken_.wait_for(lock, terminal_ ? std::chrono::nanoseconds(kTerminalTick) : kLogInterval,
                        [this] { return stopping_; }))
      return;
    if (!planned_) continue;
    // Drawn without the lock, which stopping the ticker takes.
    lock.unlock();
    try {
      Show();
    } catch (const std::bad_alloc&) {
      // Drawn at the next tick; the run's own failure comes from its threads.
    }
    lock.lock();
  }
}

// Draws the line on a terminal when it has changed; prints it otherwise.
void ProgressLine::Show() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  const std::string text = Text(sheetsDone_.load(std::memory_order_relaxed), sheets_,
                                cellsDone_.load(std::memory_order_relaxed), cells_, elapsed);
  if (!terminal_) {
    WriteMessages(text + "\n");
  } else if (text != shown_) {
    DrawStatusLine(text);
    shown_ = text;
  }
}

void ProgressLine::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace glyphbake
