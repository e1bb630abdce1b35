#include "tga_cell_rows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "pixel_compare.h"
#include "tga_cuts.h"
#include "tga_packets.h"

namespace glyphbake {

using tga::kMaxPacket;

namespace {

// The number of pixels before `end` that are 0, counted back from it.
size_t TrailingZeros(const uint8_t* px, size_t end) {
  size_t n = end;
  for (; n >= 8; n -= 8) {
    uint64_t word;
    std::memcpy(&word, px + n - 8, 8);
    if (word != 0) break;
  }
  while (n > 0 && px[n - 1] == 0) --n;
  return end - n;
}

}  // namespace

void CellRows::Encode(const CellPixels& pixels) {
  rows_.clear();
  bytes_.clear();
  index_.assign(static_cast<size_t>(pixels.height), -1);
  const size_t width = static_cast<size_t>(pixels.width);
  const uint8_t* above = nullptr;
  for (int32_t r = 0; r < pixels.height; ++r) {
    const uint8_t* px = pixels.pixels + r * pixels.pitch;
    // A row like the one above shares its Row, as the rows of a pixel-art
    // glyph and of straight stems do.
    if (above != nullptr && std::memcmp(px, above, width) == 0) {
      index_[static_cast<size_t>(r)] = index_[static_cast<size_t>(r) - 1];
      continue;
    }
    above = px;
    const size_t lead = pixels::RunLength(px, 0, width);
    if (lead == width) continue;
    const size_t length = width - lead - TrailingZeros(px, width);
    Row row;
    row.lead = static_cast<uint32_t>(lead);
    row.length = static_cast<uint32_t>(length);
    EncodeCore(px + lead, static_cast<uint32_t>(length), row);
    index_[static_cast<size_t>(r)] = static_cast<int32_t>(rows_.size());
    rows_.push_back(row);
  }
}

// The core's head, packets and tail, into bytes_.
void CellRows::EncodeCore(const uint8_t* core, uint32_t length, Row& row) {
  auto keep = [this](const uint8_t* px, size_t n, uint32_t& at, uint32_t& kept) {
    at = static_cast<uint32_t>(bytes_.size());
    kept = static_cast<uint32_t>(n);
    std::memcpy(bytes_.Reserve(n), px, n);
    bytes_.Commit(n);
  };
  size_t first = length, last = length;
  thread_local tga::PairBits bits;
  if (length >= 4) {
    bits.Compute(core, length);
    const tga::PairView view = bits.View();
    // A cut needs the pixel before it and two after it, all in the core.
    const size_t found = view.FirstCut(1, length - 2);
    if (found < length - 2) {
      first = found;
      last = view.LastCut(first, length - 2);
    }
  }
  if (first >= last) return keep(core, length, row.head, row.headLength);
  keep(core, first, row.head, row.headLength);
  row.hasCut = true;
  std::memcpy(row.atCut, core + first, 3);
  row.packets = static_cast<uint32_t>(bytes_.size());
  if (tga::EncodeBetweenCuts(core, first, last, length, 0, 0, bits.View(), Drops(nullptr, nullptr), bytes_) != last)
    throw std::logic_error("cell row packets do not end at the cut");
  row.packetsLength = static_cast<uint32_t>(bytes_.size()) - row.packets;
  row.packetPixels = static_cast<uint32_t>(last - first);
  keep(core + last, length - last, row.tail, row.tailLength);
}

namespace {

constexpr uint8_t kZeros[3] = {0, 0, 0};

// Joins the zeros and cell-row cores of a strip, in order, into its
// EncodedStrip. Before the strip's first cut its pixels are kept as its head;
// from there on they are encoded, the cores' packets copied, and the pixels
// since the last packet's end kept (pending) until the next cut ends them. Zeros
// are counted, not handed over: three or more after a pixel that is not 0
// begin a cut, and their packets are runs written from the count.
class Joiner {
 public:
  explicit Joiner(EncodedStrip& strip) : strip_(strip) {
    strip_.head.sameCount = 0;
    strip_.head.sameValue = 0;
    strip_.head.bytes.clear();
    strip_.tail.sameCount = 0;
    strip_.tail.sameValue = 0;
    strip_.tail.bytes.clear();
    strip_.packets.clear();
    strip_.packetPixels = 0;
    strip_.hasCut = false;
    strip_.endsAtNextCut = false;
    pending_.clear();
  }

