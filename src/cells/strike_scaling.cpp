#include "strike_scaling.h"

#include <algorithm>
#include <numeric>

#include "glyph_cells.h"

namespace glyphbake {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

StrikeScale Lowest(int64_t num, int64_t den) {
  const int64_t g = std::gcd(num, den);
  return {static_cast<int32_t>(num / g), static_cast<int32_t>(den / g)};
}

// The source's coverage, one byte a pixel, rows top first.
void CoverageOf(const GlyphBitmap& source, std::vector<uint8_t>& coverage) {
  const size_t width = static_cast<size_t>(source.width);
  coverage.assign(width * static_cast<size_t>(source.rows), 0);
  const bool mono = source.pixelMode == FT_PIXEL_MODE_MONO;
  if (!mono && source.pixelMode != FT_PIXEL_MODE_GRAY) return;
  for (int32_t r = 0; r < source.rows; ++r) {
    const int64_t stored = source.pitch >= 0 ? r : source.rows - 1 - r;
    const uint8_t* row = source.buffer + stored * (source.pitch >= 0 ? source.pitch : -int64_t{source.pitch});
    uint8_t* to = coverage.data() + static_cast<size_t>(r) * width;
    for (size_t c = 0; c < width; ++c) to[c] = mono ? ((row[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0) : row[c];
  }
}

// For each pixel of the result along one axis, the source pixels it overlaps
// and by how much, in units where a source pixel is num long and a result
// pixel den: source pixel s lies at [(start + s) num, (start + s + 1) num).
// The weights of result pixel x are weights[begin[x]] to weights[begin[x + 1]].
struct Overlaps {
  int64_t first = 0;  // the result's first pixel, from the pen
  std::vector<size_t> begin;
  std::vector<std::pair<int32_t, int64_t>> weights;  // (source pixel, weight)
  size_t Pixels() const { return begin.empty() ? 0 : begin.size() - 1; }
};

void OverlapsOf(int64_t start, int32_t length, StrikeScale scale, Overlaps& overlaps) {
  overlaps.begin.clear();
  overlaps.weights.clear();
  if (length <= 0) return;
  const int64_t num = scale.num, den = scale.den;
  overlaps.first = FloorDiv(start * num, den);
  const int64_t end = CeilDiv((start + length) * num, den);
  for (int64_t x = overlaps.first; x < end; ++x) {
    overlaps.begin.push_back(overlaps.weights.size());
    const int64_t x0 = x * den, x1 = (x + 1) * den;
    const int64_t s0 = std::max<int64_t>(0, FloorDiv(x0, num) - start);
    const int64_t s1 = std::min<int64_t>(length, CeilDiv(x1, num) - start);
    for (int64_t s = s0; s < s1; ++s) {
      const int64_t weight = std::min(x1, (start + s + 1) * num) - std::max(x0, (start + s) * num);
      if (weight > 0) overlaps.weights.emplace_back(static_cast<int32_t>(s), weight);
    }
  }
  overlaps.begin.push_back(overlaps.weights.size());
}

}  // namespace

StrikeScale ScaleToFit(const CellMetrics& cell, const CellMetrics& strike) {
  int64_t num = 1, den = 1;
  // The smaller of the two ratios, compared without division.
  if (strike.cellHeight > 0 && cell.cellHeight < strike.cellHeight) {
    num = cell.cellHeight;
    den = strike.cellHeight;
  }
  if (strike.cellWidth > 0 && cell.cellWidth < strike.cellWidth && int64_t{cell.cellWidth} * den < num * strike.cellWidth) {
    num = cell.cellWidth;
    den = strike.cellWidth;
  }
  if (num <= 0) return {0, 1};
  return Lowest(num, den);
}

GlyphBitmap ScaleGlyphBitmap(const GlyphBitmap& source, StrikeScale scale, std::vector<uint8_t>& pixels) {
  GlyphBitmap scaled;
  scaled.pixelMode = FT_PIXEL_MODE_GRAY;
  scaled.advance = source.advance * scale.num / scale.den;
  pixels.clear();
  if (scale.num <= 0 || source.width <= 0 || source.rows <= 0 || source.buffer == nullptr) return scaled;
  thread_local std::vector<uint8_t> coverage;
  CoverageOf(source, coverage);
  // Columns from the pen rightwards, rows from the baseline downwards.
  thread_local Overlaps across, down;
  OverlapsOf(source.left, source.width, scale, across);
  OverlapsOf(-int64_t{source.top}, source.rows, scale, down);
  const size_t width = across.Pixels(), rows = down.Pixels();
  // Each source row filtered across first.
  thread_local std::vector<int64_t> filtered;
  filtered.assign(width * static_cast<size_t>(source.rows), 0);
  for (int32_t r = 0; r < source.rows; ++r) {
    const uint8_t* from = coverage.data() + static_cast<size_t>(r) * static_cast<size_t>(source.width);
    int64_t* to = filtered.data() + static_cast<size_t>(r) * width;
    for (size_t x = 0; x < width; ++x) {
      int64_t sum = 0;
      for (size_t w = across.begin[x]; w < across.begin[x + 1]; ++w)
        sum += from[across.weights[w].first] * across.weights[w].second;
      to[x] = sum;
    }
  }
  const int64_t area = int64_t{scale.den} * scale.den;
  pixels.assign(width * rows, 0);
  thread_local std::vector<int64_t> sums;
  for (size_t y = 0; y < rows; ++y) {
    sums.assign(width, 0);
    for (size_t w = down.begin[y]; w < down.begin[y + 1]; ++w) {
      const int64_t* from = filtered.data() + static_cast<size_t>(down.weights[w].first) * width;
      const int64_t weight = down.weights[w].second;
      for (size_t x = 0; x < width; ++x) sums[x] += from[x] * weight;
    }
    uint8_t* to = pixels.data() + y * width;
    for (size_t x = 0; x < width; ++x) to[x] = static_cast<uint8_t>((sums[x] + area / 2) / area);
  }
  scaled.width = static_cast<int32_t>(width);
  scaled.rows = static_cast<int32_t>(rows);
  scaled.pitch = static_cast<int32_t>(width);
  scaled.buffer = pixels.data();
  scaled.left = static_cast<int32_t>(across.first);
  scaled.top = static_cast<int32_t>(-down.first);
  return scaled;
}

}  // namespace glyphbake
