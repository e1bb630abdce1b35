#include "tga_packets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "tga_encoding.h"

namespace glyphbake {

namespace tga {

namespace {

// The length of a raw packet at q, with r pixels to the image end; q[1] differs
// from q[0]. The packet ends before three equal pixels, or before two equal
// pixels that end the image.
size_t RawLength(const uint8_t* q, size_t r, size_t readable) {
  size_t k = 1;
  for (;;) {
    if (k == r - 1) return r;
    if (k + 2 >= readable && r == kUnbounded) throw std::logic_error("raw packet reads past its pixels");
    if (q[k] == q[k + 1] && (k + 2 == r || q[k + 2] == q[k])) return k;
    if (++k == kMaxPacket) return kMaxPacket;
  }
}

// Writes the packet that starts at p and returns its pixel count. n pixels are
// readable; r is the number left to the image end, or kUnbounded.
size_t EncodePacket(const uint8_t* px, size_t p, size_t n, size_t r, PacketBuffer& out) {
  uint8_t* w = out.Reserve(kMaxPacket + 1);
  if (r == 1) {
    w[0] = 0x00;
    w[1] = px[p];
    out.Commit(2);
    return 1;
  }
  if (px[p] == px[p + 1]) {
    const size_t max = std::min({kMaxPacket, r, n - p});
    const size_t count = 2 + RunLength(px + p + 2, px[p], max - 2);
    w[0] = static_cast<uint8_t>(127 + count);
    w[1] = px[p];
    out.Commit(2);
    return count;
  }
  const size_t count = RawLength(px + p, r, n - p);
  w[0] = static_cast<uint8_t>(count - 1);
  std::memcpy(w + 1, px + p, count);
  out.Commit(count + 1);
  return count;
}

}  // namespace

// Writes packets for the pixels from p on while p < limit and returns where the
// next packet starts. n pixels are readable; atEnd says that the image ends
// there, otherwise the caller ensures that no packet before limit depends on
// pixels past n.
size_t EncodePackets(const uint8_t* px, size_t p, size_t limit, size_t n, bool atEnd,
                     PacketBuffer& out) {
  while (p < limit) {
    // Long stretches of one value, as empty rows are, go out as whole run packets.
    while (p < limit && p + kMaxPacket + 2 <= n && RunLength(px + p, px[p], kMaxPacket) == kMaxPacket) {
      uint8_t* w = out.Reserve(2);
      w[0] = 0xFF;
      w[1] = px[p];
      out.Commit(2);
      p += kMaxPacket;
    }
    if (p < limit) p += EncodePacket(px, p, n, atEnd ? n - p : kUnbounded, out);
  }
  return p;
}


}  // namespace tga

std::array<uint8_t, 18> TgaHeader(int32_t width, int32_t height) {
  return {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          static_cast<uint8_t>(width & 0xFF), static_cast<uint8_t>((width >> 8) & 0xFF),
          static_cast<uint8_t>(height & 0xFF), static_cast<uint8_t>((height >> 8) & 0xFF),
          8, 0x20};
}

}  // namespace glyphbake
