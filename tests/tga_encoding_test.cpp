#include "tga_encoding.h"

#include <gtest/gtest.h>

#include "tga_cell_rows.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>


namespace glyphbake {
namespace {

using Bytes = std::vector<uint8_t>;

// The packet rule written out literally, as a second opinion on the encoder.
Bytes ReferencePackets(const Bytes& px) {
  Bytes out;
  size_t p = 0, r = px.size();
  while (r > 0) {
    size_t count;
    if (r == 1) {
      count = 1;
      out.push_back(0x00);
      out.push_back(px[p]);
    } else if (px[p] == px[p + 1]) {
      count = 2;
      while (count < 128 && count < r && px[p + count] == px[p]) ++count;
      out.push_back(static_cast<uint8_t>(127 + count));
      out.push_back(px[p]);
    } else {
      size_t k = 1;
      for (;;) {
        if (k == r - 1) { count = r; break; }
        if (px[p + k] == px[p + k + 1] && (k + 2 == r || px[p + k + 2] == px[p + k])) { count = k; break; }
        if (++k == 128) { count = 128; break; }
      }
      out.push_back(static_cast<uint8_t>(count - 1));
      out.insert(out.end(), px.begin() + static_cast<long>(p), px.begin() + static_cast<long>(p + count));
    }
    p += count;
    r -= count;
  }
  return out;
}

Bytes Encode(const Bytes& px) {
  VectorSink sink;
  TgaEncoder encoder(sink, static_cast<int64_t>(px.size()));
  encoder.Feed(px.data(), px.size());
  encoder.Finish();
  return sink.bytes;
}

// Feeds the pixels in bands cut at the given positions. With `strip` set, each
// band is encoded in strips of that many pixels at once, each seeing `extra`
// pixels of the next, as the bands of a run are.
Bytes EncodeInPieces(const Bytes& px, const std::vector<size_t>& cuts, size_t strip = 0, size_t extra = 0,
                     size_t period = 0, size_t rowPeriod = 0) {
  VectorSink sink;
  TgaEncoder encoder(sink, static_cast<int64_t>(px.size()));
  size_t begin = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(px.size());
  for (size_t end : ends) {
    if (strip == 0) {
      encoder.Feed(px.data() + begin, end - begin);
      begin = end;
      continue;
    }
    for (size_t at = begin; at < end; at += strip) {
      const size_t own = std::min(strip, end - at);
      const size_t next = std::min(strip, end - at - own);
      EncodedStrip encoded;
      EncodeStrip(px.data() + at, own, std::min(extra, next), period, rowPeriod, encoded);
      encoder.FeedStrip(encoded);
    }
    begin = end;
  }
  encoder.Finish();
  return sink.bytes;
}

Bytes Repeat(uint8_t value, size_t n) { return Bytes(n, value); }
Bytes Ramp(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct PacketCase {
  const char* name;
  Bytes pixels;
  Bytes packets;
};

std::vector<PacketCase> PacketCases() {
  return {
      {"one pixel", {0x07}, {0x00, 0x07}},
      {"two differing", {0x07, 0x08}, {0x01, 0x07, 0x08}},
      {"two equal", {0x09, 0x09}, {0x81, 0x09}},
      {"pair then single", {0x01, 0x01, 0x02}, {0x81, 0x01, 0x00, 0x02}},
      {"single then final pair", {0x01, 0x02, 0x02}, {0x00, 0x01, 0x81, 0x02}},
      {"pair inside raw", {0x01, 0x02, 0x02, 0x03}, {0x03, 0x01, 0x02, 0x02, 0x03}},
      {"triple splits raw", {0x01, 0x02, 0x02, 0x02, 0x03}, {0x00, 0x01, 0x82, 0x02, 0x00, 0x03}},
      {"three pairs", {1, 1, 2, 2, 3, 3}, {0x81, 1, 0x81, 2, 0x81, 3}},
      {"run of five then one", {5, 5, 5, 5, 5, 6}, {0x84, 5, 0x00, 6}},
      {"run of 129", Repeat(9, 129), {0xFF, 9, 0x00, 9}},
      {"run of 130", Repeat(9, 130), {0xFF, 9, 0x81, 9}},
      {"run of 257", Repeat(9, 257), {0xFF, 9, 0xFF, 9, 0x00, 9}},
      {"129 differing", Ramp(129), Join({{0x7F}, Ramp(128), {0x00, 0x80}})},
      {"127 differing then final pair", Join({Ramp(127), {0xC8, 0xC8}}), Join({{0x7E}, Ramp(127), {0x81, 0xC8}})},
      {"128 differing then final pair", Join({Ramp(128), {0xC8, 0xC8}}), Join({{0x7F}, Ramp(128), {0x81, 0xC8}})},
      {"128 differing", Ramp(128), Join({{0x7F}, Ramp(128)})},
      {"zeros, 256", Repeat(0, 256), {0xFF, 0, 0xFF, 0}},
      {"zeros, 257", Repeat(0, 257), {0xFF, 0, 0xFF, 0, 0x00, 0}},
      {"zeros, 258", Repeat(0, 258), {0xFF, 0, 0xFF, 0, 0x81, 0}},
      {"zeros, 300", Repeat(0, 300), {0xFF, 0, 0xFF, 0, 0xAB, 0}},
      {"4 x 2 example", {0, 0, 0, 0, 0xFF, 0x0A, 0x14, 0x14}, {0x83, 0, 0x01, 0xFF, 0x0A, 0x81, 0x14}},
      {"3 x 2 across rows", {1, 2, 3, 3, 3, 4}, {0x01, 1, 2, 0x82, 3, 0x00, 4}},
      {"2 x 3 zeros", Repeat(0, 6), {0x85, 0}},
      {"empty", {}, {}},
  };
}

TEST(TgaPackets, WorkedExamples) {
  for (const PacketCase& c : PacketCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.pixels), c.packets);
    EXPECT_EQ(ReferencePackets(c.pixels), c.packets);
  }
}

TEST(TgaPackets, PiecesCutAtEveryPositionGiveTheWholeSheetBytes) {
  for (const PacketCase& c : PacketCases()) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.pixels.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(EncodeInPieces(c.pixels, {cut}), c.packets);
      for (size_t strip : {1, 3, 4, 7, 64}) {
        for (size_t extra : {0, 3, 4, 5, 64}) EXPECT_EQ(EncodeInPieces(c.pixels, {cut}, strip, extra), c.packets);
      }
    }
  }
}

