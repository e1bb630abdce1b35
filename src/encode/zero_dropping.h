#pragma once
// Zero dropping: the contract by which a strip's pixels are handed to the
// TGA strip encoder without most of the zeros beside and between the glyphs.
// LayOutStrip decides which columns of a row of cells are kept and where whole
// runs of 128 zeros are dropped (DroppedZeros, KeptZeros); the encoder takes
// them back in order (Drops) and writes their run packets from the count. A
// stretch of at least three zeros always begins a packet, and its packets are
// runs of 128 but for the last, so whole runs dropped from it change nothing
// else. Uses the TGA packets' sizes only.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tga_packets.h"

namespace glyphbake {

// Zeros dropped from the pixels handed to EncodeStrip: `runs` times 128 zeros
// stood at `at`. A long stretch of zeros (what lies beside and between the
// glyphs of a row of cells) may be handed over shortened by whole runs, so that
// its pixels are neither composed nor looked at: its run packets are written
// from the count. The zeros are dropped inside one stretch of zeros, with at
// least one of them before `at` and kMinKeptZeros - 1 from `at` on.
struct DroppedZeros {
  size_t at;
  size_t runs;
};
inline constexpr size_t kMinKeptZeros = 4;

// How many zeros of a stretch of `zeros` are kept, and in `runs` how many
// runs of 128 are dropped: as many as leave at least kMinKeptZeros.
size_t KeptZeros(size_t zeros, size_t& runs);

// A pixel row of a strip as the encoder is handed it: the columns of its cells
// that may hold anything but 0, with the zeros between them shortened by whole
// runs (KeptZeros). It is the same for each of the strip's rows.
struct StripLayout {
  struct Piece {
    size_t cell;         // its cell in the row
    int32_t first, end;  // its columns in the cell
    size_t zerosBefore;  // kept
  };
  std::vector<Piece> pieces;
  size_t zerosAfter = 0;              // kept, after the last piece
  size_t width = 0;                   // of the row as handed over
  std::vector<DroppedZeros> dropped;  // from the row's start
};

// Lays out a strip of a row of `cells` cells of `cellWidth` columns, where
// inkColumns(c) gives the columns [first, end) of cell c that may hold ink in
// the strip's rows.
template <typename InkColumnsOf>
void LayOutStrip(size_t cells, int32_t cellWidth, const InkColumnsOf& inkColumns, StripLayout& layout) {
  layout.pieces.clear();
  layout.dropped.clear();
  layout.width = 0;
  size_t zeros = 0;  // since the last piece
  auto keepZeros = [&layout, &zeros] {
    size_t runs;
    const size_t kept = KeptZeros(zeros, runs);
    // Left out one past the zeros' start: three of them or more follow.
    if (runs > 0) layout.dropped.push_back({layout.width + 1, runs});
    layout.width += kept;
    zeros = 0;
    return kept;
  };
  for (size_t c = 0; c < cells; ++c) {
    const std::pair<int32_t, int32_t> columns = inkColumns(c);
    const int32_t first = columns.first, end = columns.second;
    if (first == end) {
      zeros += static_cast<size_t>(cellWidth);
      continue;
    }
    zeros += static_cast<size_t>(first);
    const size_t kept = keepZeros();
    layout.pieces.push_back({c, first, end, kept});
    layout.width += static_cast<size_t>(end - first);
    zeros = static_cast<size_t>(cellWidth - end);
  }
  layout.zerosAfter = keepZeros();
}

// The zeros dropped from a strip's pixels, taken in order as its packets are
// written: a packet is preceded by the runs of what was dropped inside it.
class Drops {
 public:
  Drops(const DroppedZeros* next, const DroppedZeros* end) : next_(next), end_(end) { Next(); }
  // Where zeros were dropped next, or tga::kUnbounded.
  size_t NextAt() const { return nextAt_; }
  // Where zeros were dropped last before it, or tga::kUnbounded.
  size_t LastAt() const { return lastAt_; }
  // How many runs were dropped before `upTo`, taken.
  size_t TakeBefore(size_t upTo) {
    size_t runs = 0;
    for (; nextAt_ < upTo; ++next_, Next()) {
      runs += next_->runs;
      lastAt_ = nextAt_;
    }
    return runs;
  }

 private:
  void Next() { nextAt_ = next_ != end_ ? next_->at : tga::kUnbounded; }

  const DroppedZeros* next_;
  const DroppedZeros* end_;
  size_t nextAt_ = tga::kUnbounded;
  size_t lastAt_ = tga::kUnbounded;
};

// The first zeros dropped at or after `from`.
const DroppedZeros* FirstDropFrom(const std::vector<DroppedZeros>& dropped, size_t from);

// The zeros dropped from pixels [from, to), as runs.
size_t RunsDroppedIn(const std::vector<DroppedZeros>& dropped, size_t from, size_t to);

}  // namespace glyphbake
