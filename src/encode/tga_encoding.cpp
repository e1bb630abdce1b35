#include "tga_encoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tga_packets.h"

namespace glyphbake {

using tga::EncodePackets;
using tga::kMaxPacket;
using tga::RunLength;

namespace {

constexpr size_t kFlushSize = 256 * 1024;
constexpr size_t kFeedSlice = 1024 * 1024;

}  // namespace

TgaEncoder::TgaEncoder(ByteSink& sink, int64_t pixelCount) : sink_(sink), remaining_(pixelCount) {}

void TgaEncoder::Feed(const uint8_t* pixels, size_t n) {
  remaining_ -= static_cast<int64_t>(n);
  FeedPixels(pixels, n);
}

void TgaEncoder::FeedPixels(const uint8_t* pixels, size_t n) {
  if (n == 0) return;  // pixels may then be null
  if (carryLen_ > 0) {
    // Join the carried pixels with the start of this piece.
    const size_t added = std::min(n, sizeof carry_ - 3 - carryLen_);
    std::memcpy(carry_ + carryLen_, pixels, added);
    const size_t before = carryLen_;
    carryLen_ += added;
    const size_t limit = carryLen_ >= kLookahead ? carryLen_ - kLookahead + 1 : 0;
    const size_t p = EncodePackets(carry_, 0, limit, carryLen_, false, out_);
    if (added == n) {
      std::memmove(carry_, carry_ + p, carryLen_ - p);
      carryLen_ -= p;
      FlushIfFull();
      return;
    }
    // The carry was filled, so the next packet starts inside this piece.
    pixels += p - before;
    n -= p - before;
    carryLen_ = 0;
  }
  size_t p = 0;
  while (n - p >= kLookahead) {
    const size_t limit = std::min(n - kLookahead + 1, p + kFeedSlice);
    p = EncodePackets(pixels, p, limit, n, false, out_);
    FlushIfFull();
  }
  std::memcpy(carry_, pixels + p, n - p);
  carryLen_ = n - p;
}

void TgaEncoder::FeedStretch(const EncodedStrip::Stretch& stretch) {
  if (stretch.sameCount > 0) FeedSame(stretch.sameValue, stretch.sameCount);
  Feed(stretch.bytes.data(), stretch.bytes.size());
}

// A long run of one value goes out as whole run packets once the carry has
// been joined to it: wherever at least 130 equal pixels lie ahead of a packet's
// start, the packet is a run of 128.
void TgaEncoder::FeedSame(uint8_t value, size_t count) {
  remaining_ -= static_cast<int64_t>(count);
  uint8_t same[2 * kLookahead];
  std::memset(same, value, sizeof same);
  size_t left = count;
  const size_t first = std::min(left, sizeof same);
  FeedPixels(same, first);  // now all carried pixels have that value
  left -= first;
  const size_t total = carryLen_ + left;
  if (total >= kLookahead + kMaxPacket) {
    const size_t runs = (total - kLookahead) / kMaxPacket;
    for (size_t i = 0; i < runs; ++i) {
      uint8_t* w = out_.Reserve(2);
      w[0] = 0xFF;
      w[1] = value;
      out_.Commit(2);
    }
    FlushIfFull();
    left = total - runs * kMaxPacket;
    carryLen_ = 0;
  }
  FeedPixels(same, left);
}

void TgaEncoder::Cut(const uint8_t* next) {
  std::memcpy(carry_ + carryLen_, next, 3);
  if (EncodePackets(carry_, 0, carryLen_, carryLen_ + 3, false, out_) != carryLen_)
    throw std::logic_error("packets do not end at the cut");
  carryLen_ = 0;
}

void EncodedStrip::Stretch::Keep(const uint8_t* px, size_t n, size_t zeros) {
  if (zeros == 0) return Keep(px, n);
  // Zeros are dropped only in the stretch of zeros that pixels before a
  // strip's first cut, or from its last, begin with.
  const size_t leading = RunLength(px, 0, n);
  if (leading < kMinKeptZeros) throw std::logic_error("zeros dropped where pixels are kept");
  sameCount = leading + zeros;
  sameValue = 0;
  bytes.assign(px + leading, px + n);
}

void EncodedStrip::Stretch::Keep(const uint8_t* px, size_t n) {
  // Worth it for long runs only; they are mostly empty rows, before the first
  // ink of a strip or after its last.
  sameCount = n >= 4 * kMaxPacket ? RunLength(px, px[0], n) : 0;
  if (sameCount < 4 * kMaxPacket) sameCount = 0;
  sameValue = sameCount > 0 ? px[0] : 0;
  bytes.assign(px + sameCount, px + n);
}

void TgaEncoder::FeedStrip(const EncodedStrip& strip) {
  if (!headCovered_) FeedStretch(strip.head);
  headCovered_ = strip.hasCut && strip.endsAtNextCut;
  if (!strip.hasCut) return;
  Cut(strip.atCut);
  Flush();
  sink_.WriteKept(strip.packets.data(), strip.packets.size());
  remaining_ -= static_cast<int64_t>(strip.packetPixels);
  FeedStretch(strip.tail);
}

void TgaEncoder::Finish() {
  if (remaining_ != 0) throw std::logic_error("sheet pixels missing or extra");
  EncodePackets(carry_, 0, carryLen_, carryLen_, true, out_);
  carryLen_ = 0;
  Flush();
}

void TgaEncoder::Flush() {
  if (out_.size() > 0) sink_.Write(out_.data(), out_.size());
  out_.clear();
}

void TgaEncoder::FlushIfFull() {
  if (out_.size() >= kFlushSize) Flush();
}

namespace {

// What an encoder writes, appended to a packet buffer.
class PacketBufferSink : public ByteSink {
 public:
  explicit PacketBufferSink(PacketBuffer& out) : out_(out) {}
  void Write(const uint8_t* data, size_t size) override {
    std::memcpy(out_.Reserve(size), data, size);
    out_.Commit(size);
  }

 private:
  PacketBuffer& out_;
};

}  // namespace

void EncodeRowsAlone(const uint8_t* px, size_t width, size_t rows, size_t stride, PacketBuffer& out) {
  PacketBufferSink sink(out);
  for (size_t r = 0; r < rows; ++r) {
    TgaEncoder row(sink, static_cast<int64_t>(width));
    row.Feed(px + r * stride, width);
    row.Finish();
  }
}

}  // namespace glyphbake
