// Keeps a machine busy the way other guests of a shared host do: threads that
// alternate a few hundred microseconds of work and of sleep, so that CPUs are
// taken away from a run and given back at random moments.
//   background_load <threads> <busy microseconds> <idle microseconds> <seconds>
// It stops by itself after <seconds>, or at SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

extern "C" void Stop(int) { stopping.store(true, std::memory_order_relaxed); }

void Alternate(std::chrono::microseconds busy, std::chrono::microseconds idle, unsigned seed) {
  using Clock = std::chrono::steady_clock;
  // Each thread's phases drift apart, so that the CPUs are not all freed at once.
  std::minstd_rand random(seed);
  std::uniform_int_distribution<long> jitter(-busy.count() / 4, busy.count() / 4);
  volatile unsigned sink = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    const Clock::time_point until = Clock::now() + busy + std::chrono::microseconds(jitter(random));
    while (Clock::now() < until) {
      for (unsigned i = 0; i < 1000; ++i) sink = sink * 1664525u + 1013904223u;
    }
    std::this_thread::sleep_for(idle + std::chrono::microseconds(jitter(random)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "Usage: %s <threads> <busy microseconds> <idle microseconds> <seconds>\n", argv[0]);
    return 1;
  }
  const int threads = std::atoi(argv[1]);
  const std::chrono::microseconds busy(std::atol(argv[2]));
  const std::chrono::microseconds idle(std::atol(argv[3]));
  const std::chrono::seconds lifetime(std::atol(argv[4]));
  if (threads < 1 || busy.count() < 1 || idle.count() < 1 || lifetime.count() < 1) {
    std::fprintf(stderr, "%s: every argument must be a positive number\n", argv[0]);
    return 1;
  }
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(Alternate, busy, idle, 12345u + static_cast<unsigned>(t));
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  while (!stopping.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopping.store(true);
  for (std::thread& worker : workers) worker.join();
  return 0;
}
