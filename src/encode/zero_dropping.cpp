/*
 * Computes by how many whole runs a stretch of zeros is shortened, and sums the runs dropped in a
 * pixel range by binary search, which needs the drops sorted by position.
 */
#include "zero_dropping.h"

#include <algorithm>

namespace glyphbake {

using tga::kMaxPacket;

size_t KeptZeros(size_t zeros, size_t& runs) {
  // Tested first because the unsigned subtraction would wrap below 4: 131 zeros stay whole, 132
  // leave 4.
  runs = zeros >= kMinKeptZeros + kMaxPacket ? (zeros - kMinKeptZeros) / kMaxPacket : 0;
  return zeros - runs * kMaxPacket;
}

const DroppedZeros* FirstDropFrom(const std::vector<DroppedZeros>& dropped, size_t from) {
  return std::lower_bound(dropped.data(), dropped.data() + dropped.size(), from,
                          [](const DroppedZeros& drop, size_t at) { return drop.at < at; });
}

size_t RunsDroppedIn(const std::vector<DroppedZeros>& dropped, size_t from, size_t to) {
  size_t runs = 0;
  for (const DroppedZeros* drop = FirstDropFrom(dropped, from); drop != dropped.data() + dropped.size() && drop->at < to;
       ++drop)
    runs += drop->runs;
  return runs;
}

}  // namespace glyphbake
