#pragma once
// Colour cells: a code point's glyph loaded in colour (FT_LOAD_COLOR: CBDT,
// sbix and COLR glyphs as FreeType renders them, BGRA and premultiplied) into
// a cell of premultiplied RGBA pixels, grey and 1-bit glyphs white over their
// coverage, from the first of a list of fonts that maps the code point; a
// colour strike scaled to the cell height by area averaging; and
// the cell's rows composed, the placeholder white over its levels. Uses glyph
// cells (CellContent, DescribeSlot), the cell metrics and the placeholder.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cell_metrics.h"
#include "glyph_cells.h"
#include "sheet_format.h"
#include "unknown_placeholder.h"

namespace glyphbake {

// What a colour cell's pixels hold: 4 bytes each, R, G, B, A.
inline constexpr PixelKind kColorCellPixels = PixelKind::kRgba8;

// The bitmap's pixels as premultiplied RGBA, width x height, row by row: BGRA
// reordered, GRAY and MONO white over their coverage, other modes empty.
std::vector<uint8_t> RgbaOfBitmap(const GlyphBitmap& bitmap);

// A premultiplied RGBA image of width x height pixels whose top-left pixel
// lies at (left, top) of a grid scaled by num / den, drawn into the part
// [x0, x1) x [y0, y1) of the scaled grid: each pixel there the mean of the
// image over its square, weighted by area, rounded. `out` holds (x1 - x0) x
// (y1 - y0) pixels, row by row.
void ScaleByArea(const uint8_t* image, int32_t width, int32_t height, int64_t left, int64_t top, int32_t num,
                 int32_t den, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t* out);

// Renders the cell of a code point as RenderCell over the fonts does, with
// the glyph in colour: its pixels RGBA, 4 bytes each. The first font's scaled
// strike's glyph is loaded at the strike's size and scaled to the cell, as its
// metrics are; a fallback's strike is made smaller by its StrikeScale about
// the pen, by ScaleByArea. Outlines are hinted as the settings say; their
// mode is grey.
void RenderColorCell(const std::vector<CellFont>& fonts, const CellMetrics& metrics, const StrikeScaling& scaling,
                     int32_t codePoint, CellContent& cell, const RenderSettings& settings = {});

// The placeholder's cell as RGBA: white over its levels, premultiplied.
std::vector<uint8_t> RgbaPlaceholder(const PlaceholderStamp& placeholder, const CellMetrics& metrics);

// Writes pixel rows y0 to y0 + rows of a colour cell, cellWidth RGBA pixels
// each, at `at`, whose rows are `stride` bytes apart; `placeholder` is the
// cell of RgbaPlaceholder.
void ComposeColorCellRows(const CellContent& cell, const CellMetrics& metrics, const uint8_t* placeholder,
                          int32_t y0, int32_t rows, uint8_t* at, size_t stride);

}  // namespace glyphbake
