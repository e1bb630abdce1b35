#include "glyph_cells.h"

#include FT_MODULE_H

#include <algorithm>
#include <array>
#include <cstring>

namespace glyphbake {

namespace {

const uint8_t* BitmapRow(const GlyphBitmap& bitmap, int64_t r) {
  if (bitmap.pitch >= 0) return bitmap.buffer + r * bitmap.pitch;
  // Stored bottom row first: the top row is the last one in memory.
  return bitmap.buffer + (bitmap.rows - 1 - r) * -int64_t{bitmap.pitch};
}

// The 8 pixels of each byte of a MONO bitmap row, 0 or 255, first pixel first.
constexpr std::array<std::array<uint8_t, 8>, 256> kMonoPixels = [] {
  std::array<std::array<uint8_t, 8>, 256> pixels{};
  for (size_t b = 0; b < 256; ++b)
    for (size_t j = 0; j < 8; ++j) pixels[b][j] = ((b >> (7 - j)) & 1) ? 255 : 0;
  return pixels;
}();

// Adds the pixels of columns c0 to c1 of a MONO bitmap row at dst, whole
// bytes of it 8 pixels at a time. A pixel of 255 added saturates, one of 0
// adds nothing: either is the sheet's pixel OR the bitmap's.
void AddMonoRow(const uint8_t* src, int64_t c0, int64_t c1, uint8_t* dst) {
  int64_t c = c0;
  for (; c < c1 && (c & 7) != 0; ++c) *dst++ |= kMonoPixels[src[c >> 3]][c & 7];
  for (; c + 8 <= c1; c += 8, dst += 8) {
    uint64_t sheet, bits;
    std::memcpy(&sheet, dst, 8);
    std::memcpy(&bits, kMonoPixels[src[c >> 3]].data(), 8);
    sheet |= bits;
    std::memcpy(dst, &sheet, 8);
  }
  for (; c < c1; ++c) *dst++ |= kMonoPixels[src[c >> 3]][c & 7];
}

uint8_t SaturatingAdd(uint8_t a, uint8_t b) {
  const int sum = a + b;
  return static_cast<uint8_t>(sum > 255 ? 255 : sum);
}

}  // namespace

void DrawGlyphBitmap(SheetView sheet, const GlyphBitmap& bitmap, int32_t cellX, int32_t cellY,
                     int32_t cellWidth, int32_t cellHeight, int32_t penX, int32_t penY) {
  const bool gray = bitmap.pixelMode == FT_PIXEL_MODE_GRAY;
  if (!gray && bitmap.pixelMode != FT_PIXEL_MODE_MONO) return;  // other modes add nothing
  const int64_t left = int64_t{cellX} + penX + bitmap.left;
  const int64_t top = int64_t{cellY} + penY - bitmap.top;
  // The cell as far as it lies in the sheet.
  const int64_t x0 = std::max<int64_t>(cellX, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{cellX} + cellWidth, sheet.width);
  const int64_t y0 = std::max<int64_t>(cellY, 0);
  const int64_t y1 = std::min<int64_t>(int64_t{cellY} + cellHeight, sheet.height);
  const int64_t c0 = std::max<int64_t>(0, x0 - left);
  const int64_t c1 = std::min<int64_t>(bitmap.width, x1 - left);
  const int64_t r0 = std::max<int64_t>(0, y0 - top);
  const int64_t r1 = std::min<int64_t>(bitmap.rows, y1 - top);
  if (c0 >= c1) return;  // no column of the bitmap falls in the cell
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* src = BitmapRow(bitmap, r);
    // Points at column c0 of the bitmap, which lies in the sheet.
    uint8_t* dst = sheet.Row(top + r) + (left + c0);
    if (gray) {
      for (int64_t c = c0; c < c1; ++c) dst[c - c0] = SaturatingAdd(dst[c - c0], src[c]);
    } else {
      AddMonoRow(src, c0, c1, dst);
    }
  }
}

FT_Int32 LoadFlagsOf(const RenderSettings& settings) {
  const bool mono = settings.mode == RenderMode::kMono;
  switch (settings.hinting) {
    case Hinting::kNormal:
      // Hinted for the mode it is rendered in.
      if (mono) return FT_LOAD_TARGET_MONO | FT_LOAD_RENDER;
      return settings.mode == RenderMode::kSdf ? FT_LOAD_DEFAULT : FT_LOAD_RENDER;
    case Hinting::kLight:
      // Light hinting renders grey as it loads; any other mode is rendered after.
      return settings.mode == RenderMode::kGrey ? FT_LOAD_TARGET_LIGHT | FT_LOAD_RENDER : FT_LOAD_TARGET_LIGHT;
    case Hinting::kNone:
      break;
  }
  if (mono) return FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO | FT_LOAD_RENDER;
  return settings.mode == RenderMode::kSdf ? FT_LOAD_NO_HINTING : FT_LOAD_NO_HINTING | FT_LOAD_RENDER;
}

