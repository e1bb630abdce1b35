/*
 * Renders code points into cells of premultiplied RGBA pixels. The first font that maps a code
 * point supplies the glyph. Its font's place in the list decides how it is positioned: the first
 * font scales about the cell's corner, a fallback about the pen. Both cases are written as a
 * placement and go through one drawing routine, which loads the glyph, finds its box in the cell,
 * cuts it to the cell and fills the pixels. The cell is reused between code points, so it is reset
 * before each one, and it then keeps its own copy of the pixels, since the glyph slot is
 * overwritten by the next load.
 */
#include "color_cells.h"

#include <algorithm>
#include <cstring>

namespace glyphbake {

namespace {

constexpr size_t kRgba = 4;

const uint8_t* RowOf(const GlyphBitmap& bitmap, int64_t r) {
  if (bitmap.pitch >= 0) return bitmap.buffer + r * bitmap.pitch;
  // Stored bottom row first: the top row is the last one in memory.
  return bitmap.buffer + (bitmap.rows - 1 - r) * -int64_t{bitmap.pitch};
}

// Division in C++ rounds toward zero, which would move a box left of or above the origin inward:
// -3 / 2 is -1, while FloorDiv(-3, 2) is -2. The divisor must be positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

}  // namespace

std::vector<uint8_t> RgbaOfBitmap(const GlyphBitmap& bitmap) {
  const size_t width = static_cast<size_t>(std::max(bitmap.width, 0));
  // Zero is transparent black, which is what pixels of an unhandled mode keep.
  std::vector<uint8_t> rgba(width * static_cast<size_t>(std::max(bitmap.rows, 0)) * kRgba, 0);
  for (int32_t r = 0; r < bitmap.rows; ++r) {
    const uint8_t* src = RowOf(bitmap, r);
    uint8_t* dst = rgba.data() + static_cast<size_t>(r) * width * kRgba;
    for (size_t c = 0; c < width; ++c, dst += kRgba) {
      switch (bitmap.pixelMode) {
        case FT_PIXEL_MODE_BGRA:
          dst[0] = src[4 * c + 2];
          dst[1] = src[4 * c + 1];
          dst[2] = src[4 * c];
          dst[3] = src[4 * c + 3];
          break;
        case FT_PIXEL_MODE_GRAY:
          // White premultiplied by its coverage has that coverage in all four bytes: 128 gives
          // 128, 128, 128, 128.
          std::memset(dst, src[c], kRgba);
          break;
        case FT_PIXEL_MODE_MONO:
          // The leftmost pixel is the highest bit of its byte, so column 10 is bit 5 of byte 1.
          std::memset(dst, ((src[c / 8] >> (7 - c % 8)) & 1) ? 255 : 0, kRgba);
          break;
        default:
          break;  // other modes show nothing, as in grey cells
      }
    }
  }
  return rgba;
}

void ScaleByArea(const uint8_t* image, int32_t width, int32_t height, int64_t left, int64_t top, int32_t num,
                 int32_t den, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t* out) {
  ScaleImageByArea(image, kRgba, width, height, left, top, num, den, x0, y0, x1, y1, out);
}

namespace {

// Where a loaded glyph's pixels go: loaded at the sub-pixel offset of
// `loaded`, its bitmap placed from the pen (penX, penY) of a grid scaled by
// num / den, which lies at (offsetX, offsetY) of the cell.
struct ColorPlacement {
  const CellMetrics* loaded = nullptr;
  int64_t penX = 0, penY = 0;
  int64_t num = 1, den = 1;
  int64_t offsetX = 0, offsetY = 0;
  bool scaled = false;
};

// Loads the glyph in colour and puts its RGBA pixels, scaled by area where asked, in the cell.
void DrawColorGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& m, const ColorPlacement& at,
                    CellContent& cell, const RenderSettings& settings) {
  FT_Vector delta{at.loaded->subpixelDelta.x, at.loaded->subpixelDelta.y};
  // The transform stays set on the face, so it is given anew for each glyph, with the offset of
  // the metrics it is loaded at.
  FT_Set_Transform(face, nullptr, &delta);
  // In grey mode LoadFlagsOf includes FT_LOAD_RENDER for every hinting, so no separate render call
  // follows. On an error the cell stays the placeholder StartCell made it, with loadError telling
  // why.
  cell.loadError = FT_Load_Glyph(face, glyphIndex, LoadFlagsOf(settings) | FT_LOAD_COLOR);
  if (cell.loadError != 0) return;
  GlyphBitmap bitmap;
  DescribeSlot(face->glyph, bitmap);
  cell.kind = CellContent::Kind::kGlyph;
  cell.advance = bitmap.advance;
  // StartCell leaves the size of the previous glyph in place. It is cleared before the early
  // returns, so that a space keeps its advance but shows no ink.
  cell.width = cell.height = 0;
  if (bitmap.width <= 0 || bitmap.rows <= 0) return;
  // The glyph's box in the cell, scaled if its strike is.
  const int64_t left = at.penX + bitmap.left, top = at.penY - bitmap.top;
  // Rounding outward keeps the pixels that are only partly covered. With left 3, width 5, scale
  // 1/2 and offset 10, the box runs from 10 + 1 to 10 + 4, three columns.
  const int64_t boxLeft = at.offsetX + FloorDiv(left * at.num, at.den);
  const int64_t boxRight = at.offsetX + CeilDiv((left + bitmap.width) * at.num, at.den);
  const int64_t boxTop = at.offsetY + FloorDiv(top * at.num, at.den);
  const int64_t boxBottom = at.offsetY + CeilDiv((top + bitmap.rows) * at.num, at.den);
  cell.clipped = boxLeft < 0 || boxTop < 0 || boxRight > m.cellWidth || boxBottom > m.cellHeight;
  const int64_t x0 = std::max<int64_t>(boxLeft, 0), x1 = std::min<int64_t>(boxRight, m.cellWidth);
  const int64_t y0 = std::max<int64_t>(boxTop, 0), y1 = std::min<int64_t>(boxBottom, m.cellHeight);
  if (x0 >= x1 || y0 >= y1) return;
  cell.x = static_cast<int32_t>(x0);
  cell.y = static_cast<int32_t>(y0);
  cell.width = static_cast<int32_t>(x1 - x0);
  cell.height = static_cast<int32_t>(y1 - y0);
  const size_t rowBytes = static_cast<size_t>(cell.width) * kRgba;
  const std::vector<uint8_t> rgba = RgbaOfBitmap(bitmap);
  cell.pixels.resize(rowBytes * static_cast<size_t>(cell.height));
  // Taken after the resize, which may move the buffer. Both branches below write every pixel, so
  // the old contents need no clearing.
  cell.ink = cell.pixels.data();
  cell.inkPitch = static_cast<ptrdiff_t>(rowBytes);
  if (at.scaled) {
    // The target part is given in the scaled grid, so the offset is taken off again, while left
    // and top stay in the bitmap's unscaled pixels.
    ScaleByArea(rgba.data(), bitmap.width, bitmap.rows, left, top, static_cast<int32_t>(at.num),
                static_cast<int32_t>(at.den), x0 - at.offsetX, y0 - at.offsetY, x1 - at.offsetX, y1 - at.offsetY,
                cell.pixels.data());
    return;
  }
  // Unscaled, the box starts at offset + top, so y0 less both is the number of rows cut off above:
  // a box from -2 starts at bitmap row 2. Columns work the same way.
  const size_t bitmapRow = static_cast<size_t>(bitmap.width) * kRgba;
  for (int32_t r = 0; r < cell.height; ++r)
    std::memcpy(cell.pixels.data() + static_cast<size_t>(r) * rowBytes,
                rgba.data() + static_cast<size_t>(y0 - at.offsetY - top + r) * bitmapRow +
                    static_cast<size_t>(x0 - at.offsetX - left) * kRgba,
                rowBytes);
}

// The first font's glyph: a scaled strike's loaded at the strike's size and
// pen, its cell scaled to the run's about the cell's corner.
void DrawFirstFontGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& m, const StrikeScaling& scaling,
                        CellContent& cell, const RenderSettings& settings) {
  ColorPlacement at;
  at.loaded = scaling.scaled ? &scaling.strike : &m;
  at.penX = at.loaded->penX;
  at.penY = at.loaded->penY;
  if (scaling.scaled) {
    at.num = scaling.height;
    // A strike cell 128 high for a run of height 32 scales by 32/128; the floor of 1 keeps the
    // divisor from being zero.
    at.den = std::max(scaling.strike.cellHeight, 1);
    at.scaled = true;
  }
  DrawColorGlyph(face, glyphIndex, m, at, cell, settings);
  if (scaling.scaled) cell.advance = ScaleToHeight(To32(cell.advance), scaling);
}

