#pragma once
// Cell metrics: the cell size and the pen position inside a cell, derived from
// a face's size metrics by plain 32-bit arithmetic. Uses nothing else, so that
// the arithmetic can be tested on its own.

#include <cstdint>
#include <vector>

namespace glyphbake {

inline constexpr int32_t kDefaultHeight = 112;
inline constexpr int32_t kMinHeight = 1;
// The largest height whose size correction stays within 32-bit arithmetic.
inline constexpr int32_t kMaxHeight = 6178;

// The fractional rest of the pen position, 26.6, y pointing up as in FreeType.
struct SubpixelDelta {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const SubpixelDelta&) const = default;
};

// The cell size and the pen position inside a cell, fixed for the whole run.
struct CellMetrics {
  int32_t cellWidth = 0;   // pixels
  int32_t cellHeight = 0;  // pixels
  int32_t originX = 0;     // 26.6, from the cell's left edge
  int32_t originY = 0;     // 26.6, baseline down from the cell's top edge
  int32_t penX = 0;        // whole pixels of originX
  int32_t penY = 0;        // whole pixels of originY
  SubpixelDelta subpixelDelta;
  bool operator==(const CellMetrics&) const = default;
};

// The first size request of a scalable face.
struct ScalableRequest {
  int32_t topMargin;         // 26.6, one sixteenth of the cell height
  int32_t lineHeightTarget;  // 26.6, fifteen sixteenths of the cell height
  int32_t pixelSize;
};

// All of these work in 32-bit signed integers with truncating division.
ScalableRequest FirstSizeRequest(int32_t desiredHeight);
// The second request, which brings the line height measured at the first one
// close to its target.
int32_t CorrectedPixelSize(const ScalableRequest& request, int32_t lineHeight);
CellMetrics ScalableCellMetrics(int32_t desiredHeight, int32_t maxAdvance, int32_t ascender);
CellMetrics StrikeCellMetrics(int32_t strikeHeight, int32_t maxAdvance, int32_t ascender);
// A colour strike drawn at another cell height: its cell metrics at the
// strike's own size, whose pixels are scaled by height / strike.cellHeight.
struct StrikeScaling {
  bool scaled = false;
  CellMetrics strike;
  int32_t height = 0;
  bool operator==(const StrikeScaling&) const = default;
};
// The cell of a strike scaled to the desired height: that height, the
// strike's cell width scaled by it and rounded (at least 1), the pen at the
// left edge and the baseline at the strike's, scaled and rounded in 26.6.
CellMetrics ScaledStrikeCellMetrics(const CellMetrics& strike, int32_t desiredHeight);
// A 26.6 value of the strike scaled as its pixels are, rounded half away from 0.
int32_t ScaleToHeight(int32_t value, const StrikeScaling& scaling);
// The cell grown by `margin` pixels on every side, the pen moved by as much:
// room for what a glyph reaches beyond its outline (a distance field's spread).
CellMetrics WithMargin(const CellMetrics& metrics, int32_t margin);
// The index of the strike nearest the desired height; the earlier one on a tie.
int NearestStrike(const std::vector<int32_t>& strikeHeights, int32_t desiredHeight);

// 32-bit results of wider intermediate arithmetic, wrapping as 32-bit would.
inline int32_t To32(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace glyphbake
