#pragma once
// Glyph cells: loads one code point's glyph at the run's size, places it at the
// cell's pen position, clips it to the cell and draws it; and what a cell holds
// between rendering and composing its rows. Uses FreeType's glyph slot, the
// cell metrics and the placeholder.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "cell_metrics.h"
#include "render_settings.h"
#include "sheet.h"
#include "sheet_format.h"
#include "strike_scaling.h"
#include "unknown_placeholder.h"

namespace glyphbake {

// A rendered glyph bitmap as FreeType's glyph slot describes it.
struct GlyphBitmap {
  int32_t rows = 0;
  int32_t width = 0;  // pixels
  int32_t pitch = 0;  // bytes per row; negative when rows are stored bottom row first
  const uint8_t* buffer = nullptr;
  int pixelMode = FT_PIXEL_MODE_NONE;
  int32_t left = 0;  // bitmap_left
  int32_t top = 0;   // bitmap_top
  FT_Pos advance = 0;  // the glyph's horizontal advance, 26.6
};

// Adds the bitmap's coverage, placed at the cell's pen position, into the part
// of the cell that lies in the sheet, saturating at 255.
void DrawGlyphBitmap(SheetView sheet, const GlyphBitmap& bitmap, int32_t cellX, int32_t cellY,
                     int32_t cellWidth, int32_t cellHeight, int32_t penX, int32_t penY);

// The load flags of FT_Load_Glyph for the settings; FT_LOAD_RENDER when
// FreeType renders the glyph as it loads it, else FT_Render_Glyph follows
// with RenderModeOf. By default exactly FT_LOAD_RENDER.
FT_Int32 LoadFlagsOf(const RenderSettings& settings);
// FT_RENDER_MODE_NORMAL, _MONO or _SDF.
FT_Render_Mode RenderModeOf(const RenderSettings& settings);

// Gives the library's distance-field renderers ("sdf" for outlines, "bsdf"
// for bitmaps) the settings' spread; nothing for the other modes. Every
// library of a run that renders is set up the same, so that the cells are
// the same on every thread. Returns FreeType's error.
FT_Error ApplyRenderSettings(FT_Library library, const RenderSettings& settings);

// Renders a glyph at the run's size and sub-pixel offset (FT_Set_Transform,
// then FT_Load_Glyph with LoadFlagsOf, then FT_Render_Glyph where the flags
// do not render). Returns FreeType's error; without one, bitmap describes the
// glyph slot's bitmap until the next load.
FT_Error LoadGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& metrics, GlyphBitmap& bitmap,
                   const RenderSettings& settings = {});
// The glyph slot's bitmap just loaded, as a GlyphBitmap.
void DescribeSlot(const FT_GlyphSlot slot, GlyphBitmap& bitmap);

// What a cell's pixels hold; a format must write pixels of this kind (or
// kColorCellPixels, whose cells RenderColorCell makes, color_cells.h).
inline constexpr PixelKind kCellPixels = PixelKind::kGrey8;

struct GlyphDeleter {
  void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};

// What one cell shows, kept compactly until the cell's rows are composed.
struct CellContent {
  enum class Kind : uint8_t { kEmpty, kPlaceholder, kGlyph };
  Kind kind = Kind::kEmpty;
  FT_Error loadError = 0;  // a glyph that failed to load shows the placeholder
  // The glyph's pixels that lie in the cell: width x height of them, placed
  // at (x, y) from the cell's top-left corner, on an empty cell. Row r of
  // them is at ink + r * inkPitch: in `pixels`, or in the bitmap that
  // FreeType rendered, which a large glyph takes from the glyph slot instead
  // of copying it. A colour cell's pixels are RGBA, inkPitch in bytes.
  int32_t x = 0, y = 0, width = 0, height = 0;
  const uint8_t* ink = nullptr;
  ptrdiff_t inkPitch = 0;
  std::vector<uint8_t> pixels;
  std::unique_ptr<FT_GlyphRec_, GlyphDeleter> rendered;
  FT_Pos advance = 0;    // of the glyph, 26.6
  bool clipped = false;  // whether part of the glyph's bitmap lies outside the cell
  uint8_t font = 0;      // the font of the run's list that drew it: 0 the font, 1 on its fallbacks
};

