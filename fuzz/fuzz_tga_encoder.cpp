// The TGA encoder on arbitrary sheets, whole and in pieces: the pieces give the
// bytes of the whole, the packets follow the rule, and they decode to the pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tga_encoding.h"

using namespace glyphbake;

namespace {

// Reads bytes from the fuzzer's input, 0 once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  uint32_t Take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (size > 0 ? (--size, *data++) : 0);
    return value;
  }
};

// Decodes packets, letting them cross rows; aborts on anything the encoder
// must never write.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& packets, size_t pixels) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < packets.size()) {
    const uint8_t header = packets[at++];
    if (header == 0x80) abort();  // a run of one pixel
    const size_t count = (header & 0x7F) + 1u;
    if (header & 0x80) {
      if (at >= packets.size()) abort();
      out.insert(out.end(), count, packets[at++]);
    } else {
      if (at + count > packets.size()) abort();
      out.insert(out.end(), packets.begin() + static_cast<long>(at), packets.begin() + static_cast<long>(at + count));
      at += count;
    }
    if (out.size() > pixels) abort();  // the last packet ends the file
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const size_t width = 1 + in.Take(2) % 512, height = 1 + in.Take(2) % 512;
  const size_t strip = 1 + in.Take(2) % 4096, extra = in.Take(2) % 600, period = in.Take(1);
  const size_t n = width * height;
  std::vector<uint8_t> pixels(n);
  // The rest of the input, repeated, fills the sheet, so that short inputs give long runs.
  const std::vector<uint8_t> rest(in.data, in.data + in.size);
  for (size_t i = 0; i < n; ++i) pixels[i] = rest.empty() ? 0 : rest[(i / (1 + rest[0] % 16)) % rest.size()];

  VectorSink whole;
  {
    TgaEncoder encoder(whole, static_cast<int64_t>(n));
    encoder.Feed(pixels.data(), n);
    encoder.Finish();
  }
  if (Decode(whole.bytes, n) != pixels) abort();

  VectorSink fed;
  {
    TgaEncoder encoder(fed, static_cast<int64_t>(n));
    for (size_t at = 0, k = 0; at < n; ++k) {
      const size_t piece = std::min<size_t>(n - at, 1 + (rest.empty() ? 7u : rest[k % rest.size()]) * 3u);
      encoder.Feed(pixels.data() + at, piece);
      at += piece;
    }
    encoder.Finish();
  }
  if (fed.bytes != whole.bytes) abort();

  VectorSink strips;
  {
    TgaEncoder encoder(strips, static_cast<int64_t>(n));
    for (size_t at = 0; at < n; at += strip) {
      const size_t own = std::min(strip, n - at), next = std::min(strip, n - at - own);
      EncodedStrip encoded;
      EncodeStrip(pixels.data() + at, own, std::min(extra, next), period, width, encoded);
      encoder.FeedStrip(encoded);
    }
    encoder.Finish();
  }
  if (strips.bytes != whole.bytes) abort();
  return 0;
}
