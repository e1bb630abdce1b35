#include "preview_page.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <memory>

#include "fatal_error.h"
#include "png_encoding.h"
#include "sheet_files.h"
#include "sheet_reader.h"

namespace glyphbake {

namespace {

constexpr int64_t kTileSide = PreviewPage::kTileSide;
// Overviews are at most this large.
constexpr int64_t kOverviewWidth = 1024;
constexpr int64_t kOverviewHeight = 4096;
// A sheet is read in chunks of rows of about this many pixels: where the next
// is found while some are read and the tiles take the one before.
constexpr int64_t kChunkPixels = 1 << 19;
constexpr size_t kChunksInFlight = 4;

void PutBigEndian(std::string& to, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) to[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

// A code of deflate's fixed Huffman table, its bits in the order written.
struct Code {
  uint32_t bits = 0;
  int length = 0;
};

Code Reversed(uint32_t code, int length) {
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

const FixedCodes& Codes() {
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

  // The file, valid until the next Start.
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
    PutBigEndian(out_, idat_, static_cast<uint32_t>(out_.size() - idat_ - 8));
    const auto* chunk = reinterpret_cast<const Bytef*>(out_.data() + idat_ + 4);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk, static_cast<uInt>(out_.size() - idat_ - 4)));
    out_ += std::string(4, '\0');
    PutBigEndian(out_, out_.size() - 4, crc);
    out_ += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return out_;
  }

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
void AddToTile(RunPng& png, const RowSpans& rows, uint32_t x0, uint32_t x1, bool& ink) {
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

// The overview keeps the largest pixel of each scale x scale square.
class Overview {
 public:
  Overview(int64_t width, int64_t height, int64_t scale)
      : scale_(scale), width_((width + scale - 1) / scale), height_((height + scale - 1) / scale),
        pixels_(static_cast<size_t>(width_ * height_), 0) {}

  // Rows of spans from firstRow, the overview's columns [from, to) of them.
  void Add(const RowSpans& rows, int64_t firstRow, int64_t from, int64_t to) {
    const auto x0 = static_cast<uint32_t>(from * scale_), x1 = static_cast<uint32_t>(to * scale_);
    for (size_t r = 0; r < rows.Rows(); ++r) {
      uint8_t* row = &pixels_[static_cast<size_t>((firstRow + static_cast<int64_t>(r)) / scale_ * width_)];
      SpansIn(rows, r, x0, x1, [&](const RowSpan& span, uint32_t at, uint32_t n) {
        if (span.raw) {
          // Pixel by pixel within each square of the overview.
          const uint8_t* pixels = rows.Pixels(span) + (at - span.x);
          for (uint32_t i = 0; i < n;) {
            const int64_t x = (at + i) / scale_;
            const uint32_t end = std::min<uint32_t>(n, static_cast<uint32_t>((x + 1) * scale_ - at));
            uint8_t largest = row[x];
            for (; i < end; ++i) largest = std::max(largest, pixels[i]);
            row[x] = largest;
          }
        } else if (span.value != 0) {
          for (int64_t x = at / scale_; x <= (at + n - 1) / scale_; ++x) row[x] = std::max(row[x], span.value);
        }
      });
    }
  }
  int64_t Width() const { return width_; }
  bool Ink() const { return std::any_of(pixels_.begin(), pixels_.end(), [](uint8_t p) { return p != 0; }); }
  std::string Png() const {
    RunPng png(width_, height_);
    for (int64_t y = 0; y < height_; ++y) {
      png.Row();
      png.Raw(&pixels_[static_cast<size_t>(y * width_)], static_cast<size_t>(width_));
    }
    return png.Finish();
  }

 private:
  int64_t scale_, width_, height_;
  std::vector<uint8_t> pixels_;
};

// An image file of the page, written at once under its name: the page that
// loads it, index.html, is written last, after every image.
void WriteImage(const TargetDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Path() + "/" + name;
  if (dir.Fd() < 0) throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(dir.Error()));
  const int fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw FatalError("Failed to write " + Quoted(path) + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw FatalError("Failed to write " + Quoted(path) + ": " + std::strerror(errno));
}

// Rows of a sheet read as spans, a power of two of them, so that a tile's rows
// are whole chunks.
struct Chunk {
  int64_t row = 0;  // of pixels
  SpansToRead part;
  RowSpans spans;
};

int64_t ChunkRows(int64_t width) {
  int64_t rows = kTileSide;
  while (rows > 1 && rows * width > kChunkPixels) rows /= 2;
  return rows;
}

// Writes the overview and the tiles with ink of sheet i; returns how they are
// cut, as the page reads it.
std::string WriteSheetImages(const std::string& dir, const std::string& targetDir, const SheetWritten& sheet,
                             size_t i) {
  const int64_t width = sheet.width, height = sheet.height;
  const int64_t scale = std::max<int64_t>({1, (width + kOverviewWidth - 1) / kOverviewWidth,
                                           (height + kOverviewHeight - 1) / kOverviewHeight});
  const int64_t columns = (width + kTileSide - 1) / kTileSide, rows = (height + kTileSide - 1) / kTileSide;
  std::string written(static_cast<size_t>(columns * rows), '0');
  bool overview = false;
  if (width > 0 && height > 0) {
    const std::string path = targetDir + "/" + sheet.fileName;
    SheetReader reader(path);
    if (reader.Width() != width || reader.Height() != height)
      throw FatalError("Failed to read " + Quoted(path) + ": it changed during the run");
    Overview small(width, height, scale);
    // Each sheet's tiles in a directory of their own, so that files are created in several at once.
    const std::string tilesPath = dir + "/tiles/" + std::to_string(i);
    CreateDirectory(tilesPath);
    const TargetDir tiles(tilesPath);
    const int64_t chunkRows = ChunkRows(width);
    // The row of tiles being made: each column's PNG so far, and whether it has ink.
    struct alignas(64) Column {  // a line of cache of its own: each is changed at every byte
      RunPng png;
      bool ink = false;
    };
    std::vector<Column> made(static_cast<size_t>(columns));
    // The chunks in flight, each used again by the one kChunksInFlight later, which the pipeline starts only then.
    std::array<Chunk, kChunksInFlight> chunks;
    size_t taken = 0;
    int64_t next = 0;
    // Adds the chunk to column c of the row of tiles and to the overview's columns that start in it;
    // the tile is written after its last chunk, if it has ink.
    const auto addToColumn = [&](const Chunk& chunk, int64_t c) {
      const int64_t tileRow = chunk.row / kTileSide, tileHeight = std::min(kTileSide, height - tileRow * kTileSide);
      const int64_t x0 = c * kTileSide, x1 = std::min(width, x0 + kTileSide);
      small.Add(chunk.spans, chunk.row, (x0 + scale - 1) / scale, std::min(small.Width(), (x1 + scale - 1) / scale));
      Column& column = made[static_cast<size_t>(c)];
      if (chunk.row % kTileSide == 0) {
        column.png.Start(x1 - x0, tileHeight);
        column.ink = false;
      }
      AddToTile(column.png, chunk.spans, static_cast<uint32_t>(x0), static_cast<uint32_t>(x1), column.ink);
      if (chunk.row + chunkRows < std::min(height, (tileRow + 1) * kTileSide) || !column.ink) return;
      WriteImage(tiles, std::to_string(tileRow) + "-" + std::to_string(c) + ".png", column.png.Finish());
      written[static_cast<size_t>(tileRow * columns + c)] = '1';
    };
    // Chunks are found in order, read at the same time, and taken by the columns in order.
    tbb::parallel_pipeline(
        kChunksInFlight,
        tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& control) -> Chunk* {
                                         if (next >= height) {
                                           control.stop();
                                           return nullptr;
                                         }
                                         Chunk* chunk = &chunks[taken++ % kChunksInFlight];
                                         chunk->row = next;
                                         reader.Take(static_cast<size_t>(std::min(chunkRows, height - next)),
                                                     chunk->part, chunk->spans);
                                         next += chunkRows;
                                         return chunk;
                                       }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* chunk) {
                                               if (!reader.Png()) reader.Read(chunk->part, chunk->spans);
                                               return chunk;
                                             }) &
            tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&](Chunk* chunk) {
              // Isolated, so that the thread waiting for the columns does not take up another sheet's work.
              tbb::this_task_arena::isolate(
                  [&] { tbb::parallel_for(int64_t{0}, columns, [&](int64_t c) { addToColumn(*chunk, c); }); });
            }));
    overview = small.Ink();
    if (overview) {
      const TargetDir sheets(dir + "/sheets");
      WriteImage(sheets, std::to_string(i) + ".png", small.Png());
    }
  }
  return "{\"scale\":" + std::to_string(scale) + ",\"tile\":" + std::to_string(kTileSide) +
         ",\"columns\":" + std::to_string(columns) + ",\"overview\":" + (overview ? "true" : "false") +
         ",\"tiles\":\"" + written + "\"}";
}

}  // namespace

