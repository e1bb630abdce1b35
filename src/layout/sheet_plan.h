#pragma once
// Sheet plan: which blocks of the table the font covers, the grid of each
// block's sheet, the pages of a block too large for the texture limit, and how
// a sheet is cut into bands (rows of cells made together) and strips (pixel
// rows encoded together). Uses the block table, the cell metrics and the
// face's character map.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cell_metrics.h"
#include "charset_table.h"
#include "grid.h"

namespace glyphbake {

Grid GridFor(int32_t n);

// A sheet of a covered block: the whole block, or one page of it (a run of its
// code points, laid out as a block of that range would be); and how the sheet
// is cut into bands of whole rows of cells and strips of pixel rows.
struct SheetPlan {
  const CharsetEntry* entry = nullptr;
  int32_t first = 0, last = 0;  // its code points: the block's, or the page's
  Grid grid{0, 0};
  int32_t width = 0;   // of the sheet, pixels
  int32_t height = 0;  // of the sheet, pixels
  std::optional<std::string> refusal;  // why its sheet cannot be written; then it has no bands
  int32_t bandRows = 1;      // rows of cells in one band; the last band may have fewer
  int32_t bands = 0;
  int32_t stripRows = 1;     // pixel rows composed and encoded by one task
  int32_t stripsPerRow = 0;  // strips in one row of cells

  int64_t CodePoints() const { return int64_t{last} - first + 1; }
  int32_t RowsOfBand(int32_t b) const;
  int32_t CellsOfBand(int32_t b) const { return grid.columns * RowsOfBand(b); }
  int32_t StripsOfBand(int32_t b) const { return stripsPerRow * RowsOfBand(b); }
  // The k of the first cell of band b: k = code point - first.
  int64_t FirstCellOfBand(int32_t b) const { return int64_t{b} * bandRows * grid.columns; }
};

// The reason a sheet of this size cannot be written, if there is one.
using SheetSizeCheck = std::function<std::optional<std::string>(const char* blockName, int64_t width, int64_t height)>;

// The sheets of the blocks of the table (the run's, unless one is given) that
// the faces cover, in table order: a block is covered when any of them maps a
// code point of it.
// With a texture limit (maxTexture > 0), a block whose sheet would be wider or
// taller is planned as pages of 16 x R code points, R = min(32, maxTexture /
// cell height), of which those with a glyph are written; a block whose page
// of 16 cells would not fit either is refused. With commonSize every sheet is
// such a page (R = 32 without a limit, fewer where 32 rows would pass 65535
// pixels), padded with empty cells to 16 columns and to the rows of the
// tallest, so that all have one size.
std::vector<SheetPlan> PlanSheets(std::span<const FT_Face> faces, const CellMetrics& metrics,
                                  const SheetSizeCheck& sizeProblem, int32_t maxTexture = 0, bool commonSize = false,
                                  const CharsetEntry* table = CharsetTable);
inline std::vector<SheetPlan> PlanSheets(FT_Face face, const CellMetrics& metrics, const SheetSizeCheck& sizeProblem,
                                         int32_t maxTexture = 0, bool commonSize = false,
                                         const CharsetEntry* table = CharsetTable) {
  return PlanSheets(std::span<const FT_Face>(&face, 1), metrics, sizeProblem, maxTexture, commonSize, table);
}

// Whether any of the faces has a glyph for the code point.
bool Maps(std::span<const FT_Face> faces, int32_t codePoint);

// Whether any of the faces has a glyph for any code point from first to last.
bool CodePointsCovered(std::span<const FT_Face> faces, int32_t first, int32_t last);
inline bool CodePointsCovered(FT_Face face, int32_t first, int32_t last) {
  return CodePointsCovered(std::span<const FT_Face>(&face, 1), first, last);
}
inline bool BlockCovered(std::span<const FT_Face> faces, const CharsetEntry& entry) {
  return CodePointsCovered(faces, entry.first, entry.last);
}
inline bool BlockCovered(FT_Face face, const CharsetEntry& entry) {
  return CodePointsCovered(face, entry.first, entry.last);
}

// Whether band b is one of the block's bands of nothing but placeholders: a
// whole band, every cell of it a code point that none of the faces has. All
// such bands of a block look alike.
bool BandOnlyPlaceholders(std::span<const FT_Face> faces, const SheetPlan& plan, int32_t b);
inline bool BandOnlyPlaceholders(FT_Face face, const SheetPlan& plan, int32_t b) {
  return BandOnlyPlaceholders(std::span<const FT_Face>(&face, 1), plan, b);
}

}  // namespace glyphbake