// Sheets of few grey levels, so that runs, pairs and raw stretches all occur,
// often made of repeated cells as sheets are, cut into pieces of every kind of
// length.
TEST(TgaPackets, RandomSheetsInRandomPiecesMatchTheRule) {
  std::mt19937 random(12345);
  for (int trial = 0; trial < 600; ++trial) {
    const size_t n = random() % 3000;
    const int levels = 1 + static_cast<int>(random() % 4);
    const int stretch = 1 + static_cast<int>(random() % 200);
    const size_t period = 1 + random() % 150, rowPeriod = period * (1 + random() % 8);
    const bool repeating = random() % 2 == 0, rowsRepeating = random() % 2 == 0;
    Bytes px(n);
    uint8_t value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (random() % static_cast<unsigned>(stretch) == 0) value = static_cast<uint8_t>(random() % levels * 60);
      px[i] = (random() % 7 == 0) ? static_cast<uint8_t>(random() % levels) : value;
      // Copies of the previous cell, now and then interrupted.
      if (repeating && i >= period && random() % 50 != 0) px[i] = px[i - period];
      // Rows like the one above, often for long stretches.
      if (rowsRepeating && i >= rowPeriod && (i / 97) % 3 != 0 && random() % 300 != 0) px[i] = px[i - rowPeriod];
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; n > 0 && at < n;) {
      at += 1 + random() % (random() % 2 ? 5 : 400);
      if (at < n) cuts.push_back(at);
    }
    SCOPED_TRACE(trial);
    const Bytes expected = ReferencePackets(px);
    ASSERT_EQ(Encode(px), expected);
    const size_t strip = 1 + random() % 400, extra = random() % 100;
    ASSERT_EQ(EncodeInPieces(px, cuts), expected);
    ASSERT_EQ(EncodeInPieces(px, cuts, strip, extra), expected);
    ASSERT_EQ(EncodeInPieces(px, cuts, strip, extra, period), expected);
    ASSERT_EQ(EncodeInPieces(px, {}, strip, strip, period), expected);
    ASSERT_EQ(EncodeInPieces(px, cuts, strip, extra, period, rowPeriod), expected);
    ASSERT_EQ(EncodeInPieces(px, {}, strip, strip, 0, rowPeriod), expected);
  }
}

