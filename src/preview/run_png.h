#pragma once
// Run PNG: a PNG image written from rows of runs and raw pixels, as a written
// sheet is read back (RowSpans): runs become deflate matches of the byte
// before without being spelt out, with the zlib stream's Adler-32 and each
// chunk's CRC kept as they go. Uses png_encoding's header and zlib's CRC.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_encoding.h"
#include "sheet_reader.h"

namespace glyphbake::preview {

inline void PutBigEndian(std::string& to, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) to[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

// A code of deflate's fixed Huffman table, its bits in the order written.
struct Code {
  uint32_t bits = 0;
  int length = 0;
};

inline Code Reversed(uint32_t code, int length) {
  uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) reversed |= (code >> i & 1u) << (length - 1 - i);
  return {reversed, length};
}

struct FixedCodes {
  std::array<Code, 288> symbols;
  std::array<Code, 259> lengths;  // by match length 3 to 258: its symbol's code and extra bits, as one
  FixedCodes() {
    for (uint32_t s = 0; s < 288; ++s) {
      if (s < 144) symbols[s] = Reversed(0x30 + s, 8);
      else if (s < 256) symbols[s] = Reversed(0x190 + s - 144, 9);
      else if (s < 280) symbols[s] = Reversed(s - 256, 7);
      else symbols[s] = Reversed(0xC0 + s - 280, 8);
    }
    uint32_t symbol = 257, base = 3;
    for (int extra = 0; extra <= 5; ++extra)
      for (int k = 0; k < (extra == 0 ? 8 : 4); ++k, ++symbol) {
        for (uint32_t l = base; l < base + (1u << extra) && l <= 258; ++l) {
          const Code& code = symbols[symbol];
          lengths[l] = {code.bits | (l - base) << code.length, code.length + extra};
        }
        base += 1u << extra;
      }
    lengths[258] = symbols[285];
  }
};

inline const FixedCodes& Codes() {
  static const FixedCodes codes;
  return codes;
}

// A grey PNG written from runs of equal bytes: one fixed-Huffman deflate
// block in which a run is its first byte and matches at distance 1, so that
// the cost of a run does not grow with its length but by one code in 258.
class RunPng {
 public:
  RunPng() : codes_(Codes()) {}
  RunPng(int64_t width, int64_t height) : codes_(Codes()) { Start(width, height); }

  // Begins an image, in the memory of the one before.
  void Start(int64_t width, int64_t height) {
    const std::vector<uint8_t> header = PngHeader(static_cast<int32_t>(width), static_cast<int32_t>(height), false);
    // The pixel above is a row and its filter byte back, which deflate reaches up to 32768.
    above_.resize(static_cast<size_t>(width));
    row_.resize(static_cast<size_t>(width));
    rows_ = 0, x_ = 0;
    upward_ = width + 1 <= 32768 ? DistanceCode(static_cast<uint32_t>(width + 1)) : Code{};
    out_.assign(header.begin(), header.end());
    idat_ = out_.size();
    out_ += std::string(4, '\0') + "IDAT\x78\x01";
    bits_ = 0, bitCount_ = 0, value_ = 0, last_ = 0, pending_ = 0, unreduced_ = 0, written_ = false;
    adlerA_ = 1, adlerB_ = 0;
    drained_ = 0, crc_ = 0;
    Put(3, 3);  // the last block, fixed codes
  }

  // The filter byte (none) that begins a row.
  void Row() {
    if (rows_ > 0) std::swap(above_, row_);
    ++rows_;
    x_ = 0;
    Bytes(0, 1);
  }
  // The next n pixels of the row, all `value`.
  void Run(uint8_t value, size_t n) {
    std::memset(row_.data() + x_, value, n);
    x_ += n;
    Bytes(value, n);
  }
  // The next n pixels of the row; where at least kUpward of them are those
  // above them, as in the edges of upright strokes, they are one match.
  void Raw(const uint8_t* bytes, size_t n) {
    std::memcpy(row_.data() + x_, bytes, n);
    const uint8_t* above = rows_ > 1 && upward_.length > 0 ? above_.data() + x_ : nullptr;
    x_ += n;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t value = bytes[i];
      if (above != nullptr && i + kUpward <= n && value == above[i] && std::memcmp(bytes + i, above + i, kUpward) == 0) {
        size_t k = kUpward;
        while (i + k < n && bytes[i + k] == above[i + k]) ++k;
        if (pending_ > 0) Flush();
        Upward(bytes + i, k);
        i += k - 1;
        continue;
      }
      if (value == value_) {
        ++pending_;
        continue;
      }
      if (pending_ > 2)
        Flush();
      else
        Short();
      value_ = value;
      pending_ = 1;
    }
  }

