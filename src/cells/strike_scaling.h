#pragma once
// Strike scaling: the glyphs of a font of bitmap strikes alone, drawn in the
// cell of another font, made smaller by an area filter so that the strike
// fits that cell. Uses the cell metrics and the glyph bitmap of glyph cells.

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

}  // namespace glyphbake