// Sheets with long empty stretches between a little ink, as glyph sheets are,
// in strips whose heads and tails are then kept as counts of one value.
TEST(TgaPackets, LongEmptyStretchesInStrips) {
  std::mt19937 random(99);
  for (int trial = 0; trial < 50; ++trial) {
    Bytes px(20000 + random() % 20000, static_cast<uint8_t>(trial % 3 == 0 ? 0 : 7));
    for (int ink = 0; ink < 12; ++ink) {
      const size_t at = random() % (px.size() - 40);
      for (size_t i = 0; i < 1 + random() % 40; ++i) px[at + i] = static_cast<uint8_t>(random() % 4 * 80);
    }
    const size_t strip = 600 + random() % 5000, extra = random() % 700;
    SCOPED_TRACE(trial);
    EXPECT_EQ(EncodeInPieces(px, {px.size() / 3}, strip, extra, 1 + random() % 200), ReferencePackets(px));
  }
}

// Sheets of cells as glyph sheets are: glyphs with zeros beside them and
// between their rows, placeholders alike cell to cell, empty cells. Each strip
// is handed over with the zeros between what its cells may hold shortened, as
// KeptZeros says, alike in every row; its packets are written from the counts.
TEST(TgaPackets, StripsWithZerosLeftOutGiveTheWholeSheetBytes) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 120; ++trial) {
    const size_t columns = 1 + random() % 8, cellWidth = 1 + random() % 700, cellHeight = 1 + random() % 30;
    const size_t cellRows = 1 + random() % 3, stripRows = 1 + random() % 7, width = columns * cellWidth;
    struct Cell {
      int kind;  // 0 empty, 1 placeholder, 2 glyph
      size_t x, y, w, h;
    };
    std::vector<Cell> cells(columns * cellRows);
    Bytes px(width * cellHeight * cellRows, 0);
    const unsigned placeholders = 1 + random() % 6;  // 1 in this many cells is not a glyph
    for (size_t c = 0; c < cells.size(); ++c) {
      Cell& cell = cells[c];
      cell.kind = static_cast<int>(random() % placeholders == 0 ? random() % 3 % 2 : 2);
      cell.x = random() % cellWidth;
      cell.w = random() % (cellWidth - cell.x + 1);
      cell.y = random() % cellHeight;
      cell.h = random() % (cellHeight - cell.y + 1);
      if (cell.kind == 1) cell = {1, 0, 0, cellWidth, cellHeight};
      const size_t left = c % columns * cellWidth, top = c / columns * cellHeight;
      for (size_t y = cell.y; cell.kind != 0 && y < cell.y + cell.h; ++y) {
        const bool asAbove = y > cell.y && random() % 4 != 0;  // as pixel-art glyphs are
        for (size_t x = cell.x; x < cell.x + cell.w; ++x) {
          uint8_t& pixel = px[(top + y) * width + left + x];
          if (cell.kind == 1)
            pixel = static_cast<uint8_t>((x * 7 + y * 3) % 5 * 60);  // alike in every placeholder
          else if (asAbove)
            pixel = px[(top + y - 1) * width + left + x];
          else
            pixel = static_cast<uint8_t>(x / (1 + random() % 9) % 3 * (random() % 2) * 100);
        }
      }
    }
    VectorSink sink;
    TgaEncoder encoder(sink, static_cast<int64_t>(px.size()));
    for (size_t row = 0; row < cellRows; ++row) {
      for (size_t y0 = 0; y0 < cellHeight; y0 += stripRows) {
        const size_t y1 = std::min(cellHeight, y0 + stripRows), extraRows = y1 < cellHeight ? 1 : 0;
        // The columns of each cell that may hold anything but 0 in the strip's rows.
        std::vector<std::pair<size_t, size_t>> spans;
        for (size_t c = row * columns; c < (row + 1) * columns; ++c) {
          const Cell& cell = cells[c];
          const size_t left = c % columns * cellWidth;
          if (cell.kind != 0 && cell.w > 0 && cell.y < y1 + extraRows && cell.y + cell.h > y0)
            spans.push_back({left + cell.x, left + cell.x + cell.w});
        }
        spans.push_back({width, width});
        Bytes strip;
        std::vector<DroppedZeros> dropped;
        size_t rowWidth = 0;
        for (size_t y = y0; y < y1 + extraRows; ++y) {
          const size_t rowStart = strip.size();
          size_t x = 0;
          for (const auto& [begin, end] : spans) {
            size_t runs;
            const size_t kept = KeptZeros(begin - x, runs);
            if (runs > 0) dropped.push_back({strip.size() + 1, runs});
            strip.insert(strip.end(), kept, 0);
            const auto from = px.begin() + static_cast<long>((row * cellHeight + y) * width);
            strip.insert(strip.end(), from + static_cast<long>(begin), from + static_cast<long>(end));
            x = end;
          }
          rowWidth = strip.size() - rowStart;
        }
        const size_t own = rowWidth * (y1 - y0);
        const size_t period = random() % 2 ? cellWidth : 0;
        EncodedStrip encoded;
        EncodeStrip(strip.data(), own, rowWidth * extraRows, period, random() % 4 ? rowWidth : 0, encoded,
                    dropped);
        encoder.FeedStrip(encoded);
      }
    }
    SCOPED_TRACE(trial);
    encoder.Finish();
    ASSERT_EQ(sink.bytes, ReferencePackets(px));
  }
}