  // The bytes of the file made so far and not yet dropped.
  const std::string& Made() const { return out_; }
  // Forgets the bytes made so far, once they are written out, so that only
  // what follows them is held; the file's IDAT length is then left to be
  // written at IdatAt() by whoever wrote them (see Finish).
  void Drop() {
    const size_t from = std::max(drained_, idat_ + 4) - drained_;
    if (from < out_.size())
      crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(out_.data() + from), static_cast<uInt>(out_.size() - from)));
    drained_ += out_.size();
    out_.clear();
  }

  // The rest of the file, valid until the next Start; if bytes were dropped
  // before the IDAT length, the length is IdatLength() at IdatAt().
  const std::string& Finish() {
    if (pending_ > 0) Flush();
    Put(codes_.symbols[256].bits, codes_.symbols[256].length);
    for (; bitCount_ > 0; bitCount_ -= std::min(bitCount_, 8)) {
      out_ += static_cast<char>(bits_);
      bits_ >>= 8;
    }
    adlerA_ %= kAdler;
    adlerB_ %= kAdler;
    const size_t at = out_.size();
    out_ += std::string(4, '\0');
    PutBigEndian(out_, at, static_cast<uint32_t>(adlerB_ << 16 | adlerA_));
    idatLength_ = static_cast<uint32_t>(drained_ + out_.size() - idat_ - 8);
    if (drained_ <= idat_) PutBigEndian(out_, idat_ - drained_, idatLength_);
    const size_t from = std::max(drained_, idat_ + 4) - drained_;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(out_.data() + from), static_cast<uInt>(out_.size() - from)));
    out_ += std::string(4, '\0');
    PutBigEndian(out_, out_.size() - 4, crc);
    out_ += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return out_;
  }
  bool Dropped() const { return drained_ > 0; }
  size_t IdatAt() const { return idat_; }
  uint32_t IdatLength() const { return idatLength_; }

 private:
  static constexpr uint64_t kAdler = 65521;

  void Put(uint32_t bits, int length) {
    bits_ |= uint64_t{bits} << bitCount_;
    bitCount_ += length;
    if (bitCount_ >= 32) {
      const char bytes[4] = {static_cast<char>(bits_), static_cast<char>(bits_ >> 8), static_cast<char>(bits_ >> 16),
                             static_cast<char>(bits_ >> 24)};
      out_.append(bytes, 4);
      bits_ >>= 32;
      bitCount_ -= 32;
    }
  }
  void Literal(uint8_t value) { Put(codes_.symbols[value].bits, codes_.symbols[value].length); }

  // Stream bytes: n of `value`.
  void Bytes(uint8_t value, uint64_t n) {
    if (value != value_ && pending_ > 0) Flush();
    value_ = value;
    pending_ += n;
  }

  // The fixed code and extra bits of a match distance, as one.
  static Code DistanceCode(uint32_t distance) {
    uint32_t base = 1;
    for (uint32_t code = 0; code < 30; ++code) {
      const int extra = code < 4 ? 0 : static_cast<int>(code / 2 - 1);
      if (distance < base + (1u << extra)) {
        const Code bits = Reversed(code, 5);
        return {bits.bits | (distance - base) << 5, 5 + extra};
      }
      base += 1u << extra;
    }
    return {};
  }

  // n bytes that are those a row back, as matches at that distance.
  void Upward(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      adlerA_ += bytes[i];
      adlerB_ += adlerA_;
    }
    Reduce();
    size_t left = n;
    for (; left >= 3; left -= std::min<size_t>(left, 258)) {
      const Code& length = codes_.lengths[std::min<size_t>(left, 258)];
      Put(length.bits, length.length);
      Put(upward_.bits, upward_.length);
    }
    for (size_t i = n - left; i < n; ++i) Literal(bytes[i]);
    value_ = last_ = bytes[n - 1];
    written_ = true;
    pending_ = 0;
  }

  // A run of at most two, the most of antialiased edges, as literals: the
  // Adler sums are reduced once in a while, well before they could overflow.
  void Short() {
    for (uint64_t k = 0; k < pending_; ++k) {
      adlerA_ += value_;
      adlerB_ += adlerA_;
      Literal(value_);
    }
    if ((unreduced_ += pending_) >= 4096) Reduce();
    if (pending_ > 0) {
      last_ = value_;
      written_ = true;
    }
    pending_ = 0;
  }

  void Flush() {
    if (pending_ <= 2) {
      Short();
      return;
    }
    uint64_t n = pending_;
    pending_ = 0;
    Reduce();
    const uint64_t m = n % kAdler;
    adlerB_ = (adlerB_ + m * adlerA_ + value_ * (m * (m + 1) / 2 % kAdler)) % kAdler;
    adlerA_ = (adlerA_ + value_ * m) % kAdler;
    if (!written_ || last_ != value_) {
      Literal(value_);
      --n;
    }
    written_ = true;
    last_ = value_;
    for (; n >= 3; n -= std::min<uint64_t>(n, 258)) {
      const Code& length = codes_.lengths[std::min<uint64_t>(n, 258)];
      Put(length.bits, length.length + 5);  // distance 1: code 0, five bits
    }
    for (; n > 0; --n) Literal(value_);
  }
  void Reduce() {
    adlerA_ %= kAdler;
    adlerB_ %= kAdler;
    unreduced_ = 0;
  }

  static constexpr size_t kUpward = 4;

  const FixedCodes& codes_;
  std::string out_;
  std::vector<uint8_t> above_, row_;  // the pixels of the row above and of this one
  size_t rows_ = 0, x_ = 0;
  Code upward_;
  size_t idat_ = 0;
  uint64_t bits_ = 0;
  int bitCount_ = 0;
  uint8_t value_ = 0, last_ = 0;
  uint64_t pending_ = 0, unreduced_ = 0;
  bool written_ = false;
  uint64_t adlerA_ = 1, adlerB_ = 0;
  size_t drained_ = 0;  // bytes of the file dropped
  uint32_t crc_ = 0, idatLength_ = 0;
};

