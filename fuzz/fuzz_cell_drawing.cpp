// Glyph placement and the placeholder on arbitrary sheet and cell geometry and
// arbitrary bitmaps: nothing outside the cell's part of the sheet changes, and
// the placeholder stamp draws what PutUnknown draws; a bitmap made RGBA and
// scaled by area into any part of any scaled grid stays within its values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "color_cells.h"
#include "glyph_cells.h"

using namespace glyphbake;

namespace {

// Turns the fuzzer's bytes into one drawing case and aborts when the result breaks a rule. Take
// supplies the case's values four bytes at a time, counting missing bytes as 0, so the order of
// its calls decides what a saved input means. The sheet and cell come first, then the bitmap and
// its pixels, then the scaling. The sheet drawings start from copies of one known background,
// which the checks compare against.
struct Input {
  const uint8_t* data;
  size_t size;
  int32_t Take(int32_t lo, int32_t hi) {  // a value from lo to hi
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | (size > 0 ? (--size, *data++) : 0);
    // For Take(-5, 300) the span is 306, so the remainders 0 to 305 map onto -5 to 300.
    return lo + static_cast<int32_t>(value % static_cast<uint32_t>(hi - lo + 1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int32_t sheetWidth = in.Take(0, 300), sheetHeight = in.Take(0, 300);
  const int32_t cellX = in.Take(-400, 400), cellY = in.Take(-400, 400);
  const int32_t cellWidth = in.Take(-5, 300), cellHeight = in.Take(-5, 300);
  const int32_t penX = in.Take(-300, 300), penY = in.Take(-300, 300);
  GlyphBitmap bitmap;
  bitmap.rows = in.Take(0, 80);
  bitmap.width = in.Take(0, 80);
  bitmap.pixelMode = in.Take(0, 7);
  // Mono rows pack 8 pixels to a byte, rounded up: 9 pixels need 2 bytes.
  const int32_t rowBytes = bitmap.pixelMode == FT_PIXEL_MODE_MONO   ? (bitmap.width + 7) / 8
                           : bitmap.pixelMode == FT_PIXEL_MODE_BGRA ? 4 * bitmap.width
                                                                    : bitmap.width;
  const int32_t stride = rowBytes + in.Take(0, 8);
  bitmap.pitch = in.Take(0, 1) ? -stride : stride;
  bitmap.left = in.Take(-100000, 100000);
  bitmap.top = in.Take(-100000, 100000);
  std::vector<uint8_t> buffer(static_cast<size_t>(stride) * static_cast<size_t>(bitmap.rows));
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(in.Take(0, 255));
  // An empty vector's data() need not be null, so a bitmap without bytes is given null explicitly.
  bitmap.buffer = buffer.empty() ? nullptr : buffer.data();

  const size_t pixels = static_cast<size_t>(sheetWidth) * static_cast<size_t>(sheetHeight);
  std::vector<uint8_t> before(pixels);
  // As 7 is odd, the pattern passes through all 256 values before repeating, so drawing meets both
  // empty and full pixels.
  for (size_t i = 0; i < pixels; ++i) before[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> sheet = before;
  DrawGlyphBitmap({sheetWidth, sheetHeight, sheet.data()}, bitmap, cellX, cellY, cellWidth, cellHeight, penX, penY);
  for (int32_t y = 0; y < sheetHeight; ++y) {
    for (int32_t x = 0; x < sheetWidth; ++x) {
      // With cellX = -10 and cellWidth = 30, columns 0 to 19 are inside; a width or height of 0 or
      // less leaves no pixel inside.
      const bool inCell = x >= cellX && int64_t{x} < int64_t{cellX} + cellWidth && y >= cellY &&
                          int64_t{y} < int64_t{cellY} + cellHeight;
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(sheetWidth) + static_cast<size_t>(x);
      if (!inCell && sheet[i] != before[i]) abort();
      // This also catches a sum that wraps past 255, since it comes out smaller than the
      // background.
      if (sheet[i] < before[i]) abort();  // coverage is only ever added
    }
  }

  std::vector<uint8_t> unknown = before, stamped = before;
  PutUnknown(sheetWidth, sheetHeight, unknown.data(), cellX, cellY, cellWidth, cellHeight);
  const PlaceholderStamp stamp(cellWidth, cellHeight);
  stamp.Draw({sheetWidth, sheetHeight, stamped.data()}, cellX, cellY);
  if (unknown != stamped) abort();

  const std::vector<uint8_t> rgba = RgbaOfBitmap(bitmap);
  if (rgba.size() != static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.rows) * 4) abort();
  const int32_t num = in.Take(1, 64), den = in.Take(1, 64);
  const int64_t x0 = in.Take(-100, 100), y0 = in.Take(-100, 100);
  const int64_t x1 = x0 + in.Take(0, 100), y1 = y0 + in.Take(0, 100);
  const int64_t left = in.Take(-100, 100), top = in.Take(-100, 100);
  std::vector<uint8_t> scaled(static_cast<size_t>((x1 - x0) * (y1 - y0)) * 4);
  ScaleByArea(rgba.data(), bitmap.width, bitmap.rows, left, top, num, den, x0, y0, x1, y1, scaled.data());
  // The limit is kept per channel, as i % 4 picks the channel in both buffers. Starting from 0
  // means that an empty bitmap must scale to nothing but zeros.
  uint8_t most[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < rgba.size(); ++i) most[i % 4] = std::max(most[i % 4], rgba[i]);
  for (size_t i = 0; i < scaled.size(); ++i)
    if (scaled[i] > most[i % 4]) abort();  // a mean is never above the largest value
  return 0;
}
