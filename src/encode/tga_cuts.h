#pragma once
// The cuts of a run of pixels and the packets between them: the part of the
// TGA strip encoder that the encoders of strips and of cell rows share
// (tga_strips.cpp, tga_cell_rows.cpp). A cut is a pixel that differs from the
// one before it and begins three equal ones; the whole-sheet encoding starts a
// packet there, whatever came before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_sink.h"
#include "pixel_compare.h"
#include "tga_packets.h"
#include "zero_dropping.h"

namespace glyphbake::tga {

// Bit i of `equal` tells whether pixels i and i + 1 are equal, bit i of
// `triple` whether pixels i to i + 2 are; bits past the pixels are clear. With
// them a packet's extent is found a word at a time. A view is taken by value
// where packets are written, so that its pointers stay in registers.
struct PairView {
  const uint64_t* equal;
  const uint64_t* triple;

  bool Equal(size_t i) const { return (equal[i / 64] >> (i % 64)) & 1; }
  bool Cut(size_t i) const { return !Equal(i - 1) && ((triple[i / 64] >> (i % 64)) & 1); }

  // Bit i: a cut at 64 * w + i. Pixel 0 has none before it, so it is no cut.
  uint64_t CutsIn(size_t w) const {
    const uint64_t equalBefore = (equal[w] << 1) | (w > 0 ? equal[w - 1] >> 63 : 1);
    return triple[w] & ~equalBefore;
  }

  // The first cut in [from, to), or to.
  size_t FirstCut(size_t from, size_t to) const {
    for (size_t w = from / 64; 64 * w < to; ++w) {
      uint64_t cuts = CutsIn(w);
      if (64 * w < from) cuts &= ~uint64_t{0} << (from % 64);
      if (cuts != 0) return std::min(to, 64 * w + static_cast<size_t>(__builtin_ctzll(cuts)));
    }
    return to;
  }

  // The last cut in [from, to), or to if there is none.
  size_t LastCut(size_t from, size_t to) const {
    for (size_t w = (to - 1) / 64 + 1; w-- > from / 64;) {
      uint64_t cuts = CutsIn(w);
      if (64 * w < from) cuts &= ~uint64_t{0} << (from % 64);
      if (64 * w + 64 > to) cuts &= (to % 64 == 0) ? ~uint64_t{0} : (uint64_t{1} << (to % 64)) - 1;
      if (cuts != 0) return 64 * w + 63 - static_cast<size_t>(__builtin_clzll(cuts));
    }
    return to;
  }

  // How many equal pairs follow one another from pair i on, at most max.
  size_t EqualPairs(size_t i, size_t max) const {
    size_t pairs = 0;
    while (pairs < max) {
      const size_t bit = i + pairs;
      const uint64_t differing = ~equal[bit / 64] >> (bit % 64);
      if (differing != 0) return std::min(max, pairs + static_cast<size_t>(__builtin_ctzll(differing)));
      pairs += 64 - bit % 64;
    }
    return max;
  }

  // The first i in [from, to) where three equal pixels begin, or to.
  size_t FirstTriple(size_t from, size_t to) const {
    for (size_t bit = from; bit < to;) {
      const uint64_t found = triple[bit / 64] >> (bit % 64);
      if (found != 0) return std::min(to, bit + static_cast<size_t>(__builtin_ctzll(found)));
      bit += 64 - bit % 64;
    }
    return to;
  }
};

class PairBits {
 public:
  void Compute(const uint8_t* px, size_t n);

  PairView View() const { return {equal_.data(), triple_.data()}; }

 private:
  std::vector<uint64_t> equal_;
  std::vector<uint64_t> triple_;
};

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
                         const PairView bits, Drops drops, PacketBuffer& out);

}  // namespace glyphbake::tga
