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

constexpr uint8_t kZeros[3] = {0, 0, 0};
// Parts of a cell's bytes are copied 16 bytes at a time where they are short.
constexpr size_t kCopySlack = 16;
// Stretches of pixels up to this long are encoded pixel by pixel.
constexpr size_t kShortStretch = 32;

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

// Appends n bytes, which may be followed by kCopySlack readable ones.
inline void Append(PacketBuffer& out, const uint8_t* bytes, size_t n) {
  uint8_t* w = out.Reserve(n + kCopySlack);
  if (n <= kCopySlack)
    std::memcpy(w, bytes, kCopySlack);
  else
    std::memcpy(w, bytes, n);
  out.Commit(n);
}

}  // namespace

void CellRows::Encode(const CellPixels& pixels) {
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
    // Room for the Row, then its parts, whose places are made its own.
    const size_t at = (bytes_.size() + alignof(Row) - 1) / alignof(Row) * alignof(Row);
    bytes_.Reserve(at + sizeof(Row) - bytes_.size());
    bytes_.Commit(at + sizeof(Row) - bytes_.size());
    Row row;
    row.lead = static_cast<uint32_t>(lead);
    row.length = static_cast<uint32_t>(length);
    row.last = px[lead + length - 1];
    // Parts that a row lacks are empty, right after it.
    row.head = row.opening = row.packets = row.tail = row.closing = static_cast<uint32_t>(sizeof(Row));
    rowAt_ = at;
    EncodeCore(px + lead, static_cast<uint32_t>(length), width - lead - length >= 3, row);
    std::memcpy(bytes_.data() + at, &row, sizeof row);
    index_[static_cast<size_t>(r)] = static_cast<int64_t>(at);
  }
  std::memset(bytes_.Reserve(kCopySlack), 0, kCopySlack);  // room that the copies may read
}

void CellRows::Keep(const uint8_t* px, size_t n, uint32_t& at, uint32_t& length) {
  at = static_cast<uint32_t>(bytes_.size() - rowAt_);
  length = static_cast<uint32_t>(n);
  std::memcpy(bytes_.Reserve(n), px, n);
  bytes_.Commit(n);
}

// The core's parts, into bytes_. The core is encoded as followed by three
// zeros, which makes its end a cut: its tail's packets are then found with the
// rest, from the same bits. Where the row has those zeros after the core, it
// is read where it is; else from a copy.
void CellRows::EncodeCore(const uint8_t* core, uint32_t length, bool zerosFollow, Row& row) {
  thread_local std::vector<uint8_t> copy;
  thread_local tga::PairBits bits;
  const uint8_t* padded = core;
  if (!zerosFollow) {
    copy.resize(length + 3);
    std::memcpy(copy.data(), core, length);
    std::memset(copy.data() + length, 0, 3);
    padded = copy.data();
  }
  const size_t n = length + 3;
  bits.Compute(padded, n);
  const tga::PairView view = bits.View();
  // A cut needs the pixel before it and two after it, all in the core.
  size_t first = length, last = length;
  if (length >= 4) {
    const size_t found = view.FirstCut(1, length - 2);
    if (found < length - 2) {
      first = found;
      last = view.LastCut(first, length - 2);
    }
  }
  // Packets from p, where one starts, to the cut `to`: the few pixels around
  // the cuts one by one, those between them a word at a time.
  auto encode = [&](size_t p, size_t to, uint32_t& at, uint32_t& bytes) {
    const size_t start = bytes_.size();
    at = static_cast<uint32_t>(start - rowAt_);
    const size_t end = to - p <= kShortStretch
                           ? tga::EncodePackets(padded, p, to, n, false, bytes_)
                           : tga::EncodeBetweenCuts(padded, p, to, n, 0, 0, view, Drops(nullptr, nullptr), bytes_);
    if (end != to) throw std::logic_error("cell row packets do not end at the cut");
    bytes = static_cast<uint32_t>(bytes_.size() - start);
  };
  if (first < length) {
    Keep(core, first, row.head, row.headLength);
    row.hasCut = true;
    std::memcpy(row.atCut, core + first, 3);
    encode(0, first, row.opening, row.openingLength);
    encode(first, last, row.packets, row.packetsLength);
    row.openingLength += row.packetsLength;
    row.packetPixels = static_cast<uint32_t>(last - first);
  } else {
    last = 0;  // all tail
  }
  Keep(core + last, length - last, row.tail, row.tailLength);
  encode(last, length, row.closing, row.closingLength);
}

namespace {

// Joins the zeros and cell-row cores of a strip, in order, into its
// EncodedStrip. Before the strip's first cut its pixels are kept as its head;
// from there on they are encoded. Zeros are counted, not handed over: three or
// more after a pixel that is not 0 begin a cut, and their packets are runs
// written from the count. A core that begins where a packet does is opened
// with its packets up to its last cut, and left open: its tail's packets close
// it once three zeros or more are seen to follow. Elsewhere the pixels since
// the last packet's end are kept (pending) until a cut ends them.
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