// The spans of row r that reach into columns [x0, x1), clipped to them, to `use`.
template <typename Use>
void SpansIn(const RowSpans& rows, size_t r, uint32_t x0, uint32_t x1, Use&& use) {
  const RowSpan* begin = rows.spans.data() + rows.starts[r];
  const RowSpan* end = rows.spans.data() + rows.starts[r + 1];
  const RowSpan* span = std::upper_bound(begin, end, x0, [](uint32_t x, const RowSpan& s) { return x < s.x; });
  if (span != begin) --span;
  for (; span != end && span->x < x1; ++span) {
    const uint32_t from = std::max(span->x, x0), to = std::min(span->x + span->n, x1);
    if (from < to) use(*span, from, to - from);
  }
}

// Adds rows of spans, columns [x0, x1) of each, to a tile.
inline void AddToTile(RunPng& png, const RowSpans& rows, uint32_t x0, uint32_t x1, bool& ink) {
  for (size_t r = 0; r < rows.Rows(); ++r) {
    png.Row();
    SpansIn(rows, r, x0, x1, [&](const RowSpan& span, uint32_t from, uint32_t n) {
      if (span.raw) {
        png.Raw(rows.Pixels(span) + (from - span.x), n);
        ink = true;
      } else {
        png.Run(span.value, n);
        ink = ink || span.value != 0;
      }
    });
  }
}


}  // namespace glyphbake::preview
