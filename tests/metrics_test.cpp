/*
 * Checks the arithmetic that turns a desired height and a font's 26.6 measurements into a pixel
 * size, a cell and a pen position, and a number of cells into a grid. Expected values are literal
 * tables, so no font is opened. The scalable path runs in two steps, a first request and then a
 * correction by the line height it produced; fonts with fixed strikes pick the nearest one
 * instead.
 */
#include <gtest/gtest.h>

#include "cell_metrics.h"
#include "sheet_plan.h"

namespace glyphbake {
namespace {

// One font's path through both requests; measurements are in 1/64 pixel.
struct ScalableCase {
  int32_t desiredHeight;
  int32_t lineHeight;  // after the first request
  int32_t maxAdvance, ascender;  // after the second request
  ScalableRequest first;
  int32_t corrected;
  CellMetrics metrics;
};

TEST(Metrics, ScalableWorkedExamples) {
  // First row: 112 * 64 = 7168, less the margin of 448, is 6720, or 105 pixels; 105 * 6720 / 7808
  // gives 90. The baseline is 5376 + 448 = 5824, which is row 91.
  const ScalableCase cases[] = {
      {112, 7808, 5760, 5376, {448, 6720, 105}, 90, {93, 112, 90, 5824, 1, 91, {26, 0}}},
      {100, 7040, 3200, 4736, {400, 6000, 94}, 80, {52, 100, 50, 5136, 0, 80, {50, -16}}},
  };
  for (const ScalableCase& c : cases) {
    SCOPED_TRACE(c.desiredHeight);
    const ScalableRequest first = FirstSizeRequest(c.desiredHeight);
    EXPECT_EQ(first.topMargin, c.first.topMargin);
    EXPECT_EQ(first.lineHeightTarget, c.first.lineHeightTarget);
    EXPECT_EQ(first.pixelSize, c.first.pixelSize);
    EXPECT_EQ(CorrectedPixelSize(first, c.lineHeight), c.corrected);
    EXPECT_EQ(ScalableCellMetrics(c.desiredHeight, c.maxAdvance, c.ascender), c.metrics);
  }
}

TEST(Metrics, SizeCorrectionAtTheEndsOfTheRange) {
  // Height 1: a line height above 60 corrects the size to 0, which is passed on as it is.
  EXPECT_EQ(CorrectedPixelSize(FirstSizeRequest(1), 64), 0);
  // Height 6178: the product just fits in 32 bits.
  const ScalableRequest top = FirstSizeRequest(6178);
  EXPECT_EQ(top.pixelSize, 5792);
  // 5792 * 370680 is 2146978560, just below 2147483647.
  EXPECT_EQ(CorrectedPixelSize(top, 370680), 5792);
}

TEST(Metrics, StrikeExample) {
  EXPECT_EQ(NearestStrike({13, 16, 20, 24}, 18), 1);
  EXPECT_EQ(StrikeCellMetrics(16, 640, 832), (CellMetrics{10, 16, 0, 832, 0, 13, {0, 0}}));
}

TEST(Metrics, NearestStrikeRule) {
  struct Case {
    std::vector<int32_t> heights;
    int32_t desired;
    int expected;
  };
  const Case cases[] = {
      {{13, 16, 20, 24}, 18, 1},   // tie between 16 and 20: the earlier strike
      {{13, 16, 20, 24}, 19, 2},
      {{13, 16, 20, 24}, 500, 3},  // above the largest
      {{13, 16, 20, 24}, 1, 0},    // below the smallest
      {{24, 20, 16, 13}, 18, 1},   // ties follow the face's order, not the size
      {{8}, 112, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    EXPECT_EQ(NearestStrike(c.heights, c.desired), c.expected);
  }
}

TEST(Metrics, RemaindersKeepTheSignOfTheDividend) {
  // -70 / 64 truncates to -1 with remainder -6, and the y offset has the opposite sign; rounding
  // down would give -2.
  const CellMetrics m = StrikeCellMetrics(16, 640, -70);
  EXPECT_EQ(m.penY, -1);
  EXPECT_EQ(m.subpixelDelta.y, 6);
  const CellMetrics s = ScalableCellMetrics(112, -130, 0);
  EXPECT_EQ(s.originX, -2);
  EXPECT_EQ(s.penX, 0);
  EXPECT_EQ(s.subpixelDelta.x, -2);
}

TEST(Grid, ColumnsAndRowsOfTheGridRule) {
  struct Case {
    int32_t n, columns, rows;
  };
  // Rows are n / columns rounded up: 513 over 32 gives 17. The column count doubles just past 512,
  // 2048, 8192 and 32768.
  const Case cases[] = {
      {1, 1, 1},       {15, 15, 1},     {16, 16, 1},     {96, 16, 6},      {512, 16, 32},
      {513, 32, 17},   {544, 32, 17},   {1168, 32, 37},  {2048, 32, 64},   {2049, 64, 33},
      {6592, 64, 103}, {8192, 64, 128}, {8193, 128, 65}, {20944, 128, 164}, {32768, 128, 256},
      {32769, 256, 129}, {42720, 256, 167}, {131072, 256, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const Grid grid = GridFor(c.n);
    EXPECT_EQ(grid.columns, c.columns);
    EXPECT_EQ(grid.rows, c.rows);
  }
}

}  // namespace
}  // namespace glyphbake