// Sheets of cells as glyph sheets are, but each cell encoded on its own where
// it is rendered (CellRows) and each strip joined from its row of cells
// (JoinCellRows): the bytes of encoding the whole sheet. Cells touch one
// another and the cell's edges or lie apart by any number of zeros; their rows
// repeat the ones above or not, and have cuts or none; in dense sheets no three
// pixels are equal for thousands of pixels.
TEST(TgaPackets, StripsJoinedFromEncodedCellsGiveTheWholeSheetBytes) {
  std::mt19937 random(2027);
  for (int trial = 0; trial < 300; ++trial) {
    const bool dense = trial % 10 == 9;
    const size_t columns = 1 + random() % 8;
    const size_t cellWidth = dense ? 600 + random() % 100 : 1 + random() % (trial % 3 == 0 ? 300 : 40);
    const size_t cellHeight = 1 + random() % 24, cellRows = 1 + random() % 3, stripRows = 1 + random() % 7;
    const size_t width = columns * cellWidth;
    struct Cell {
      int kind;  // 0 empty, 1 placeholder, 2 glyph
      size_t x, y, w, h;
      CellRows encoded;
    };
    std::vector<Cell> cells(columns * cellRows);
    Bytes placeholder(cellWidth * cellHeight);
    for (size_t i = 0; i < placeholder.size(); ++i)
      placeholder[i] = static_cast<uint8_t>((i % cellWidth * 7 + i / cellWidth * 3) % 5 * 60);
    CellRows encodedPlaceholder;
    encodedPlaceholder.Encode({placeholder.data(), static_cast<ptrdiff_t>(cellWidth), static_cast<int32_t>(cellWidth),
                               static_cast<int32_t>(cellHeight)});
    Bytes px(width * cellHeight * cellRows, 0);
    const unsigned placeholders = 1 + random() % 6;  // 1 in this many cells is not a glyph
    for (size_t c = 0; c < cells.size(); ++c) {
      Cell& cell = cells[c];
      cell.kind = static_cast<int>(random() % placeholders == 0 && !dense ? random() % 3 % 2 : 2);
      cell.x = random() % cellWidth;
      cell.w = random() % (cellWidth - cell.x + 1);
      cell.y = random() % cellHeight;
      cell.h = random() % (cellHeight - cell.y + 1);
      if (dense && c % columns > 0) cell = {2, 0, 0, cellWidth, cellHeight, {}};
      const size_t left = c % columns * cellWidth, top = c / columns * cellHeight;
      if (cell.kind == 1) {
        for (size_t y = 0; y < cellHeight; ++y)
          std::copy_n(placeholder.begin() + static_cast<long>(y * cellWidth), cellWidth,
                      px.begin() + static_cast<long>((top + y) * width + left));
        continue;
      }
      if (cell.kind == 0) continue;
      Bytes box(cell.w * cell.h);
      for (size_t y = 0; y < cell.h; ++y) {
        const bool asAbove = y > 0 && random() % 3 == 0;
        const size_t runs = 1 + random() % 9;
        for (size_t x = 0; x < cell.w; ++x) {
          uint8_t& pixel = box[y * cell.w + x];
          if (asAbove)
            pixel = box[(y - 1) * cell.w + x];
          else if (dense)
            pixel = static_cast<uint8_t>(1 + (x + y) % 2 * 100 + x % 7);
          else
            pixel = static_cast<uint8_t>(x / runs % 4 * (random() % 3 == 0 ? random() % 256 : 85));
        }
      }
      for (size_t y = 0; y < cell.h; ++y)
        std::copy_n(box.begin() + static_cast<long>(y * cell.w), cell.w,
                    px.begin() + static_cast<long>((top + cell.y + y) * width + left + cell.x));
      cell.encoded.Encode({box.data(), static_cast<ptrdiff_t>(cell.w), static_cast<int32_t>(cell.w),
                           static_cast<int32_t>(cell.h)});
    }
    VectorSink sink;
    TgaEncoder encoder(sink, static_cast<int64_t>(px.size()));
    for (size_t row = 0; row < cellRows; ++row) {
      std::vector<EncodedRowOfCells::At> at;
      for (size_t c = row * columns; c < (row + 1) * columns; ++c) {
        const Cell& cell = cells[c];
        if (cell.kind == 1)
          at.push_back({&encodedPlaceholder, 0, 0});
        else if (cell.kind == 2 && cell.w > 0)
          at.push_back({&cell.encoded, static_cast<int32_t>(cell.x), static_cast<int32_t>(cell.y)});
        else
          at.push_back({nullptr, 0, 0});
      }
      for (size_t y0 = 0; y0 < cellHeight; y0 += stripRows) {
        const EncodedRowOfCells strip{at.data(), at.size(), static_cast<int32_t>(cellWidth), static_cast<int32_t>(y0)};
        EncodedStrip encoded;
        JoinCellRows(strip, std::min(stripRows, cellHeight - y0), encoded);
        encoder.FeedStrip(encoded);
      }
    }
    SCOPED_TRACE(trial);
    encoder.Finish();
    ASSERT_EQ(sink.bytes, ReferencePackets(px));
  }
}

