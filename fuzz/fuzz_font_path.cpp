// Arbitrary bytes as a font: opened from memory twice, as two threads do,
// sized at a small height, its variation texts made printable, scanned for
// covered blocks and a few of them drawn into sheets in memory and encoded;
// the kerning pairs of its capital letters found as a run finds them.
// FreeType failures take the reported path; nothing may crash.
#include <cstdint>
#include <vector>

#include "charset_table.h"
#include "fatal_error.h"
#include "font_face.h"
#include "glyph_cells.h"
#include "kerning.h"
#include "sheet_plan.h"
#include "sheet_files.h"
#include "tga_encoding.h"
#include "whole_sheet.h"

using namespace glyphbake;

namespace {

constexpr int kBlocksScanned = 40;  // of the table, to keep each input fast
constexpr int kBlocksDrawn = 3;
constexpr int64_t kMaxSheetBytes = 8 << 20;
// Few code points, so that a font with kerning lookups stays fast to shape.
const CharsetEntry kKerningBlocks[] = {{0x41, 0x5A, "Capitals"}, {0, 0, nullptr}};

bool Covered(FT_Face face, const CharsetEntry& entry) {
  for (int32_t cp = entry.last; cp >= entry.first; --cp)
    if (FT_Get_Char_Index(face, static_cast<FT_ULong>(cp)) != 0) return true;
  return false;
}

void DrawBlock(const SizedFace& sized, const CharsetEntry& entry, const PlaceholderStamp& placeholder) {
  const CellMetrics& m = sized.metrics;
  const Grid grid = GridFor(entry.last - entry.first + 1);
  const int64_t width = int64_t{m.cellWidth} * grid.columns, height = int64_t{grid.rows} * m.cellHeight;
  if (SheetSizeProblem(entry.name, width, height) || width * height > kMaxSheetBytes) return;
  Sheet sheet(static_cast<int32_t>(width), static_cast<int32_t>(height));
  for (int32_t k = 0; k <= entry.last - entry.first; ++k) {
    const int32_t cellX = k % grid.columns * m.cellWidth, cellY = k / grid.columns * m.cellHeight;
    const FT_UInt glyph = FT_Get_Char_Index(sized.face.get(), static_cast<FT_ULong>(entry.first + k));
    if (glyph != 0)
      PutGlyph(sized.face.get(), glyph, sheet.View(), cellX, cellY, m, placeholder);
    else
      PutUnknown(sheet.width, sheet.height, sheet.pixels.data(), cellX, cellY, m.cellWidth, m.cellHeight);
  }
  VectorSink sink;
  TgaEncoder encoder(sink, sheet.View().PixelCount());
  encoder.Feed(sheet.pixels.data(), sheet.pixels.size());
  encoder.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t height = 1 + data[0] % 32;
  try {
    const SizedFace sized = SetupFaceFromMemory(data + 1, size - 1, "<fuzz>", height);
    // Another thread's face, opened from the same bytes as every thread's is.
    const SizedFace other = SetupFaceLike(sized, "<fuzz>", height);
    for (const VariationAxis& axis : AxesOf(sized.face.get())) Printable(axis.tag + axis.name);
    for (const NamedInstance& instance : NamedInstancesOf(sized.face.get())) Printable(instance.name);
    const PlaceholderStamp placeholder(std::max(sized.metrics.cellWidth, 0) % 2048,
                                       std::max(sized.metrics.cellHeight, 0) % 2048);
    int drawn = 0;
    for (int i = 0; i < kBlocksScanned && drawn < kBlocksDrawn; ++i) {
      if (!Covered(sized.face.get(), CharsetTable[i])) continue;
      DrawBlock(sized, CharsetTable[i], placeholder);
      ++drawn;
    }
    FaceKerning(sized, KerningChoice::kAuto, kKerningBlocks);
  } catch (const FatalError&) {
    // A FreeType failure during set-up: the program reports it and exits 1.
  }
  return 0;
}
