// The TGA encoder on arbitrary sheets, whole and in pieces: the pieces give the
// bytes of the whole, the packets follow the rule, and they decode to the pixels.
// The same input then lays out a sheet of cells, whose strips joined from the
// cells' encoded rows give the bytes of encoding the sheet whole.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tga_cell_rows.h"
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

// The pixels encoded at once, which must decode to them.
std::vector<uint8_t> EncodeWhole(const std::vector<uint8_t>& pixels) {
  VectorSink whole;
  TgaEncoder encoder(whole, static_cast<int64_t>(pixels.size()));
  encoder.Feed(pixels.data(), pixels.size());
  encoder.Finish();
  if (Decode(whole.bytes, pixels.size()) != pixels) abort();
  return whole.bytes;
}

// Lengths of zeros and runs that packets and cuts turn on: a cut needs three
// equal pixels, a packet holds 128.
constexpr size_t kEdgeLengths[] = {1, 2, 3, 4, 127, 128, 129, 130, 5, 126, 256, 257};
constexpr size_t kGaps[] = {0, 1, 2, 3, 127, 128, 129, 130};

// A length of at most `room` pixels from a segment's code: 0 is the rest of the
// row, then the lengths above, then any.
size_t SegmentLength(Input& in, unsigned code, size_t room) {
  size_t length;
  if (code == 0)
    length = room;
  else if (code <= std::size(kEdgeLengths))
    length = kEdgeLengths[code - 1];
  else if (code < 24)
    length = 1 + in.Take(1);
  else
    length = 1 + in.Take(2) % 4096;
  return std::min(length, room);
}

// The next pixel of a stretch that never holds three equal pixels in a row,
// counting the row's pixels before it.
uint8_t NoTriple(const uint8_t* row, size_t x, uint8_t value) {
  if (x >= 2 && row[x - 1] == value && row[x - 2] == value) value = static_cast<uint8_t>(value + 1);
  return value;
}

// Fills a box of w x h pixels row by row: a row is the one above, or a series
// of segments (zeros, runs, bytes of the input, stretches without three equal
// pixels, pairs, short patterns, parts of the row above). An input that has run
// out gives rows like the one above, or of zeros.
void FillBox(Input& in, size_t w, size_t h, std::vector<uint8_t>& box) {
  box.assign(w * h, 0);
  if (w == 0) return;
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = box.data() + y * w;
    const uint8_t* above = y > 0 ? row - w : nullptr;
    if (in.Take(1) % 4 == 0) {
      if (above != nullptr) std::memcpy(row, above, w);
      continue;
    }
    for (size_t x = 0; x < w;) {
      const uint32_t segment = in.Take(1);
      if (segment == 0) break;  // the rest of the row is 0
      const size_t n = SegmentLength(in, segment >> 3, w - x);
      switch (segment & 7) {
        case 0:
          break;  // zeros
        case 1:
          std::memset(row + x, static_cast<int>(in.Take(1)), n);
          break;
        case 2:
          for (size_t i = 0; i < n; ++i) row[x + i] = static_cast<uint8_t>(in.Take(1));
          break;
        case 3: {  // levels that follow one another without three equal
          uint32_t state = 1 + in.Take(1), levels = 2 + state % 5;
          const uint32_t base = in.Take(1), step = 1 + in.Take(1);
          for (size_t i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            row[x + i] = NoTriple(row, x + i, static_cast<uint8_t>(base + (state >> 16) % levels * step));
          }
          break;
        }
        case 4: {  // two values in turn
          const uint8_t a = static_cast<uint8_t>(in.Take(1)), b = static_cast<uint8_t>(in.Take(1));
          for (size_t i = 0; i < n; ++i) row[x + i] = NoTriple(row, x + i, i % 2 == 0 ? a : b);
          break;
        }
        case 5: {  // each value twice
          const uint8_t start = static_cast<uint8_t>(in.Take(1)), step = static_cast<uint8_t>(1 + in.Take(1) % 255);
          for (size_t i = 0; i < n; ++i) row[x + i] = static_cast<uint8_t>(start + i / 2 * step);
          break;
        }
        case 6: {  // a short pattern of the input's bytes, repeated
          uint8_t pattern[8];
          const size_t period = 1 + in.Take(1) % 8;
          for (size_t i = 0; i < period; ++i) pattern[i] = static_cast<uint8_t>(in.Take(1));
          for (size_t i = 0; i < n; ++i) row[x + i] = pattern[i % period];
          break;
        }
        case 7:
          if (above != nullptr) std::memcpy(row + x, above + x, n);
          break;
      }
      x += n;
    }
  }
}

// Places a box of `side` pixels or fewer along one side of a cell, by `mode`:
// the whole side, from its start, up to its end, or anywhere.
void PlaceBox(Input& in, unsigned mode, size_t side, size_t& at, size_t& length) {
  switch (mode) {
    case 0:
      at = 0, length = side;
      break;
    case 1:
      at = 0, length = in.Take(2) % (side + 1);
      break;
    case 2:
      length = in.Take(2) % (side + 1), at = side - length;
      break;
    default:
      at = in.Take(2) % (side + 1), length = in.Take(2) % (side - at + 1);
      break;
  }
}

