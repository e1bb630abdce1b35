/*
 * Checks the picture drawn for a missing glyph, from its source digits to its clipped copies. The
 * pattern is pinned first, square cells are then compared with values worked out from it, and a
 * square drawn alone by DrawCell serves as the reference for cells of other shapes. The stamp is
 * held to the pixels of PutUnknown, so a change in that drawing moves both sides of the last
 * comparison.
 */
#include "unknown_placeholder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace glyphbake {
namespace {

using Pixels = std::vector<uint8_t>;

// The pattern is 64 rows of 64 digits in one string: Level(2, 2) reads index 130 and gives '9' -
// '0' = 9.
int Level(int row, int column) { return UnknownPattern[row * 64 + column] - '0'; }
// Integer division drops the fraction: level 9 gives 2295 / 11 = 208.
uint8_t LevelValue(int level) { return static_cast<uint8_t>(255 * level / 11); }

// A cell drawn alone on a sheet of exactly its size.
Pixels DrawCell(int32_t width, int32_t height) {
  Pixels sheet(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  PutUnknown(width, height, sheet.data(), 0, 0, width, height);
  return sheet;
}

TEST(UnknownPattern, IsFrameAroundTextWithTheGivenSum) {
  int sum = 0;
  for (int i = 0; i < 64 * 64; ++i) {
    ASSERT_GE(UnknownPattern[i], '0');
    ASSERT_LE(UnknownPattern[i], '9');
    sum += UnknownPattern[i] - '0';
  }
  EXPECT_EQ(UnknownPattern[4096], '\0');
  EXPECT_EQ(sum, 12316);
  EXPECT_EQ(Level(0, 0), 0);
  EXPECT_EQ(Level(2, 2), 9);
  EXPECT_EQ(Level(61, 61), 9);
  EXPECT_EQ(Level(30, 30), 0);
  EXPECT_EQ(Level(23, 9), 7);  // the "u" of unknown
}

TEST(PutUnknown, SmallCellsAverageThePicture) {
  struct Case {
    int32_t side;
    Pixels expected;
  };
  // One pixel averages the whole pattern: 12316 / 4096 levels times 255 / 11 is 69.7, expected as
  // 69. At side 2 a pixel stands for 32 x 32 digits.
  const Case cases[] = {
      {1, {69}},
      {2, {74, 74, 65, 64}},
      {4, {93, 65, 65, 93, 90, 49, 47, 90, 65, 36, 33, 65, 93, 65, 65, 93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(DrawCell(c.side, c.side), c.expected);
  }
}

TEST(PutUnknown, SixtyFourAndLargerRepeatLevels) {
  // At side 200, 64 * y / side takes rows 0 to 3 from pattern row 0 and rows 4 to 6 from row 1, so
  // levels repeat unevenly but are not blended.
  for (int32_t side : {64, 128, 200}) {
    SCOPED_TRACE(side);
    const Pixels cell = DrawCell(side, side);
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x)
        ASSERT_EQ(cell[static_cast<size_t>(y * side + x)], LevelValue(Level(64 * y / side, 64 * x / side)))
            << x << "," << y;
  }
  const Pixels picture = DrawCell(64, 64);
  EXPECT_EQ(*std::max_element(picture.begin(), picture.end()), 208);
}

struct Placement {
  int32_t cellX, cellY, cellWidth, cellHeight;
  int32_t left, top, side;  // the square that must be written
};

TEST(PutUnknown, CentresTheSquareAlongTheLongerSide) {
  const Placement cases[] = {
      {93, 224, 93, 112, 93, 233, 93},  // 9 free rows above, 10 below
      {0, 0, 20, 30, 0, 5, 20},
      {0, 0, 30, 20, 5, 0, 20},
      {0, 0, 10, 15, 0, 2, 10},
      {0, 0, 15, 10, 2, 0, 10},
      {3, 4, 16, 16, 3, 4, 16},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cellWidth << "x" << c.cellHeight);
    const int32_t width = 200, height = 400;
    // 255 is above the picture's peak of 208, so a pixel written outside the square, or left out
    // inside it, shows.
    Pixels sheet(width * height, 255);
    PutUnknown(width, height, sheet.data(), c.cellX, c.cellY, c.cellWidth, c.cellHeight);
    const Pixels square = DrawCell(c.side, c.side);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const bool inside = x >= c.left && x < c.left + c.side && y >= c.top && y < c.top + c.side;
        const uint8_t expected =
            inside ? square[static_cast<size_t>((y - c.top) * c.side + (x - c.left))] : 255;
        ASSERT_EQ(sheet[static_cast<size_t>(y * width + x)], expected) << x << "," << y;
      }
    }
  }
}

TEST(PutUnknown, WritesNothingForEmptyOrNegativeCells) {
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-5, 10}, {10, -5}, {0, 0}}) {
    Pixels sheet(100, 7);
    PutUnknown(10, 10, sheet.data(), 0, 0, w, h);
    EXPECT_EQ(sheet, Pixels(100, 7));
  }
}

// The stamp used by runs must give the pixels of PutUnknown, clipped to the
// sheet alike, wherever the cell lies.
TEST(PlaceholderStamp, MatchesPutUnknownIncludingTheClip) {
  const int32_t width = 50, height = 40;
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {7, 3}, {3, 7}, {16, 16}, {33, 20}, {20, 33}, {70, 70}};
  // The places push cells over the sheet's edges; at -100 even the 70 pixel wide cell lies wholly
  // outside.
  const std::pair<int32_t, int32_t> places[] = {{0, 0}, {-5, -3}, {40, 30}, {10, -20}, {-100, 0}, {45, 38}};
  for (auto [cw, ch] : sizes) {
    const PlaceholderStamp stamp(cw, ch);
    for (auto [x, y] : places) {
      SCOPED_TRACE(testing::Message() << cw << "x" << ch << " at " << x << "," << y);
      Pixels expected(width * height, 99), actual(width * height, 99);
      PutUnknown(width, height, expected.data(), x, y, cw, ch);
      stamp.Draw({width, height, actual.data()}, x, y);
      EXPECT_EQ(actual, expected);
    }
  }
}

}  // namespace
}  // namespace glyphbake
