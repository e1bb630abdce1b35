#pragma once

#include <thread>

namespace glyphbake {

// Waits awake, for about 20 to 80 microseconds, while waiting() holds: work
// often follows that soon, and a short spin costs less than a sleep and a wake-up.
template <typename Waiting>
void SpinBriefly(Waiting waiting) {
  for (int spin = 0; spin < 2000 && waiting(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

}  // namespace glyphbake
