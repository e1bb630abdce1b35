#pragma once
// Strike scaling: the glyphs of a font of bitmap strikes alone, drawn in the
// cell of another font, made smaller by an area filter so that the strike
// fits that cell. Uses the cell metrics and the glyph bitmap of glyph cells.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cell_metrics.h"

namespace glyphbake {

struct GlyphBitmap;

// A factor num / den by which a strike's glyphs are made smaller, in lowest
// terms; 1 / 1 leaves them as they are.
struct StrikeScale {
  int32_t num = 1;
  int32_t den = 1;
  bool Reduces() const { return num < den; }
  bool operator==(const StrikeScale&) const = default;
};

// The largest factor, at most 1, by which a strike's cell (its height and its
// width, as its own run would size them) fits into the cell of the run.
StrikeScale ScaleToFit(const CellMetrics& cell, const CellMetrics& strike);

// The bitmap made smaller by the factor about the pen position: each pixel of
// the result the mean of the source's coverage over its area, rounded to the
// nearest (halves up). A MONO bitmap's pixels count as 0 or 255; a bitmap of
// any other mode but GRAY gives no pixels. The result is GRAY, its pixels in
// `pixels`, its advance scaled too.
GlyphBitmap ScaleGlyphBitmap(const GlyphBitmap& source, StrikeScale scale, std::vector<uint8_t>& pixels);

// The area filter of both: an image of `channels` bytes a pixel, width x
// height of them, whose top-left pixel lies at (left, top) of a grid scaled by
// num / den, drawn into the part [x0, x1) x [y0, y1) of the scaled grid: each
// pixel there the mean of the image over its square, weighted by area,
// rounded to the nearest (halves up). `out` holds (x1 - x0) x (y1 - y0)
// pixels, row by row.
void ScaleImageByArea(const uint8_t* image, size_t channels, int32_t width, int32_t height, int64_t left,
                      int64_t top, int32_t num, int32_t den, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                      uint8_t* out);

}  // namespace glyphbake
