#include "tga_encoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pixel_compare.h"
#include "tga_cuts.h"
#include "tga_packets.h"
#include "zero_dropping.h"

namespace glyphbake {

using tga::kMaxPacket;
using tga::kUnbounded;
using tga::PairBits;
using tga::PairView;

namespace tga {

using pixels::MatchLength;

void PairBits::Compute(const uint8_t* px, size_t n) {
  const size_t words = (n + kMaxPacket) / 64 + 2;  // packets look up to 128 bits ahead
  equal_.resize(words);
  triple_.resize(words);
  // Most of a run's time at large cells is spent on the whole words.
  size_t w = pixels::EqualWords(px, n, equal_.data());
  // The word that the pixels end in is found the same way, from a copy.
  for (; w < words; ++w) {
    const size_t from = 64 * w;
    if (from + 1 >= n) {
      equal_[w] = 0;
      continue;
    }
    uint8_t last[65] = {};
    const size_t have = std::min<size_t>(sizeof last, n - from);
    std::memcpy(last, px + from, have);
    uint64_t word = 0;
    pixels::EqualWords(last, sizeof last, &word);
    if (have - 1 < 64) word &= (uint64_t{1} << (have - 1)) - 1;  // pairs that lie in the pixels
    equal_[w] = word;
  }
  for (w = 0; w + 1 < words; ++w) triple_[w] = equal_[w] & ((equal_[w] >> 1) | (equal_[w + 1] << 63));
  triple_[words - 1] = 0;
}

// Packets for the pixels from p, a cut, up to limit, a later cut; the image
// goes on past both. The packets from a cut to a later one depend only on the
// pixels from the first to three past the second. So where the pixels from a
// cut on repeat those one period before, for a period and three pixels, the
// packets of that period are copied instead of found again: periods of a cell
// (rows of equal cells, as placeholders are) and of a row (rows equal to the
// one above, as pixel-art glyphs and empty rows have). Rows are compared from
// the first cut in each, cells at every cut. The runs of zeros dropped from the
// pixels (drops) are written before the packet that covers where they were.
size_t EncodeBetweenCuts(const uint8_t* px, size_t p, size_t limit, size_t n, size_t period, size_t rowPeriod,
                         const PairView bits, Drops drops, PacketBuffer& out) {
  // Packets are written through a local cursor into room for a batch of pixels:
  // a packet covers at least one pixel in at most two bytes, or writes 129.
  constexpr size_t kBatchPixels = 4096;
  constexpr size_t kBatchRoom = 2 * kBatchPixels + 2 * (kMaxPacket + 1);
  struct Mark {
    size_t pixel = kUnbounded;
    size_t byte = 0;
  };
  if (period >= n) period = 0;
  if (rowPeriod >= n) rowPeriod = 0;
  thread_local std::vector<Mark> lastCut;  // the last cut at each position modulo period
  lastCut.assign(period, Mark{});
  size_t phase = period > 0 ? p % period : 0;  // p modulo period
  Mark rowCut;  // the first cut of the last row that had one
  size_t nextRow = rowPeriod > 0 ? p - p % rowPeriod : kUnbounded;  // where the row after rowCut's begins
  // How many times the pixels from the cut p on repeat those `length` before
  // it, for whole periods and three pixels, up to limit.
  auto repeats = [&](size_t length) {
    const size_t match = MatchLength(px + p - length, px + p, n - p);
    return match < length + 3 ? 0 : std::min(match - 3, limit - p) / length;
  };
  while (p < limit) {
    uint8_t* start = out.Reserve(kBatchRoom);
    uint8_t* w = start;
    // Writes the runs of the zeros dropped before upTo, in room of their own.
    auto writeDropped = [&](size_t upTo) {
      const size_t runs = drops.TakeBefore(upTo);
      out.Commit(static_cast<size_t>(w - start));
      start = w = out.Reserve(2 * runs + kBatchRoom);
      for (size_t k = 0; k < runs; ++k, w += 2) {
        w[0] = 0xFF;
        w[1] = 0;
      }
    };
    const size_t stop = std::min(limit, p + kBatchPixels);
    Mark* copyFrom = nullptr;  // where the packets to repeat begin
    size_t copyLength = 0, copies = 0;
    while (p < stop) {
      if ((period > 0 || p >= nextRow) && bits.Cut(p)) {
        const size_t byte = out.size() + static_cast<size_t>(w - start);
        if (p >= nextRow) {
          // The first cut of its row: the whole row may be the one above.
          if (rowCut.pixel != kUnbounded && rowCut.pixel + rowPeriod == p && (copies = repeats(rowPeriod)) > 0) {
            copyFrom = &rowCut;
            copyLength = rowPeriod;
          }
          if (copies == 0) {
            rowCut = {p, byte};
            nextRow = p - p % rowPeriod + rowPeriod;
          }
        }
        if (copies == 0 && period > 0) {
          Mark& mark = lastCut[phase];
          // The three pixels past the period are compared first: a cheap test that mostly fails.
          if (mark.pixel != kUnbounded && mark.pixel + period == p && p + period + 3 <= n &&
              std::memcmp(px + p, px + p + period, 3) == 0 &&
              (drops.LastAt() == kUnbounded || drops.LastAt() < mark.pixel) && (copies = repeats(period)) > 0) {
            // Cells are not alike in what was dropped from them: no copy
            // reaches where zeros were.
            if (drops.NextAt() != kUnbounded) copies = std::min(copies, (drops.NextAt() - p) / period);
            copyFrom = &mark;
            copyLength = period;
          }
          if (copies == 0) mark = {p, byte};
        }
        if (copies > 0) break;
      }
      const size_t before = p;
      if (bits.Equal(p)) {
        const size_t count = 1 + bits.EqualPairs(p, kMaxPacket - 1);
        if (p + count > drops.NextAt()) writeDropped(p + count);
        w[0] = static_cast<uint8_t>(127 + count);
        w[1] = px[p];
        w += 2;
        p += count;
        if (count == kMaxPacket) {
          // A long run, as the empty pixels beside glyphs are, goes out as
          // whole packets at once, up to the batch's end: it holds no cut.
          const size_t room = (stop > p ? stop - p : 0) / kMaxPacket;
          const size_t whole = bits.EqualPairs(p - 1, room * kMaxPacket) / kMaxPacket;
          // Runs of 0s, with what was dropped inside them, are all alike.
          if (p + whole * kMaxPacket > drops.NextAt()) writeDropped(p + whole * kMaxPacket);
          for (size_t k = 0; k < whole; ++k, w += 2) {
            w[0] = 0xFF;
            w[1] = px[p];
          }
          p += whole * kMaxPacket;
        }
      } else {
        const size_t count = bits.FirstTriple(p + 1, p + kMaxPacket) - p;
        // Three 0s follow wherever zeros were dropped, which ends a raw packet.
        if (p + count > drops.NextAt()) throw std::logic_error("zeros dropped inside a raw packet");
        w[0] = static_cast<uint8_t>(count - 1);
        // Fixed sizes copy faster; what lies past the packet is overwritten.
        if (count <= 16 && p + 16 <= n)
          std::memcpy(w + 1, px + p, 16);
        else if (p + kMaxPacket <= n)
          std::memcpy(w + 1, px + p, kMaxPacket);
        else
          std::memcpy(w + 1, px + p, count);
        w += count + 1;
        p += count;
      }
      if (period > 0)
        for (phase += p - before; phase >= period;) phase -= period;
    }
    out.Commit(static_cast<size_t>(w - start));
    if (copies == 0) continue;
    // Each repeat of the period has the packets of the period before p.
    const size_t begin = copyFrom->byte, size = out.size() - begin;
    for (size_t k = 0; k < copies; ++k) {
      uint8_t* copy = out.Reserve(size);
      std::memcpy(copy, out.data() + begin, size);
      out.Commit(size);
    }
    p += copies * copyLength;
    drops.TakeBefore(p);  // rows are alike in what was dropped from them: the copies hold it
    if (period > 0) phase = (phase + copies * copyLength) % period;
    // p is a cut again, one period on from the last copy's start; the loop notes it.
    *copyFrom = {p - copyLength, out.size() - size};
    if (copyFrom == &rowCut) nextRow = rowCut.pixel - rowCut.pixel % rowPeriod + rowPeriod;
  }
  return p;
}

}  // namespace tga

void EncodeStrip(const uint8_t* px, size_t own, size_t extra, size_t period, size_t rowPeriod, EncodedStrip& strip,
                 const std::vector<DroppedZeros>& dropped) {
  strip.head.Keep(px, 0);
  strip.tail.Keep(px, 0);
  strip.packets.clear();
  strip.packetPixels = 0;
  strip.hasCut = false;
  strip.endsAtNextCut = false;
  if (own < 4) {
    strip.head.Keep(px, own, kMaxPacket * RunsDroppedIn(dropped, 0, own));
    return;
  }
  const size_t n = own + extra;
  thread_local PairBits bits;
  bits.Compute(px, n);
  const PairView view = bits.View();
  // A cut needs the pixel before it and two after it, all in the same strip.
  const size_t first = view.FirstCut(1, own - 2);
  if (first >= own - 2) {
    strip.head.Keep(px, own, kMaxPacket * RunsDroppedIn(dropped, 0, own));
    return;
  }
  strip.head.Keep(px, first, kMaxPacket * RunsDroppedIn(dropped, 0, first));
  strip.hasCut = true;
  std::memcpy(strip.atCut, px + first, 3);
  const size_t next = extra >= 4 ? view.FirstCut(own + 1, n - 2) : n;
  strip.endsAtNextCut = extra >= 4 && next < n - 2;
  const size_t end = strip.endsAtNextCut ? next : view.LastCut(first, own - 2);
  if (!strip.endsAtNextCut) strip.tail.Keep(px + end, own - end, kMaxPacket * RunsDroppedIn(dropped, end, own));
  strip.packetPixels = end - first + kMaxPacket * RunsDroppedIn(dropped, first, end);
  const Drops drops(FirstDropFrom(dropped, first), FirstDropFrom(dropped, end));
  if (tga::EncodeBetweenCuts(px, first, end, n, period, rowPeriod, view, drops, strip.packets) != end)
    throw std::logic_error("strip packets do not end at the cut");
}

void EncodeZeroStrip(size_t own, EncodedStrip& strip) {
  // Without a pixel that differs from the one before, there is no cut: all
  // pixels are kept, as Stretch::Keep keeps them.
  strip.tail.Keep(nullptr, 0);
  strip.packets.clear();
  strip.packetPixels = 0;
  strip.hasCut = false;
  strip.endsAtNextCut = false;
  strip.head.sameValue = 0;
  strip.head.sameCount = own >= 4 * kMaxPacket ? own : 0;
  strip.head.bytes.assign(own - strip.head.sameCount, 0);
}

}  // namespace glyphbake
