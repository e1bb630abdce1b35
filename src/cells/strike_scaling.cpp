/*
 * Finds how much a strike must shrink to fit a cell and shrinks bitmaps by that factor. ScaleToFit
 * yields the fraction; ScaleGlyphBitmap takes it, unpacks the source to one byte a pixel, works
 * out the box the result covers around the pen, and has ScaleImageByArea fill it. All positions
 * and weights are integers, so no floating-point rounding enters. The scratch buffers are
 * thread_local: threads do not share them, and a later call on the same thread reuses their
 * memory.
 */
#include "strike_scaling.h"

#include <algorithm>
#include <numeric>

#include "glyph_cells.h"

namespace glyphbake {

namespace {

// Rounds towards minus infinity where plain division rounds towards zero: -7 / 2 gives -4, not -3.
// Positions left of the pen or above the baseline are negative and depend on this. b must be
// positive.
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
    // With a negative pitch the top row is the last in memory: of 3 rows at pitch -4, row 0 is
    // read at byte 8.
    const int64_t stored = source.pitch >= 0 ? r : source.rows - 1 - r;
    const uint8_t* row = source.buffer + stored * (source.pitch >= 0 ? source.pitch : -int64_t{source.pitch});
    uint8_t* to = coverage.data() + static_cast<size_t>(r) * width;
    // The leftmost MONO pixel is the highest bit of its byte: pixel 10 is bit 5 of byte 1.
    for (size_t c = 0; c < width; ++c) to[c] = mono ? ((row[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0) : row[c];
  }
}

// The length that unit a of the image, [a * num, (a + 1) * num), shares with
// unit t of the scaled grid, [t * den, (t + 1) * den).
int64_t Overlap(int64_t a, int64_t t, int64_t num, int64_t den) {
  return std::max<int64_t>(0, std::min((a + 1) * num, (t + 1) * den) - std::max(a * num, t * den));
}

}  // namespace

StrikeScale ScaleToFit(const CellMetrics& cell, const CellMetrics& strike) {
  int64_t num = 1, den = 1;
  // The smaller of the two ratios, compared without division.
  if (strike.cellHeight > 0 && cell.cellHeight < strike.cellHeight) {
    num = cell.cellHeight;
    den = strike.cellHeight;
  }
  // Cross-multiplied against the ratio so far: height 32 of 128 and width 20 of 100 compare 20 *
  // 128 = 2560 with 32 * 100 = 3200, so the width wins and the result is 1 / 5.
  if (strike.cellWidth > 0 && cell.cellWidth < strike.cellWidth && int64_t{cell.cellWidth} * den < num * strike.cellWidth) {
    num = cell.cellWidth;
    den = strike.cellWidth;
  }
  if (num <= 0) return {0, 1};
  return Lowest(num, den);
}

void ScaleImageByArea(const uint8_t* image, size_t channels, int32_t width, int32_t height, int64_t left,
                      int64_t top, int32_t num, int32_t den, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                      uint8_t* out) {
  const size_t columns = static_cast<size_t>(x1 - x0);
  // Each row of the image scaled across first, then the rows scaled down.
  thread_local std::vector<uint64_t> across;
  across.assign(static_cast<size_t>(height) * columns * channels, 0);
  for (int64_t x = x0; x < x1; ++x) {
    // The image columns that touch output column x, cut to the image. At 2 / 3, column 0 spans [0,
    // 3) and takes image column 0 with weight 2 and column 1 with weight 1.
    const int64_t a0 = std::max(FloorDiv(x * den, num), left);
    const int64_t a1 = std::min(FloorDiv((x + 1) * den - 1, num) + 1, left + width);
    for (int64_t a = a0; a < a1; ++a) {
      const uint64_t weight = static_cast<uint64_t>(Overlap(a, x, num, den));
      for (int32_t r = 0; r < height; ++r) {
        const uint8_t* src =
            image + (static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(a - left)) * channels;
        uint64_t* sum = across.data() + (static_cast<size_t>(r) * columns + static_cast<size_t>(x - x0)) * channels;
        for (size_t k = 0; k < channels; ++k) sum[k] += weight * src[k];
      }
    }
  }
  // Weights add up to den in each pass, hence den squared. The divisor stays whole at the image's
  // edge, so what lies outside the image counts as 0.
  const uint64_t area = uint64_t(den) * uint64_t(den);
  thread_local std::vector<uint64_t> sums;
  sums.resize(columns * channels);
  for (int64_t y = y0; y < y1; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    const int64_t a0 = std::max(FloorDiv(y * den, num), top);
    const int64_t a1 = std::min(FloorDiv((y + 1) * den - 1, num) + 1, top + height);
    for (int64_t a = a0; a < a1; ++a) {
      const uint64_t weight = static_cast<uint64_t>(Overlap(a, y, num, den));
      const uint64_t* row = across.data() + static_cast<size_t>(a - top) * columns * channels;
      for (size_t k = 0; k < columns * channels; ++k) sums[k] += weight * row[k];
    }
    uint8_t* dst = out + static_cast<size_t>(y - y0) * columns * channels;
    for (size_t k = 0; k < columns * channels; ++k)
      dst[k] = static_cast<uint8_t>(std::min<uint64_t>(255, (sums[k] + area / 2) / area));
  }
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
  const int64_t left = source.left, top = -int64_t{source.top};
  // The box is widened outwards to whole pixels so that no edge coverage is lost: top -10 with 12
  // rows at 1 / 4 gives rows -3 to 1, four of them.
  const int64_t x0 = FloorDiv(left * scale.num, scale.den), x1 = CeilDiv((left + source.width) * scale.num, scale.den);
  const int64_t y0 = FloorDiv(top * scale.num, scale.den), y1 = CeilDiv((top + source.rows) * scale.num, scale.den);
  pixels.resize(static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0));
  ScaleImageByArea(coverage.data(), 1, source.width, source.rows, left, top, scale.num, scale.den, x0, y0, x1, y1,
                   pixels.data());
  scaled.width = static_cast<int32_t>(x1 - x0);
  scaled.rows = static_cast<int32_t>(y1 - y0);
  scaled.pitch = scaled.width;
  // Points into the caller's vector, so the bitmap is valid only while `pixels` is neither changed
  // nor destroyed.
  scaled.buffer = pixels.data();
  scaled.left = static_cast<int32_t>(x0);
  scaled.top = static_cast<int32_t>(-y0);
  return scaled;
}

}  // namespace glyphbake