  void Zeros(size_t n) { zeros_ += n; }

  void Core(const CellRows::Row& row, const uint8_t* bytes) {
    TakeZeros(true);
    const uint8_t* head = bytes + row.head;
    if (!encoding_) {
      strip_.head.bytes.insert(strip_.head.bytes.end(), head, head + row.headLength);
      if (!row.hasCut) return Ended(head[row.headLength - 1]);
      encoding_ = true;
      strip_.hasCut = true;
      std::memcpy(strip_.atCut, row.atCut, 3);
    } else {
      pending_.insert(pending_.end(), head, head + row.headLength);
      if (!row.hasCut) {
        Ended(head[row.headLength - 1]);
        return KeepPendingShort();
      }
      EncodePending(row.atCut);
    }
    std::memcpy(strip_.packets.Reserve(row.packetsLength), bytes + row.packets, row.packetsLength);
    strip_.packets.Commit(row.packetsLength);
    covered_ += row.packetPixels;
    const uint8_t* tail = bytes + row.tail;
    pending_.assign(tail, tail + row.tailLength);
    Ended(tail[row.tailLength - 1]);
  }

  // The state at the start of a pixel row, and whether the row before began in
  // the same one: then, its pixels being the same, its packets are too.
  bool SameAsRowBefore() const {
    return encoding_ && rowMarked_ && zeros_ == mark_.zeros && last_ == mark_.last && pending_ == mark_.pending;
  }
  void MarkRow() {
    rowMarked_ = encoding_;
    if (!encoding_) return;
    mark_.zeros = zeros_;
    mark_.last = last_;
    mark_.pending = pending_;
    mark_.byte = strip_.packets.size();
    mark_.covered = covered_;
  }
  // Writes the packets of the row before again, for this row, whose pixels are its.
  void RepeatRow() {
    const size_t size = strip_.packets.size() - mark_.byte, covered = covered_ - mark_.covered;
    uint8_t* copy = strip_.packets.Reserve(size);
    std::memcpy(copy, strip_.packets.data() + mark_.byte, size);
    mark_.byte = strip_.packets.size();
    mark_.covered = covered_;
    strip_.packets.Commit(size);
    covered_ += covered;
  }

  void Finish() {
    TakeZeros(false);
    if (!encoding_) return;
    strip_.tail.sameCount = tailZeros_;
    strip_.tail.bytes.assign(pending_.begin(), pending_.end());
    strip_.packetPixels = covered_;
  }

 private:
  void Ended(uint8_t pixel) {
    last_ = pixel;
    seen_ = true;
  }

  // The zeros counted so far, before a core or at the strip's end.
  void TakeZeros(bool coreFollows) {
    const size_t zeros = std::exchange(zeros_, 0);
    if (zeros == 0) return;
    const bool cut = zeros >= 3 && seen_ && last_ != 0;
    Ended(0);
    if (!encoding_) {
      if (!cut) {
        if (strip_.head.bytes.empty())
          strip_.head.sameCount += zeros;
        else
          strip_.head.bytes.insert(strip_.head.bytes.end(), zeros, 0);
        return;
      }
      encoding_ = true;
      strip_.hasCut = true;
      std::memcpy(strip_.atCut, kZeros, 3);
    } else if (cut) {
      EncodePending(kZeros);
    } else {
      pending_.insert(pending_.end(), zeros, 0);
      return KeepPendingShort();
    }
    // At a packet's start: runs of 128, and the rest as the next pixel decides.
    WriteZeroRuns(zeros / kMaxPacket);
    const size_t rest = zeros % kMaxPacket;
    if (!coreFollows) {
      // What follows the strip is not known here: the rest is its tail.
      covered_ += zeros - rest;
      tailZeros_ = rest;
    } else if (rest >= 2) {
      uint8_t* w = strip_.packets.Reserve(2);
      w[0] = static_cast<uint8_t>(127 + rest);
      w[1] = 0;
      strip_.packets.Commit(2);
      covered_ += zeros;
    } else {
      // A last zero begins a raw packet with the core's first pixel.
      covered_ += zeros - rest;
      pending_.assign(rest, 0);
    }
  }

