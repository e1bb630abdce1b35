#pragma once

#include <cstdint>
#include <vector>

#include "sheet.h"

namespace glyphbake {

inline constexpr int kUnknownPatternSide = 64;

// The placeholder picture: 4,096 ASCII digits, level = digit - '0'.
extern const char UnknownPattern[kUnknownPatternSide * kUnknownPatternSide + 1];

// Draws the placeholder, scaled to the largest square that fits the cell and
// centred along its longer side, into the sheet. Pixels outside the sheet are
// skipped; nothing outside the square is touched.
void PutUnknown(int32_t sheetWidth, int32_t sheetHeight, uint8_t* pixels, int32_t cellX,
                int32_t cellY, int32_t cellWidth, int32_t cellHeight);

// The placeholder for one cell size, computed once and copied into cells:
// Draw gives the same pixels as PutUnknown for a cell of that size.
class PlaceholderStamp {
 public:
  PlaceholderStamp(int32_t cellWidth, int32_t cellHeight);
  // The same picture in two levels, for sheets of 0 and 255 only: a pixel at
  // least half as bright as the picture's brightest (208) is 255, any other 0.
  static PlaceholderStamp TwoLevels(int32_t cellWidth, int32_t cellHeight);
  // Writes the square, as PutUnknown does: for the whole-sheet baker of src/reference.
  void Draw(SheetView sheet, int32_t cellX, int32_t cellY) const;
  // The whole cell, cellWidth x cellHeight pixels, row by row.
  const uint8_t* CellImage() const { return cell_.data(); }

 private:
  int32_t cellWidth_;
  int32_t cellHeight_;
  int32_t side_ = 0;
  int32_t offsetX_ = 0;
  int32_t offsetY_ = 0;
  std::vector<uint8_t> cell_;  // cellWidth_ x cellHeight_ pixels
};

}  // namespace glyphbake