// Packets copied from one cell to the next must not carry zeros dropped from
// one of them only.
TEST(TgaPackets, CellsAlikeButForZerosLeftOut) {
  const Bytes ink{9, 9, 9, 5, 6, 7, 5, 6};
  Bytes strip(4, 0);
  for (int cell = 0; cell < 6; ++cell) {
    strip.insert(strip.end(), ink.begin(), ink.end());
    strip.insert(strip.end(), 8, 0);
  }
  for (const size_t at : {size_t{13}, size_t{61}}) {  // in the first or the fourth cell's zeros
    SCOPED_TRACE(at);
    const std::vector<DroppedZeros> dropped{{at, 2}};
    Bytes px = strip;
    px.insert(px.begin() + static_cast<long>(at), 256, 0);
    VectorSink sink;
    TgaEncoder encoder(sink, static_cast<int64_t>(px.size()));
    EncodedStrip encoded;
    EncodeStrip(strip.data(), strip.size(), 0, 16, 0, encoded, dropped);
    encoder.FeedStrip(encoded);
    encoder.Finish();
    EXPECT_EQ(sink.bytes, ReferencePackets(px));
  }
}

// Found by fuzzing: an empty piece may come with a null pointer (an empty
// vector's data()), which must not reach memcpy.
TEST(TgaPackets, EmptyPiecesWithoutPixels) {
  const Bytes px{1, 2, 2, 2, 3};
  VectorSink sink;
  TgaEncoder encoder(sink, 5);
  encoder.Feed(nullptr, 0);
  encoder.Feed(px.data(), 2);
  encoder.Feed(nullptr, 0);
  encoder.Feed(px.data() + 2, 3);
  encoder.Finish();
  EXPECT_EQ(sink.bytes, ReferencePackets(px));
}