// A font that cells are drawn from: its face, sized, and the factor by which
// its strike's glyphs are made smaller to fit the run's cell.
struct CellFont {
  FT_Face face = nullptr;
  StrikeScale scale;
};

// Renders the cell of a code point: its glyph clipped to the cell, or the
// placeholder when the face has none or it fails to load.
void RenderCell(FT_Face face, const CellMetrics& metrics, int32_t codePoint, CellContent& cell,
                const RenderSettings& settings = {});
// The same from the first of the fonts that has the code point, in the cell
// and at the pen position of the metrics; the placeholder when none has it.
void RenderCell(const std::vector<CellFont>& fonts, const CellMetrics& metrics, int32_t codePoint, CellContent& cell,
                const RenderSettings& settings = {});

// The cell as empty: one after the block's last code point.
void EmptyCell(CellContent& cell);
// The cell as the placeholder, nothing of an earlier glyph kept, before a glyph is looked for.
void StartCell(CellContent& cell);

// Writes pixel rows y0 to y0 + rows of a cell, cellWidth pixels each, at `at`,
// whose rows are `stride` apart: what PutGlyph or the placeholder would have
// drawn there on a zeroed sheet.
void ComposeCellRows(const CellContent& cell, const CellMetrics& metrics, const PlaceholderStamp& placeholder,
                     int32_t y0, int32_t rows, uint8_t* at, size_t stride);

// The same for cells of pixels of kPixelBytes bytes each, `stride` bytes
// apart; `placeholder` is the placeholder's cell in such pixels.
template <size_t kPixelBytes>
void ComposeRows(const CellContent& cell, const CellMetrics& m, const uint8_t* placeholder, int32_t y0, int32_t rows,
                 uint8_t* at, size_t stride) {
  const size_t rowBytes = static_cast<size_t>(m.cellWidth) * kPixelBytes;
  if (cell.kind == CellContent::Kind::kPlaceholder) {
    const uint8_t* image = placeholder + static_cast<size_t>(y0) * rowBytes;
    for (int32_t r = 0; r < rows; ++r, at += stride, image += rowBytes) std::memcpy(at, image, rowBytes);
    return;
  }
  const size_t left = static_cast<size_t>(cell.x) * kPixelBytes;
  const size_t inked = static_cast<size_t>(cell.width) * kPixelBytes;
  for (int32_t y = y0; y < y0 + rows; ++y, at += stride) {
    if (cell.kind != CellContent::Kind::kGlyph || y < cell.y || y >= cell.y + cell.height) {
      std::memset(at, 0, rowBytes);
      continue;
    }
    // Only what lies beside the glyph's pixels is cleared.
    std::memset(at, 0, left);
    std::memcpy(at + left, cell.ink + (y - cell.y) * cell.inkPitch, inked);
    std::memset(at + left + inked, 0, rowBytes - left - inked);
  }
}

// The columns of the cell that may hold anything but 0 in pixel rows y0 to
// y1: [first, end), first == end when there are none.
std::pair<int32_t, int32_t> InkColumns(const CellContent& cell, const CellMetrics& metrics, int32_t y0, int32_t y1);

// Writes pixel rows y0 to y0 + rows of the cell's columns [first, end) at
// `at`, whose rows are `stride` apart: those of InkColumns for those rows.
void ComposeInkRows(const CellContent& cell, const CellMetrics& metrics, const PlaceholderStamp& placeholder,
                    int32_t y0, int32_t rows, int32_t first, int32_t end, uint8_t* at, size_t stride);

}  // namespace glyphbake