// A sheet of cells, each empty, the placeholder (one shared encoding of a
// pattern as large as a cell) or a glyph's box of pixels somewhere in its cell,
// encoded whole and by strips joined from the cells' rows.
void CheckCellRows(Input in) {
  const size_t columns = 1 + in.Take(1) % 16, cellWidth = 1 + in.Take(2) % 1024;
  size_t cellHeight = 1 + in.Take(1) % 48;
  const size_t cellRows = 1 + in.Take(1) % 4, stripRows = 1 + in.Take(1) % 64;
  const bool zeroStrips = in.Take(1) & 1;  // strips of nothing but 0 encoded without their pixels
  const size_t width = columns * cellWidth;
  constexpr size_t kMostPixels = size_t{1} << 19;
  cellHeight = std::max<size_t>(1, std::min(cellHeight, kMostPixels / (width * cellRows)));
  const size_t n = width * cellHeight * cellRows;

  std::vector<uint8_t> placeholder;
  FillBox(in, cellWidth, cellHeight, placeholder);
  CellRows encodedPlaceholder;
  encodedPlaceholder.Encode({placeholder.data(), static_cast<ptrdiff_t>(cellWidth), static_cast<int32_t>(cellWidth),
                             static_cast<int32_t>(cellHeight)});

  struct Cell {
    unsigned kind = 0;  // 0 empty, 1 placeholder, 2 glyph
    size_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint8_t> box;
    CellRows encoded;
  };
  std::vector<Cell> cells(columns * cellRows);
  std::vector<uint8_t> sheet(n, 0);
  const Cell* lastGlyph = nullptr;
  for (size_t c = 0; c < cells.size(); ++c) {
    Cell& cell = cells[c];
    const uint32_t choice = in.Take(1);
    cell.kind = std::min(2u, choice % 4);
    const size_t left = c % columns * cellWidth, top = c / columns * cellHeight;
    if (cell.kind == 1) {
      for (size_t y = 0; y < cellHeight; ++y)
        std::memcpy(sheet.data() + (top + y) * width + left, placeholder.data() + y * cellWidth, cellWidth);
      continue;
    }
    if (cell.kind == 0) continue;
    if ((choice & 0x40) && lastGlyph != nullptr) {  // the pixels of the glyph before, where it was in its cell
      cell.x = lastGlyph->x, cell.y = lastGlyph->y, cell.w = lastGlyph->w, cell.h = lastGlyph->h;
      cell.box = lastGlyph->box;
    } else {
      if (choice & 0x80) {
        // So many zeros after the box of the cell before, up to the cell's
        // end, so that the next one may follow it as closely.
        const Cell* before = c % columns > 0 ? &cells[c - 1] : nullptr;
        const size_t end = before == nullptr || before->kind == 0 ? 0
                           : before->kind == 1                  ? cellWidth
                                                                : before->x + before->w;
        const size_t gap = kGaps[in.Take(1) % std::size(kGaps)];
        cell.x = std::min(cellWidth - 1, end + gap >= cellWidth ? end + gap - cellWidth : 0);
        cell.w = cellWidth - cell.x;
      } else {
        PlaceBox(in, choice >> 2 & 3, cellWidth, cell.x, cell.w);
      }
      PlaceBox(in, choice >> 4 & 3, cellHeight, cell.y, cell.h);
      FillBox(in, cell.w, cell.h, cell.box);
    }
    lastGlyph = &cell;
    if (cell.w == 0 || cell.h == 0) continue;
    for (size_t y = 0; y < cell.h; ++y)
      std::memcpy(sheet.data() + (top + cell.y + y) * width + left + cell.x, cell.box.data() + y * cell.w, cell.w);
    cell.encoded.Encode({cell.box.data(), static_cast<ptrdiff_t>(cell.w), static_cast<int32_t>(cell.w),
                         static_cast<int32_t>(cell.h)});
  }

  const std::vector<uint8_t> whole = EncodeWhole(sheet);

  VectorSink joined;
  {
    TgaEncoder encoder(joined, static_cast<int64_t>(n));
    EncodedStrip strip;  // reused, as a band's strips are
    std::vector<EncodedRowOfCells::At> at(columns);
    for (size_t row = 0; row < cellRows; ++row) {
      for (size_t c = 0; c < columns; ++c) {
        const Cell& cell = cells[row * columns + c];
        if (cell.kind == 1)
          at[c] = {&encodedPlaceholder, 0, 0};
        else if (cell.kind == 2 && cell.w > 0)
          at[c] = {&cell.encoded, static_cast<int32_t>(cell.x), static_cast<int32_t>(cell.y)};
        else
          at[c] = {nullptr, 0, 0};
      }
      for (size_t y0 = 0; y0 < cellHeight; y0 += stripRows) {
        const size_t rows = std::min(stripRows, cellHeight - y0);
        const uint8_t* first = sheet.data() + (row * cellHeight + y0) * width;
        if (zeroStrips && std::all_of(first, first + rows * width, [](uint8_t p) { return p == 0; })) {
          EncodeZeroStrip(rows * width, strip);
        } else {
          const EncodedRowOfCells cellsOfStrip{at.data(), at.size(), static_cast<int32_t>(cellWidth),
                                               static_cast<int32_t>(y0)};
          JoinCellRows(cellsOfStrip, rows, strip);
        }
        encoder.FeedStrip(strip);
      }
    }
    encoder.Finish();
  }
  if (joined.bytes != whole) {
    const auto differ = std::mismatch(joined.bytes.begin(), joined.bytes.end(), whole.begin(), whole.end());
    fprintf(stderr, "cell rows: %zu columns of %zu x %zu, %zu rows of cells, strips of %zu rows: byte %zu differs\n",
            columns, cellWidth, cellHeight, cellRows, stripRows,
            static_cast<size_t>(differ.first - joined.bytes.begin()));
    abort();
  }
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

  const std::vector<uint8_t> whole = EncodeWhole(pixels);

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
  if (fed.bytes != whole) abort();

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
  if (strips.bytes != whole) abort();

  CheckCellRows(Input{in.data, in.size});
  return 0;
}