// A strip of 0s encoded without its pixels is the strip EncodeStrip makes of
// them, whatever follows it.
TEST(TgaPackets, ZeroStripsWithoutTheirPixels) {
  for (const size_t own : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{511}, size_t{512}, size_t{5000}}) {
    SCOPED_TRACE(own);
    Bytes px(own, 0);
    px.insert(px.end(), {0, 9, 9, 9});  // the next strip's first pixels
    EncodedStrip encoded, zero;
    EncodeStrip(px.data(), own, 4, 0, 0, encoded);
    EncodeZeroStrip(own, zero);
    EXPECT_EQ(zero.hasCut, encoded.hasCut);
    EXPECT_EQ(zero.head.sameCount, encoded.head.sameCount);
    EXPECT_EQ(zero.head.sameValue, encoded.head.sameValue);
    EXPECT_EQ(zero.head.bytes, encoded.head.bytes);
    EXPECT_EQ(zero.tail.bytes, encoded.tail.bytes);
    EXPECT_EQ(zero.packets.size(), encoded.packets.size());
  }
}

// Rows encoded on their own: each row's packets are the packet rule applied to
// that row alone, so that none runs across a row end, whatever the row ends in.
TEST(TgaPackets, RowsAloneEndEveryPacketAtTheRowEnd) {
  struct Case {
    const char* what;
    size_t width;
    Bytes pixels;
  };
  const std::vector<Case> cases{
      {"rows that end in runs", 4, {0, 1, 7, 7, 7, 7, 7, 7, 7, 7, 2, 2}},
      {"rows that end in raw stretches", 5, {9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 1, 2}},
      {"rows that end in a single pixel", 3, {5, 5, 6, 6, 6, 7, 7, 7, 7}},
      {"rows of one pixel", 1, {3, 3, 3, 4}},
      {"rows longer than a packet", 300, Bytes(600, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t rows = c.pixels.size() / c.width;
    PacketBuffer out;
    EncodeRowsAlone(c.pixels.data(), c.width, rows, c.width, out);
    Bytes expected;
    for (size_t r = 0; r < rows; ++r) {
      const Bytes row(c.pixels.begin() + static_cast<long>(r * c.width), c.pixels.begin() + static_cast<long>((r + 1) * c.width));
      const Bytes packets = ReferencePackets(row);
      expected.insert(expected.end(), packets.begin(), packets.end());
    }
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected);
  }
}

TEST(TgaHeader, FieldsAreLittleEndian) {
  const std::array<uint8_t, 18> expected4x2{0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 8, 0x20};
  EXPECT_EQ(TgaHeader(4, 2), expected4x2);
  const std::array<uint8_t, 18> header = TgaHeader(300, 1);
  EXPECT_EQ(header[12], 0x2C);
  EXPECT_EQ(header[13], 0x01);
  EXPECT_EQ(header[14], 0x01);
  EXPECT_EQ(header[15], 0x00);
  const std::array<uint8_t, 18> largest = TgaHeader(65535, 65535);
  EXPECT_EQ(largest[12], 0xFF);
  EXPECT_EQ(largest[15], 0xFF);
}

}  // namespace
}  // namespace glyphbake
