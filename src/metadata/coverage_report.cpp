/*
 * Builds the summary as one string. Rows are gathered before anything is printed, since the two
 * text columns are as wide as their longest entry, and the header, the sheets and the total then
 * share those widths. Below the table come the glyph counts per font, if there are fallbacks, and
 * a line for each glyph that failed, both read from the cell records.
 */
#include "coverage_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace glyphbake {

namespace {

// The total is a Row too, with an empty range, so that it lines up with the sheets.
struct Row {
  std::string block;
  std::string range;
  CellCounts cells;
  int64_t bytes;
};

// Pads to four digits and grows beyond them: 0x41 gives U+0041 and 0x1F600 gives U+1F600.
std::string CodePoint(int32_t codePoint) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
  return text;
}

std::string Range(int32_t first, int32_t last) {
  char text[32];
  std::snprintf(text, sizeof text, "U+%04X-U+%04X", static_cast<unsigned>(first), static_cast<unsigned>(last));
  return text;
}

std::string Line(const Row& row, size_t blockWidth, size_t rangeWidth) {
  char text[512];
  // The number widths 8, 12, 6 and 12 must stay those of the header in CoverageReport. A width
  // pads but does not cut, so a longer number pushes the rest of its line to the right.
  std::snprintf(text, sizeof text, "%-*s  %-*s  %8" PRId64 "  %12" PRId64 "  %6" PRId64 "  %12" PRId64 "\n",
                static_cast<int>(blockWidth), row.block.c_str(), static_cast<int>(rangeWidth), row.range.c_str(),
                row.cells.glyphs, row.cells.placeholders, row.cells.failed, row.bytes);
  return text;
}

}  // namespace

std::string CoverageReport(const BakeResult& result) {
  std::vector<Row> rows;
  Row total{std::to_string(result.sheets.size()) + (result.sheets.size() == 1 ? " sheet" : " sheets"), "", {}, 0};
  for (const SheetWritten& sheet : result.sheets) {
    rows.push_back({sheet.entry->name, Range(sheet.first, sheet.last), sheet.cells, sheet.fileBytes});
    total.cells.Add(sheet.cells);
    total.bytes += sheet.fileBytes;
  }
  // The total's label stands in the block column, so it counts for the width even when every block
  // name is shorter.
  size_t blockWidth = std::max(total.block.size(), std::string("block").size());
  size_t rangeWidth = std::string("range").size();
  for (const Row& row : rows) {
    blockWidth = std::max(blockWidth, row.block.size());
    rangeWidth = std::max(rangeWidth, row.range.size());
  }
  char header[512];
  std::snprintf(header, sizeof header, "%-*s  %-*s  %8s  %12s  %6s  %12s\n", static_cast<int>(blockWidth), "block",
                static_cast<int>(rangeWidth), "range", "glyphs", "placeholders", "failed", "bytes");
  std::string text = header;
  for (const Row& row : rows) text += Line(row, blockWidth, rangeWidth);
  text += Line(total, blockWidth, rangeWidth);
  if (!result.fallbacks.empty()) {
    // The glyphs each font of the list drew, the font first.
    std::vector<int64_t> glyphs(result.fallbacks.size() + 1, 0);
    // Font 0 is the main font and font i is fallbacks[i - 1], hence the one extra counter.
    for (const SheetWritten& sheet : result.sheets)
      for (const CellRecord& cell : sheet.records)
        if (cell.state == CellRecord::State::kGlyph && cell.font < glyphs.size()) ++glyphs[cell.font];
    for (size_t font = 0; font < glyphs.size(); ++font) {
      char line[64];
      // Only the numbers go through the fixed buffer; the path is appended to the string, so its
      // length does not matter.
      std::snprintf(line, sizeof line, "font %zu  %8" PRId64 " glyphs  ", font, glyphs[font]);
      text += line + (font == 0 ? result.fontPath : result.fallbacks[font - 1].path) + "\n";
    }
  }
  // Each glyph that failed to load, by its code point, with FreeType's reason.
  for (const SheetWritten& sheet : result.sheets)
    for (size_t k = 0; k < sheet.records.size(); ++k)
      if (sheet.records[k].state == CellRecord::State::kFailed) {
        const int32_t error = sheet.records[k].loadError;
        text += "failed " + CodePoint(sheet.first + static_cast<int32_t>(k)) + " in " + sheet.entry->name + ": " +
                sheet.LoadErrorText(error) + " (FreeType error " + std::to_string(error) + ")\n";
      }
  return text;
}

}  // namespace glyphbake
