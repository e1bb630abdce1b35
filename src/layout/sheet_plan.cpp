#include "sheet_plan.h"

#include <algorithm>

namespace glyphbake {

namespace {

// A strip of a band's pixel rows, composed and encoded by one task, is about
// this large, so that it stays in the task's cache between the two.
constexpr size_t kStripBytes = 256u << 10;
// Narrow sheets are taken several rows of cells at a time, so that a band
// holds at least this many cells while it stays within kWideBandBytes: each
// band costs a pass through the pipeline's stages.
constexpr int32_t kBandCells = 128;
constexpr size_t kWideBandBytes = 4u << 20;

void CutIntoBands(SheetPlan& plan, const CellMetrics& m) {
  const size_t rowBytes = static_cast<size_t>(int64_t{plan.width} * m.cellHeight);
  const int32_t rowsForCells = (kBandCells + plan.grid.columns - 1) / std::max(plan.grid.columns, 1);
  const size_t rowsForBytes = kWideBandBytes / std::max<size_t>(rowBytes, 1);
  plan.bandRows = std::max<int32_t>(
      1, std::min<int32_t>({rowsForCells, plan.grid.rows, static_cast<int32_t>(std::min<size_t>(rowsForBytes, 1024))}));
  plan.bands = (plan.grid.rows + plan.bandRows - 1) / plan.bandRows;
  plan.stripRows = plan.width > 0 ? std::clamp<int32_t>(static_cast<int32_t>(kStripBytes / static_cast<size_t>(plan.width)),
                                                        1, std::max(m.cellHeight, 1))
                                  : std::max(m.cellHeight, 1);
  plan.stripsPerRow = rowBytes > 0 ? (m.cellHeight + plan.stripRows - 1) / plan.stripRows : 0;
}

}  // namespace

Grid GridFor(int32_t n) {
  Grid grid{16, (n + 15) / 16};
  if (n > 512) {
    int32_t c = 32;
    do {
      grid.columns = c;
      grid.rows = (n + c - 1) / c;
      c *= 2;
    } while (grid.rows > c);
  }
  if (n <= grid.columns) grid.columns = n;
  return grid;
}

int32_t SheetPlan::RowsOfBand(int32_t b) const { return std::min<int32_t>(bandRows, grid.rows - b * bandRows); }

bool Maps(std::span<const FT_Face> faces, int32_t codePoint) {
  for (const FT_Face face : faces)
    if (FT_Get_Char_Index(face, static_cast<FT_ULong>(codePoint)) != 0) return true;
  return false;
}

bool CodePointsCovered(std::span<const FT_Face> faces, int32_t first, int32_t last) {
  for (int32_t codePoint = last; codePoint >= first; --codePoint)
    if (Maps(faces, codePoint)) return true;
  return false;
}

bool BandOnlyPlaceholders(std::span<const FT_Face> faces, const SheetPlan& plan, int32_t b) {
  // Only whole bands, which all look alike: a band with fewer rows, or with
  // empty cells past the block's end, is made on its own.
  const int64_t cells = int64_t{plan.grid.columns} * plan.bandRows, first = b * cells;
  if (first + cells > plan.CodePoints()) return false;
  for (int64_t k = first; k < first + cells; ++k)
    if (Maps(faces, static_cast<int32_t>(plan.first + k))) return false;
  return true;
}

namespace {

// The plan of a sheet of these code points of a block, the block whole or a page.
SheetPlan PlanSheet(const CharsetEntry& entry, int32_t first, int32_t last, const CellMetrics& m,
                    const SheetSizeCheck& sizeProblem) {
  SheetPlan plan;
  plan.entry = &entry;
  plan.first = first;
  plan.last = last;
  plan.grid = GridFor(last - first + 1);
  const int64_t width = int64_t{m.cellWidth} * plan.grid.columns;
  const int64_t height = int64_t{plan.grid.rows} * m.cellHeight;
  plan.refusal = sizeProblem(entry.name, width, height);
  if (plan.refusal) return plan;
  plan.width = static_cast<int32_t>(width);
  plan.height = static_cast<int32_t>(height);
  CutIntoBands(plan, m);
  return plan;
}

// The pages of a block: runs of pageCodePoints of its code points, those with a glyph.
void PlanPagesOf(std::span<const FT_Face> faces, const CharsetEntry& entry, const CellMetrics& m, const SheetSizeCheck& sizeProblem,
                 int32_t pageCodePoints, std::vector<SheetPlan>& plans) {
  for (int64_t first = entry.first; first <= entry.last; first += pageCodePoints) {
    const int32_t last = static_cast<int32_t>(std::min<int64_t>(entry.last, first + pageCodePoints - 1));
    // A page without any glyph is not written, as a block without one is not.
    if (!CodePointsCovered(faces, static_cast<int32_t>(first), last)) continue;
    plans.push_back(PlanSheet(entry, static_cast<int32_t>(first), last, m, sizeProblem));
  }
}

// The pages of a block that does not fit the texture limit; or the block
// refused when not even a page of 16 cells fits.
void PlanPages(std::span<const FT_Face> faces, const CharsetEntry& entry, const CellMetrics& m, const SheetSizeCheck& sizeProblem,
               int32_t maxTexture, std::vector<SheetPlan>& plans) {
  if (int64_t{16} * m.cellWidth > maxTexture || m.cellHeight > maxTexture) {
    SheetPlan& refused = plans.emplace_back();
    refused.entry = &entry;
    refused.first = entry.first;
    refused.last = entry.last;
    refused.grid = GridFor(entry.last - entry.first + 1);
    refused.refusal = "Block " + std::string(entry.name) + " does not fit the texture limit " +
                      std::to_string(maxTexture) + " even in pages: a page of 16 cells is " +
                      std::to_string(int64_t{16} * m.cellWidth) + " x " + std::to_string(m.cellHeight) +
                      " pixels, so it is not written";
    return;
  }
  PlanPagesOf(faces, entry, m, sizeProblem, 16 * std::min(32, maxTexture / std::max(m.cellHeight, 1)), plans);
}

// Every sheet made 16 columns wide and as many rows tall as the tallest: the
// added cells come after the last code point, so every cell keeps its place.
void PadToCommonSize(std::vector<SheetPlan>& plans, const CellMetrics& m, const SheetSizeCheck& sizeProblem) {
  int32_t rows = 0;
  for (const SheetPlan& plan : plans)
    if (!plan.refusal) rows = std::max(rows, plan.grid.rows);
  for (SheetPlan& plan : plans) {
    if (plan.refusal) continue;
    plan.grid = Grid{16, rows};
    const int64_t width = int64_t{m.cellWidth} * plan.grid.columns;
    const int64_t height = int64_t{rows} * m.cellHeight;
    plan.refusal = sizeProblem(plan.entry->name, width, height);
    if (plan.refusal) {
      plan.bands = 0;
      continue;
    }
    plan.width = static_cast<int32_t>(width);
    plan.height = static_cast<int32_t>(height);
    CutIntoBands(plan, m);
  }
}

}  // namespace

std::vector<SheetPlan> PlanSheets(std::span<const FT_Face> faces, const CellMetrics& m, const SheetSizeCheck& sizeProblem,
                                  int32_t maxTexture, bool commonSize, const CharsetEntry* table) {
  std::vector<SheetPlan> plans;
  // Sheets of one size are pages of at most 32 rows of 16 cells, within a TGA's side.
  const int32_t commonPage = 16 * std::clamp(65535 / std::max(m.cellHeight, 1), 1, 32);
  for (const CharsetEntry* entry = table; entry->name != nullptr; ++entry) {
    if (entry->last - entry->first < 0 || !BlockCovered(faces, *entry)) continue;
    const Grid grid = GridFor(entry->last - entry->first + 1);
    const bool fits = int64_t{m.cellWidth} * grid.columns <= maxTexture && int64_t{grid.rows} * m.cellHeight <= maxTexture;
    if (maxTexture > 0 && (commonSize || !fits))
      PlanPages(faces, *entry, m, sizeProblem, maxTexture, plans);
    else if (commonSize)
      PlanPagesOf(faces, *entry, m, sizeProblem, commonPage, plans);
    else
      plans.push_back(PlanSheet(*entry, entry->first, entry->last, m, sizeProblem));
  }
  if (commonSize) PadToCommonSize(plans, m, sizeProblem);
  return plans;
}

}  // namespace glyphbake
