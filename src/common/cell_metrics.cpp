/*
 * Turns face size metrics into a cell's size and pen position. A scalable face goes through a
 * first size request, a corrected one and then its cell; a bitmap strike is picked by height and
 * its cell taken as is or rescaled. Each cell is finished by SetPen, which splits its 26.6 origin.
 */
#include "cell_metrics.h"

#include <algorithm>
#include <cstdlib>

namespace glyphbake {

namespace {

void SetPen(CellMetrics& m) {
  // Division and remainder both truncate toward zero, so pen and rest add up to the origin:
  // originY 1000 gives penY 15 and delta -40, negated because y points up there.
  m.penX = m.originX / 64;
  m.subpixelDelta.x = m.originX % 64;
  m.penY = m.originY / 64;
  m.subpixelDelta.y = -(m.originY % 64);
}

}  // namespace

ScalableRequest FirstSizeRequest(int32_t desiredHeight) {
  const int32_t topMargin = 4 * desiredHeight;
  return {topMargin, 64 * desiredHeight - topMargin, desiredHeight - topMargin / 64};
}

int32_t CorrectedPixelSize(const ScalableRequest& request, int32_t lineHeight) {
  // Stays within 32 bits up to kMaxHeight; lineHeight must not be 0. At height 112, 105 * 6720 /
  // 7840 gives 90.
  const int32_t product = To32(int64_t{request.pixelSize} * request.lineHeightTarget);
  return To32(int64_t{product} / lineHeight);
}

CellMetrics ScalableCellMetrics(int32_t desiredHeight, int32_t maxAdvance, int32_t ascender) {
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  CellMetrics m;
  m.cellWidth = To32((int64_t{maxAdvance} + maxAdvance / 32 + 32) / 64);
  m.cellHeight = desiredHeight;
  // A 64th of the advance, read as 26.6: 3200 gives 50, less than one pixel.
  m.originX = maxAdvance / 64;
  m.originY = To32(int64_t{request.topMargin} + ascender);
  SetPen(m);
  return m;
}

CellMetrics StrikeCellMetrics(int32_t strikeHeight, int32_t maxAdvance, int32_t ascender) {
  CellMetrics m;
  m.cellWidth = To32((int64_t{maxAdvance} + 32) / 64);
  m.cellHeight = strikeHeight;
  m.originX = 0;
  m.originY = ascender;
  SetPen(m);
  return m;
}

namespace {

int64_t RoundedQuotient(int64_t dividend, int64_t divisor) {
  // Halves go away from zero for either sign, given a positive divisor: -5 / 2 gives -3.
  return dividend >= 0 ? (dividend + divisor / 2) / divisor : -((-dividend + divisor / 2) / divisor);
}

}  // namespace

CellMetrics ScaledStrikeCellMetrics(const CellMetrics& strike, int32_t desiredHeight) {
  const int64_t strikeHeight = std::max<int32_t>(strike.cellHeight, 1);
  CellMetrics m;
  m.cellWidth = To32(std::max<int64_t>(1, RoundedQuotient(int64_t{strike.cellWidth} * desiredHeight, strikeHeight)));
  m.cellHeight = desiredHeight;
  m.originX = 0;
  m.originY = To32(RoundedQuotient(int64_t{strike.originY} * desiredHeight, strikeHeight));
  SetPen(m);
  return m;
}

CellMetrics WithMargin(const CellMetrics& metrics, int32_t margin) {
  CellMetrics m = metrics;
  m.cellWidth = To32(int64_t{m.cellWidth} + 2 * int64_t{margin});
  m.cellHeight = To32(int64_t{m.cellHeight} + 2 * int64_t{margin});
  m.originX = To32(int64_t{m.originX} + 64 * int64_t{margin});
  m.originY = To32(int64_t{m.originY} + 64 * int64_t{margin});
  SetPen(m);
  return m;
}

int32_t ScaleToHeight(int32_t value, const StrikeScaling& scaling) {
  if (!scaling.scaled) return value;
  return To32(RoundedQuotient(int64_t{value} * scaling.height, std::max<int32_t>(scaling.strike.cellHeight, 1)));
}

int NearestStrike(const std::vector<int32_t>& strikeHeights, int32_t desiredHeight) {
  // An empty list also yields 0.
  int kept = 0;
  int64_t keptDistance = INT32_MAX;
  for (size_t i = 0; i < strikeHeights.size(); ++i) {
    const int64_t distance = std::abs(int64_t{desiredHeight} - strikeHeights[i]);
    if (distance < keptDistance) {
      kept = static_cast<int>(i);
      keptDistance = distance;
    }
  }
  return kept;
}

}  // namespace glyphbake
