#include "cell_metrics.h"

#include <cstdlib>

namespace glyphbake {

namespace {

void SetPen(CellMetrics& m) {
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
  const int32_t product = To32(int64_t{request.pixelSize} * request.lineHeightTarget);
  return To32(int64_t{product} / lineHeight);
}

CellMetrics ScalableCellMetrics(int32_t desiredHeight, int32_t maxAdvance, int32_t ascender) {
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  CellMetrics m;
  m.cellWidth = To32((int64_t{maxAdvance} + maxAdvance / 32 + 32) / 64);
  m.cellHeight = desiredHeight;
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

CellMetrics WithMargin(const CellMetrics& metrics, int32_t margin) {
  CellMetrics m = metrics;
  m.cellWidth = To32(int64_t{m.cellWidth} + 2 * int64_t{margin});
  m.cellHeight = To32(int64_t{m.cellHeight} + 2 * int64_t{margin});
  m.originX = To32(int64_t{m.originX} + 64 * int64_t{margin});
  m.originY = To32(int64_t{m.originY} + 64 * int64_t{margin});
  SetPen(m);
  return m;
}

int NearestStrike(const std::vector<int32_t>& strikeHeights, int32_t desiredHeight) {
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