  void Core(const CellRows::Row& row) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&row);
    if (zeros_ == 0) Unclosed();
    TakeZeros(true);
    if (!encoding_) {
      KeepInHead(bytes + row.head, row.headLength);
      if (!row.hasCut) {
        KeepInHead(bytes + row.tail, row.tailLength);
        return Ended(row);
      }
      encoding_ = true;
      strip_.hasCut = true;
      std::memcpy(strip_.atCut, row.atCut, 3);
      Append(strip_.packets, bytes + row.packets, row.packetsLength);
    } else if (pending_.empty()) {
      Append(strip_.packets, bytes + row.opening, row.openingLength);
      covered_ += row.headLength;
    } else {
      pending_.insert(pending_.end(), bytes + row.head, bytes + row.head + row.headLength);
      if (!row.hasCut) {
        pending_.insert(pending_.end(), bytes + row.tail, bytes + row.tail + row.tailLength);
        Ended(row);
        return KeepPendingShort();
      }
      EncodePending(row.atCut);
      Append(strip_.packets, bytes + row.packets, row.packetsLength);
    }
    covered_ += row.packetPixels;
    open_ = &row;
    Ended(row);
  }

  // Whether this pixel row begins in the state that the row before began in:
  // then, its pixels being the same, so are its packets and the state after it.
  bool SameAsRowBefore() const {
    return encoding_ && rowMarked_ && zeros_ == mark_.zeros && last_ == mark_.last && open_ == mark_.open &&
           pending_ == mark_.pending;
  }
  void MarkRow() {
    rowMarked_ = encoding_;
    if (!encoding_) return;
    mark_.zeros = zeros_;
    mark_.last = last_;
    mark_.open = open_;
    mark_.pending.assign(pending_.begin(), pending_.end());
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
    if (zeros_ == 0) Unclosed();
    TakeZeros(false);
    if (!encoding_) return;
    strip_.tail.sameCount = tailZeros_;
    strip_.tail.bytes.assign(pending_.begin(), pending_.end());
    strip_.packetPixels = covered_;
  }

 private:
  void Ended(const CellRows::Row& row) {
    last_ = row.last;
    seen_ = true;
  }

  void KeepInHead(const uint8_t* px, size_t n) { strip_.head.bytes.insert(strip_.head.bytes.end(), px, px + n); }

  // The open core is not followed by three zeros: its tail is pending.
  void Unclosed() {
    if (open_ == nullptr) return;
    const uint8_t* tail = CellRows::Part(*open_, open_->tail);
    pending_.assign(tail, tail + open_->tailLength);
    open_ = nullptr;
  }

  // The zeros counted so far, before a core or at the strip's end.
  void TakeZeros(bool coreFollows) {
    const size_t zeros = std::exchange(zeros_, 0);
    if (zeros == 0) return;
    const bool cut = zeros >= 3 && seen_ && last_ != 0;
    last_ = 0;
    seen_ = true;
    if (!cut) Unclosed();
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
    } else if (!cut) {
      pending_.insert(pending_.end(), zeros, 0);
      return KeepPendingShort();
    } else if (open_ != nullptr) {
      Append(strip_.packets, CellRows::Part(*open_, open_->closing), open_->closingLength);
      covered_ += open_->tailLength;
      open_ = nullptr;
    } else {
      EncodePending(kZeros);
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
  const CellRows::Row* open_ = nullptr;  // the core left open, pending nothing else
  bool rowMarked_ = false;
  struct Mark {
    size_t zeros = 0;
    uint8_t last = 0;
    const CellRows::Row* open = nullptr;
    std::vector<uint8_t> pending;
    size_t byte = 0, covered = 0;
  };
  // Kept from strip to strip, for their room.
  thread_local static std::vector<uint8_t> pending_;
  thread_local static Mark mark_;
};

thread_local std::vector<uint8_t> Joiner::pending_;
thread_local Joiner::Mark Joiner::mark_;

}  // namespace

void JoinCellRows(const EncodedRowOfCells& cells, size_t rows, EncodedStrip& strip) {
  Joiner joiner(strip);
  const size_t cellWidth = static_cast<size_t>(cells.cellWidth);
  // The rows of the cells in the pixel row before, this one and the next, to
  // tell whether one is the same as the one before, and to have the next
  // fetched while this one is joined.
  thread_local std::vector<const CellRows::Row*> before, now, next;
  auto rowsAt = [&cells](size_t y, std::vector<const CellRows::Row*>& at) {
    const int32_t row = cells.firstRow + static_cast<int32_t>(y);
    at.resize(cells.count);
    for (size_t c = 0; c < cells.count; ++c) {
      const EncodedRowOfCells::At& cell = cells.cells[c];
      const auto* encoded = static_cast<const CellRows*>(cell.cell);
      at[c] = encoded != nullptr && row >= cell.y && row - cell.y < encoded->Height() ? encoded->RowAt(row - cell.y)
                                                                                     : nullptr;
      if (at[c] != nullptr) {
        __builtin_prefetch(at[c]);
        __builtin_prefetch(reinterpret_cast<const char*>(at[c]) + 64);
      }
    }
  };
  if (rows > 0) rowsAt(0, now);
  for (size_t y = 0; y < rows; ++y) {
    if (y + 1 < rows) rowsAt(y + 1, next);
    if (y > 0 && now == before && joiner.SameAsRowBefore()) {
      joiner.RepeatRow();
    } else {
      joiner.MarkRow();
      for (size_t c = 0; c < cells.count; ++c) {
        const CellRows::Row* cellRow = now[c];
        if (cellRow == nullptr) {
          joiner.Zeros(cellWidth);
          continue;
        }
        const size_t leading = static_cast<size_t>(cells.cells[c].x) + cellRow->lead;
        joiner.Zeros(leading);
        joiner.Core(*cellRow);
        joiner.Zeros(cellWidth - leading - cellRow->length);
      }
    }
    std::swap(before, now);
    std::swap(now, next);
  }
  joiner.Finish();
}

}  // namespace glyphbake