  void WriteZeroRuns(size_t runs) {
    uint8_t* w = strip_.packets.Reserve(2 * runs);
    for (size_t k = 0; k < runs; ++k, w += 2) {
      w[0] = 0xFF;
      w[1] = 0;
    }
    strip_.packets.Commit(2 * runs);
  }

  // The pending pixels, up to a cut whose first three pixels are `cut`.
  void EncodePending(const uint8_t* cut) {
    const size_t n = pending_.size();
    pending_.insert(pending_.end(), cut, cut + 3);
    if (tga::EncodePackets(pending_.data(), 0, n, n + 3, false, strip_.packets) != n)
      throw std::logic_error("joined packets do not end at the cut");
    covered_ += n;
    pending_.clear();
  }

  // Pending pixels without a cut among them are encoded as far as they decide
  // their packets, so that they stay few.
  void KeepPendingShort() {
    constexpr size_t kLookahead = 130, kMostPending = 4096;
    if (pending_.size() < kMostPending) return;
    const size_t p = tga::EncodePackets(pending_.data(), 0, pending_.size() - kLookahead + 1, pending_.size(), false,
                                        strip_.packets);
    covered_ += p;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(p));
  }

  EncodedStrip& strip_;
  bool encoding_ = false;  // past the strip's first cut
  bool seen_ = false;      // a pixel was handed over
  uint8_t last_ = 0;       // the last pixel handed over
  size_t zeros_ = 0;       // zeros counted, not yet taken
  size_t covered_ = 0;     // pixels that the packets cover
  size_t tailZeros_ = 0;
  thread_local static std::vector<uint8_t> pending_;
  bool rowMarked_ = false;
  struct Mark {
    size_t zeros = 0;
    uint8_t last = 0;
    std::vector<uint8_t> pending;
    size_t byte = 0, covered = 0;
  };
  thread_local static Mark mark_;
};

thread_local std::vector<uint8_t> Joiner::pending_;
thread_local Joiner::Mark Joiner::mark_;

}  // namespace

void JoinCellRows(const EncodedRowOfCells& cells, size_t rows, EncodedStrip& strip) {
  Joiner joiner(strip);
  const size_t cellWidth = static_cast<size_t>(cells.cellWidth);
  // The rows of the cells in this pixel row and the one before, to tell
  // whether the two are the same.
  thread_local std::vector<const CellRows::Row*> now, before;
  now.assign(cells.count, nullptr);
  before.assign(cells.count, nullptr);
  for (size_t y = 0; y < rows; ++y) {
    const int32_t row = cells.firstRow + static_cast<int32_t>(y);
    for (size_t c = 0; c < cells.count; ++c) {
      const EncodedRowOfCells::At& at = cells.cells[c];
      const auto* encoded = static_cast<const CellRows*>(at.cell);
      now[c] = encoded != nullptr && row >= at.y && row - at.y < encoded->Height() ? encoded->RowAt(row - at.y)
                                                                                    : nullptr;
    }
    if (y > 0 && now == before && joiner.SameAsRowBefore()) {
      joiner.RepeatRow();
      continue;
    }
    joiner.MarkRow();
    for (size_t c = 0; c < cells.count; ++c) {
      const CellRows::Row* cellRow = now[c];
      if (cellRow == nullptr) {
        joiner.Zeros(cellWidth);
        continue;
      }
      const size_t leading = static_cast<size_t>(cells.cells[c].x) + cellRow->lead;
      joiner.Zeros(leading);
      joiner.Core(*cellRow, static_cast<const CellRows*>(cells.cells[c].cell)->Bytes());
      joiner.Zeros(cellWidth - leading - cellRow->length);
    }
    std::swap(now, before);
  }
  joiner.Finish();
}

}  // namespace glyphbake