FT_Render_Mode RenderModeOf(const RenderSettings& settings) {
  switch (settings.mode) {
    case RenderMode::kMono:
      return FT_RENDER_MODE_MONO;
    case RenderMode::kSdf:
      return FT_RENDER_MODE_SDF;
    case RenderMode::kGrey:
      break;
  }
  return FT_RENDER_MODE_NORMAL;
}

FT_Error ApplyRenderSettings(FT_Library library, const RenderSettings& settings) {
  if (settings.mode != RenderMode::kSdf) return 0;
  const FT_Int spread = settings.spread;
  if (FT_Error error = FT_Property_Set(library, "sdf", "spread", &spread)) return error;
  return FT_Property_Set(library, "bsdf", "spread", &spread);
}

FT_Error LoadGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& metrics, GlyphBitmap& bitmap,
                   const RenderSettings& settings) {
  FT_Vector delta{metrics.subpixelDelta.x, metrics.subpixelDelta.y};
  FT_Set_Transform(face, nullptr, &delta);
  const FT_Int32 flags = LoadFlagsOf(settings);
  if (FT_Error error = FT_Load_Glyph(face, glyphIndex, flags)) return error;
  const FT_GlyphSlot slot = face->glyph;
  // A strike's bitmap is kept as it is, as FT_LOAD_RENDER keeps it; only a distance field is made of it.
  const bool rendered = (flags & FT_LOAD_RENDER) != 0 ||
                        (slot->format == FT_GLYPH_FORMAT_BITMAP && settings.mode != RenderMode::kSdf);
  if (!rendered)
    if (FT_Error error = FT_Render_Glyph(slot, RenderModeOf(settings))) return error;
  DescribeSlot(slot, bitmap);
  return 0;
}

void DescribeSlot(const FT_GlyphSlot slot, GlyphBitmap& bitmap) {
  // A damaged bitmap font can give a glyph a size but no pixels: it shows nothing.
  const bool hasPixels = slot->bitmap.buffer != nullptr;
  bitmap.rows = hasPixels ? static_cast<int32_t>(slot->bitmap.rows) : 0;
  bitmap.width = hasPixels ? static_cast<int32_t>(slot->bitmap.width) : 0;
  bitmap.pitch = slot->bitmap.pitch;
  bitmap.buffer = slot->bitmap.buffer;
  bitmap.pixelMode = slot->bitmap.pixel_mode;
  bitmap.left = slot->bitmap_left;
  bitmap.top = slot->bitmap_top;
  bitmap.advance = slot->advance.x;
}

namespace {

// Bitmaps of at least this many pixels in the cell are taken from the glyph slot.
constexpr size_t kTakenPixels = 16384;

// Under mono, grey levels from this one up are ink.
constexpr uint8_t kMonoThreshold = 128;

// Takes the bitmap just rendered from the glyph slot, which then renders the
// next glyph into a bitmap of its own; the bitmap stays where it was. A slot
// that does not own its bitmap would hand over a copy: then nothing is taken.
bool TakeBitmap(FT_Face face, CellContent& cell) {
  FT_Glyph glyph = nullptr;
  if (FT_Get_Glyph(face->glyph, &glyph) != 0) return false;
  cell.rendered.reset(glyph);
  if (reinterpret_cast<FT_BitmapGlyph>(glyph)->bitmap.buffer == face->glyph->bitmap.buffer) return true;
  cell.rendered.reset();  // a copy: the slot keeps its own
  return false;
}

}  // namespace

void StartCell(CellContent& cell) {
  cell.rendered.reset();
  cell.loadError = 0;
  cell.kind = CellContent::Kind::kPlaceholder;
  cell.advance = 0;
  cell.clipped = false;
  cell.font = 0;
}