std::string ScriptSafe(const std::string& json) {
  std::string safe;
  safe.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      safe += "\\u003c";
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe += json[i];
    }
  }
  return safe;
}

PreviewPage::PreviewPage(const std::string& dir, const std::string& targetDir) : dir_(dir), targetDir_(targetDir) {
  CreateDirectory(dir_ + "/sheets");
  CreateDirectory(dir_ + "/tiles");
}

void PreviewPage::SheetWritten(const glyphbake::SheetWritten& sheet, size_t index) {
  std::string cut = WriteSheetImages(dir_, targetDir_, sheet, index);
  std::lock_guard lock(mutex_);
  if (cuts_.size() <= index) cuts_.resize(index + 1);
  cuts_[index] = std::move(cut);
}

void PreviewPage::Write(const BakeResult& result, const std::vector<std::string>& metricsDocument) {
  cuts_.resize(result.sheets.size());
  tbb::parallel_for(size_t{0}, result.sheets.size(), [&](size_t i) {
    if (cuts_[i].empty()) cuts_[i] = WriteSheetImages(dir_, targetDir_, result.sheets[i], i);
  });
  std::string cut = "[";
  for (size_t i = 0; i < cuts_.size(); ++i) cut += (i == 0 ? "" : ",") + cuts_[i];
  cut += "]";
  std::string document;
  for (const std::string& part : metricsDocument) document += part;
  if (!document.empty() && document.back() == '\n') document.pop_back();
  const TargetDir opened(dir_);
  WriteWholeFile(opened, dir_ + "/metrics.json", metricsDocument);
  WriteWholeFile(opened, dir_ + "/metrics.js", {"glyphbakePreview.load(", ScriptSafe(document), "," + cut + ");\n"});
  WriteWholeFile(opened, dir_ + "/index.html", {kPreviewHtml});
}

}  // namespace glyphbake