// A fallback's glyph at the run's pen, a strike's made smaller about the pen.
void DrawFallbackGlyph(const CellFont& font, FT_UInt glyphIndex, const CellMetrics& m, CellContent& cell,
                       const RenderSettings& settings) {
  ColorPlacement at;
  at.loaded = &m;
  // With the pen left at 0 in the scaled grid and added only as the offset, scaling shrinks the
  // glyph toward the pen and the baseline stays where it is.
  at.offsetX = m.penX;
  at.offsetY = m.penY;
  if (font.scale.Reduces()) {
    at.num = font.scale.num;
    at.den = font.scale.den;
    at.scaled = true;
  }
  DrawColorGlyph(font.face, glyphIndex, m, at, cell, settings);
  // A failed load left the advance at 0, which scaling does not change.
  if (at.scaled) cell.advance = cell.advance * at.num / at.den;
}

}  // namespace

void RenderColorCell(const std::vector<CellFont>& fonts, const CellMetrics& m, const StrikeScaling& scaling,
                     int32_t codePoint, CellContent& cell, const RenderSettings& settings) {
  StartCell(cell);
  for (size_t i = 0; i < fonts.size(); ++i) {
    const FT_UInt glyphIndex = FT_Get_Char_Index(fonts[i].face, static_cast<FT_ULong>(codePoint));
    if (glyphIndex == 0) continue;
    cell.font = static_cast<uint8_t>(i);
    if (i == 0)
      DrawFirstFontGlyph(fonts[i].face, glyphIndex, m, scaling, cell, settings);
    else
      DrawFallbackGlyph(fonts[i], glyphIndex, m, cell, settings);
    // The search ends at the first font that maps the code point, even if its glyph failed to
    // load: later fonts are not tried. If none maps it, the cell stays the placeholder.
    return;
  }
}

std::vector<uint8_t> RgbaPlaceholder(const PlaceholderStamp& placeholder, const CellMetrics& m) {
  const size_t pixels = static_cast<size_t>(m.cellWidth) * static_cast<size_t>(m.cellHeight);
  std::vector<uint8_t> rgba(pixels * kRgba);
  for (size_t i = 0; i < pixels; ++i) std::memset(rgba.data() + i * kRgba, placeholder.CellImage()[i], kRgba);
  return rgba;
}

void ComposeColorCellRows(const CellContent& cell, const CellMetrics& m, const uint8_t* placeholder, int32_t y0,
                          int32_t rows, uint8_t* at, size_t stride) {
  // Grey cells use the same template with 1 byte per pixel; with 4, the placeholder must be the
  // image from RgbaPlaceholder, as CellImage holds only a quarter of the bytes.
  ComposeRows<kRgba>(cell, m, placeholder, y0, rows, at, stride);
}

}  // namespace glyphbake