namespace {

void RenderGlyph(FT_Face face, StrikeScale scale, const CellMetrics& m, FT_UInt glyphIndex, CellContent& cell,
                 const RenderSettings& settings) {
  GlyphBitmap bitmap;
  cell.loadError = LoadGlyph(face, glyphIndex, m, bitmap, settings);
  if (cell.loadError != 0) return;
  thread_local std::vector<uint8_t> scaledPixels;
  const bool scaled = scale.Reduces();
  if (scaled) bitmap = ScaleGlyphBitmap(bitmap, scale, scaledPixels);
  cell.kind = CellContent::Kind::kGlyph;
  // The part of the placed bitmap that lies in the cell.
  const int64_t left = int64_t{m.penX} + bitmap.left, top = int64_t{m.penY} - bitmap.top;
  const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + bitmap.width, m.cellWidth);
  const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + bitmap.rows, m.cellHeight);
  cell.advance = bitmap.advance;
  cell.clipped = bitmap.width > 0 && bitmap.rows > 0 &&
                 (left < 0 || top < 0 || left + bitmap.width > m.cellWidth || top + bitmap.rows > m.cellHeight);
  cell.width = cell.height = 0;
  if (x0 >= x1 || y0 >= y1) return;
  cell.x = static_cast<int32_t>(x0);
  cell.y = static_cast<int32_t>(y0);
  cell.width = static_cast<int32_t>(x1 - x0);
  cell.height = static_cast<int32_t>(y1 - y0);
  const size_t width = static_cast<size_t>(cell.width);
  cell.ink = nullptr;
  cell.inkPitch = cell.width;
  if (bitmap.pixelMode == FT_PIXEL_MODE_GRAY) {
    // Added to an empty cell, grey coverage is as it is: a large bitmap is
    // taken from the glyph slot, a small one is copied, which costs less than
    // taking it. Under mono a grey bitmap (a font's grey strike) is copied
    // and cut to two levels.
    const bool twoLevels = settings.mode == RenderMode::kMono;
    if (!scaled && !twoLevels && width * static_cast<size_t>(cell.height) >= kTakenPixels && TakeBitmap(face, cell)) {
      cell.ink = BitmapRow(bitmap, y0 - top) + (x0 - left);
      cell.inkPitch = bitmap.pitch;
      return;
    }
    cell.pixels.resize(width * static_cast<size_t>(cell.height));
    for (int32_t r = 0; r < cell.height; ++r)
      std::memcpy(cell.pixels.data() + static_cast<size_t>(r) * width, BitmapRow(bitmap, y0 - top + r) + (x0 - left),
                  width);
    if (twoLevels)
      for (uint8_t& pixel : cell.pixels) pixel = pixel >= kMonoThreshold ? 255 : 0;
    cell.ink = cell.pixels.data();
    return;
  }
  cell.pixels.assign(width * static_cast<size_t>(cell.height), 0);
  cell.ink = cell.pixels.data();
  // Drawn as into the cell, with the sheet reduced to that part of it.
  DrawGlyphBitmap({cell.width, cell.height, cell.pixels.data()}, bitmap, -cell.x, -cell.y, m.cellWidth,
                  m.cellHeight, m.penX, m.penY);
}

}  // namespace

void RenderCell(FT_Face face, const CellMetrics& m, int32_t codePoint, CellContent& cell,
                const RenderSettings& settings) {
  StartCell(cell);
  const FT_UInt glyphIndex = FT_Get_Char_Index(face, static_cast<FT_ULong>(codePoint));
  if (glyphIndex != 0) RenderGlyph(face, {}, m, glyphIndex, cell, settings);
}

void RenderCell(const std::vector<CellFont>& fonts, const CellMetrics& m, int32_t codePoint, CellContent& cell,
                const RenderSettings& settings) {
  StartCell(cell);
  for (size_t i = 0; i < fonts.size(); ++i) {
    const FT_UInt glyphIndex = FT_Get_Char_Index(fonts[i].face, static_cast<FT_ULong>(codePoint));
    if (glyphIndex == 0) continue;
    cell.font = static_cast<uint8_t>(i);
    RenderGlyph(fonts[i].face, fonts[i].scale, m, glyphIndex, cell, settings);
    return;
  }
}

void EmptyCell(CellContent& cell) {
  cell.rendered.reset();
  cell.kind = CellContent::Kind::kEmpty;
  cell.font = 0;
  cell.loadError = 0;
  cell.advance = 0;
  cell.clipped = false;
}

void ComposeCellRows(const CellContent& cell, const CellMetrics& m, const PlaceholderStamp& placeholder,
                     int32_t y0, int32_t rows, uint8_t* at, size_t stride) {
  ComposeRows<1>(cell, m, placeholder.CellImage(), y0, rows, at, stride);
}

std::pair<int32_t, int32_t> InkColumns(const CellContent& cell, const CellMetrics& m, int32_t y0, int32_t y1) {
  if (cell.kind == CellContent::Kind::kPlaceholder) return {0, m.cellWidth};
  if (cell.kind == CellContent::Kind::kGlyph && cell.width > 0 && cell.y < y1 && cell.y + cell.height > y0)
    return {cell.x, cell.x + cell.width};
  return {0, 0};
}

void ComposeInkRows(const CellContent& cell, const CellMetrics& m, const PlaceholderStamp& placeholder, int32_t y0,
                    int32_t rows, int32_t first, int32_t end, uint8_t* at, size_t stride) {
  const size_t n = static_cast<size_t>(end - first);
  for (int32_t y = y0; y < y0 + rows; ++y, at += stride) {
    if (cell.kind == CellContent::Kind::kPlaceholder)
      std::memcpy(at, placeholder.CellImage() + static_cast<size_t>(y) * static_cast<size_t>(m.cellWidth) + first, n);
    else if (y < cell.y || y >= cell.y + cell.height)
      std::memset(at, 0, n);
    else
      std::memcpy(at, cell.ink + (y - cell.y) * cell.inkPitch + (first - cell.x), n);
  }
}

}  // namespace glyphbake
