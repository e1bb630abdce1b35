/*
 * Checks DrawGlyphBitmap by drawing small bitmaps into sheets held in memory and comparing the
 * bytes with a result worked out separately. The grey placement tests share one F-shaped bitmap
 * and a per-pixel model of where it should land; the one-bit tests derive their pixels from the
 * bits. Some sheets start with non-zero values, since drawing adds to what is there, stops at 255
 * and must leave pixels outside the cell as they were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "glyph_cells.h"

namespace glyphbake {
namespace {

using Pixels = std::vector<uint8_t>;

// An asymmetric "F" of 4 columns and 5 rows, grey levels that tell pixels apart.
const uint8_t kF[] = {
    10, 11, 12, 13,  //
    20, 0,  0,  0,   //
    30, 31, 32, 0,   //
    40, 0,  0,  0,   //
    50, 0,  0,  0,
};

GlyphBitmap GrayF() {
  GlyphBitmap b;
  b.rows = 5;
  b.width = 4;
  b.pitch = 4;
  b.buffer = kF;
  b.pixelMode = FT_PIXEL_MODE_GRAY;
  return b;
}

// One drawing case, filled by position, so the order of the fields matters. The cell's corner is
// in sheet pixels and the pen is relative to that corner; top counts upward from the pen, so it is
// subtracted.
struct Geometry {
  const char* name;
  int32_t sheetWidth, sheetHeight;
  int32_t cellX, cellY, cellWidth, cellHeight, penX, penY;
  int32_t left, top;  // bitmap_left, bitmap_top
};

// Where each bitmap pixel lands, and whether the cell-and-sheet clip keeps it.
Pixels Expected(const Geometry& g, const GlyphBitmap& b, uint8_t background) {
  Pixels sheet(static_cast<size_t>(g.sheetWidth * g.sheetHeight), background);
  for (int32_t r = 0; r < b.rows; ++r) {
    for (int32_t c = 0; c < b.width; ++c) {
      // In the first case x runs from 10 + 1 + 2 = 13 to 16 and y from 5 + 7 - 5 = 7 to 11, all
      // within the cell.
      const int32_t x = g.cellX + g.penX + b.left + c, y = g.cellY + g.penY - b.top + r;
      const bool inCell = x >= g.cellX && x < g.cellX + g.cellWidth && y >= g.cellY && y < g.cellY + g.cellHeight;
      const bool inSheet = x >= 0 && x < g.sheetWidth && y >= 0 && y < g.sheetHeight;
      if (!inCell || !inSheet) continue;
      uint8_t& dst = sheet[static_cast<size_t>(y * g.sheetWidth + x)];
      // The source is kF itself, not b.buffer, so this model fits bitmaps that show the F, however
      // they are stored. The sum is an int, so 240 + 20 is capped at 255 instead of wrapping.
      dst = static_cast<uint8_t>(std::min(255, dst + kF[r * 4 + c]));
    }
  }
  return sheet;
}

TEST(GlyphCells, PlacesAndClipsToTheCell) {
  // Past the right edge, the F covers columns 18 to 21, and the neighbour's 20 and 21 must stay
  // untouched. Above the cell, it covers rows 2 to 6, and rows 5 and 6 remain. A sheet of no
  // columns or rows has an empty buffer, so nothing may be written.
  const Geometry cases[] = {
      {"inside", 30, 20, 10, 5, 10, 10, 1, 7, 2, 5},
      {"reaches left of the cell", 30, 20, 10, 5, 10, 10, 1, 7, -4, 5},
      {"reaches left of the sheet", 30, 20, 0, 0, 10, 10, 1, 7, -3, 5},
      {"past the right edge into the next cell", 30, 20, 10, 5, 10, 10, 1, 7, 7, 5},
      {"above the cell", 30, 20, 10, 5, 10, 10, 1, 2, 0, 5},
      {"below the cell", 30, 20, 10, 5, 10, 10, 1, 9, 0, 0},
      {"last column and row of the sheet", 30, 20, 20, 10, 10, 10, 8, 12, 0, 5},
      {"cell partly outside the sheet", 25, 12, 20, 5, 10, 10, 2, 9, 0, 5},
      {"wholly outside", 30, 20, 10, 5, 10, 10, 100, 7, 0, 5},
      {"sheet of no columns", 0, 20, 0, 0, 10, 10, 1, 7, 2, 5},
      {"sheet of no rows", 30, 0, 0, 0, 10, 10, 1, 7, 2, 5},
  };
  for (const Geometry& g : cases) {
    for (uint8_t background : {uint8_t{0}, uint8_t{240}}) {
      SCOPED_TRACE(testing::Message() << g.name << ", background " << int{background});
      Pixels sheet(static_cast<size_t>(g.sheetWidth * g.sheetHeight), background);
      GlyphBitmap b = GrayF();
      b.left = g.left;
      b.top = g.top;
      DrawGlyphBitmap({g.sheetWidth, g.sheetHeight, sheet.data()}, b, g.cellX, g.cellY, g.cellWidth,
                      g.cellHeight, g.penX, g.penY);
      EXPECT_EQ(sheet, Expected(g, b, background));
    }
  }
}

TEST(GlyphCells, WorkedExampleLandsAtItsPlace) {
  const int32_t width = 93 * 16, height = 112 * 6;
  Pixels sheet(static_cast<size_t>(width * height), 0);
  std::vector<uint8_t> ink(60 * 70, 37);
  GlyphBitmap b;
  b.rows = 70;
  b.width = 60;
  b.pitch = 60;
  b.buffer = ink.data();
  b.pixelMode = FT_PIXEL_MODE_GRAY;
  b.left = 3;
  b.top = 70;
  // x starts at 93 + 1 + 3 = 97 and y at 224 + 91 - 70 = 245; 60 columns and 70 rows end at 156
  // and 314.
  DrawGlyphBitmap({width, height, sheet.data()}, b, 93, 224, 93, 112, 1, 91);
  int64_t written = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool inside = x >= 97 && x <= 156 && y >= 245 && y <= 314;
      ASSERT_EQ(sheet[static_cast<size_t>(y * width + x)], inside ? 37 : 0) << x << "," << y;
      written += inside;
    }
  }
  EXPECT_EQ(written, 60 * 70);
}

TEST(GlyphCells, NegativePitchReadsTheBottomRowFirstLayout) {
  // The F stored bottom row first, as a bitmap with a negative pitch holds it.
  uint8_t flipped[20];
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) flipped[(4 - r) * 4 + c] = kF[r * 4 + c];
  GlyphBitmap b = GrayF();
  // The buffer points at the first byte in memory, which is the bottom row; the top row begins at
  // byte 16.
  b.buffer = flipped;
  b.pitch = -4;
  const Geometry g{"", 8, 8, 0, 0, 8, 8, 1, 6, 0, 5};
  Pixels sheet(64, 0);
  DrawGlyphBitmap({8, 8, sheet.data()}, b, 0, 0, 8, 8, 1, 6);
  EXPECT_EQ(sheet, Expected(g, GrayF(), 0));
}

// Two rows of MONO bits, `width` pixels each, `pitch` bytes apart, at the pen.
GlyphBitmap TwoMonoRows(const uint8_t* rows, int32_t width, int32_t pitch) {
  GlyphBitmap b;
  b.rows = 2;
  b.width = width;
  b.pitch = pitch;
  b.buffer = rows;
  b.pixelMode = FT_PIXEL_MODE_MONO;
  b.top = 2;
  return b;
}

TEST(GlyphCells, MonoBitsAreMostSignificantFirst) {
  // 0xA0 is 1010 0000, so pixels 0 and 2 are set. The ninth pixel is the top bit of the second
  // byte; the last 1 of 0x81 is padding past the width and must not show.
  const uint8_t rows[] = {0xA0, 0x00, 0xFF, 0x81};  // two rows of 9 pixels, 2 bytes a row
  const GlyphBitmap b = TwoMonoRows(rows, 9, 2);
  Pixels sheet(20, 0);
  DrawGlyphBitmap({10, 2, sheet.data()}, b, 0, 0, 10, 2, 0, 2);
  const Pixels expected{255, 0, 255, 0, 0, 0, 0, 0, 0, 0,  //
                        255, 255, 255, 255, 255, 255, 255, 255, 255, 0};
  EXPECT_EQ(sheet, expected);
}

// Rows of MONO bits added to what the sheet holds, whole bytes and the bits
// beside them, from a cell edge that cuts a byte.
TEST(GlyphCells, MonoRowsAddToTheSheetFromAnyColumn) {
  const uint8_t rows[] = {0xF0, 0x0F, 0xA5, 0x5A, 0x81, 0x3C};  // two rows of 24 pixels
  GlyphBitmap b = TwoMonoRows(rows, 24, 3);
  for (const int32_t left : {0, -1, -3, -8, -13}) {
    SCOPED_TRACE(left);
    Pixels sheet(2 * 24);
    // Zeros mixed with greys up to 160 show that clear bits leave the sheet as it was and set bits
    // end at 255.
    for (size_t i = 0; i < sheet.size(); ++i) sheet[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : 40 * (i % 5));
    Pixels expected = sheet;
    for (int32_t r = 0; r < 2; ++r)
      for (int32_t c = -left; c < 24; ++c)
        if ((rows[r * 3 + c / 8] >> (7 - c % 8)) & 1) expected[static_cast<size_t>(r * 24 + c + left)] = 255;
    b.left = left;
    DrawGlyphBitmap({24, 2, sheet.data()}, b, 0, 0, 24, 2, 0, 2);
    EXPECT_EQ(sheet, expected);
  }
}

TEST(GlyphCells, AdditionSaturates) {
  uint8_t ink[] = {37, 200};
  GlyphBitmap b;
  b.rows = 1;
  b.width = 2;
  b.pitch = 2;
  b.buffer = ink;
  b.pixelMode = FT_PIXEL_MODE_GRAY;
  b.top = 1;
  // 100 + 200 must give 255, not the 44 of an 8-bit wrap.
  Pixels sheet{0, 100};
  DrawGlyphBitmap({2, 1, sheet.data()}, b, 0, 0, 2, 1, 0, 1);
  EXPECT_EQ(sheet, (Pixels{37, 255}));
}

TEST(GlyphCells, OtherModesAndEmptyBitmapsWriteNothing) {
  for (int mode : {FT_PIXEL_MODE_GRAY2, FT_PIXEL_MODE_GRAY4, FT_PIXEL_MODE_LCD, FT_PIXEL_MODE_LCD_V,
                   FT_PIXEL_MODE_BGRA, FT_PIXEL_MODE_NONE}) {
    GlyphBitmap b = GrayF();
    b.pixelMode = mode;
    // Filled with 3, so that writing zeros would show as well.
    Pixels sheet(100, 3);
    DrawGlyphBitmap({10, 10, sheet.data()}, b, 0, 0, 10, 10, 1, 6);
    EXPECT_EQ(sheet, Pixels(100, 3)) << "mode " << mode;
  }
  // Buffer, pitch and mode stay valid here, so the row count alone has to stop the drawing.
  GlyphBitmap empty = GrayF();
  empty.rows = 0;
  Pixels sheet(100, 3);
  DrawGlyphBitmap({10, 10, sheet.data()}, empty, 0, 0, 10, 10, 1, 6);
  EXPECT_EQ(sheet, Pixels(100, 3));
}

}  // namespace
}  // namespace glyphbake
