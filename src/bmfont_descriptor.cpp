/*
 * Builds the text of a BMFont descriptor from what a finished bake recorded. The char lines are
 * made one sheet at a time from its cell records and handed back in when the whole is put
 * together. The page index given with a sheet must therefore be its position in the result's
 * sheets, which is also the id on its page line. The prefix of the page names is worked out
 * separately from the two directories and checked, so that it can stand in quotes unchanged.
 */
#include "bmfont_descriptor.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "fatal_error.h"
#include "parallel_text.h"
#include "sheet_files.h"

namespace glyphbake {

namespace {

// A quoted value of the format has no escapes: what would end it or its line is left out.
std::string Unquotable(const std::string& text) {
  std::string kept;
  for (const char c : text)
    if (c != '"' && static_cast<unsigned char>(c) >= 0x20) kept += c;
  return kept;
}

void Append(std::string& text, const char* format, auto... values) {
  char line[512];
  const int length = std::snprintf(line, sizeof line, format, values...);
  text.append(line, static_cast<size_t>(std::min<int>(length, sizeof line - 1)));
}

void AppendNumber(std::string& text, const char* key, int64_t value) {
  char digits[24];
  // An int64_t takes at most 20 characters with its sign, so to_chars has room for every value.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text += key;
  text.append(digits, end);
}

// The char line of cell k of a sheet, which holds a glyph.
void AppendChar(std::string& text, const SheetWritten& sheet, size_t k, const CellMetrics& m, size_t page) {
  const CellRecord& cell = sheet.records[k];
  // Cells fill the sheet row by row: with 16 columns of 20 x 30 pixels, k = 35 is column 3 of row
  // 2, at (60, 60). The ink's place in the cell is added for x and y and is by itself the offset,
  // so offsets count from the cell's corner.
  const int64_t cellX = int64_t{m.cellWidth} * (static_cast<int64_t>(k) % sheet.grid.columns);
  const int64_t cellY = int64_t{m.cellHeight} * (static_cast<int64_t>(k) / sheet.grid.columns);
  AppendNumber(text, "char id=", sheet.first + static_cast<int64_t>(k));
  AppendNumber(text, " x=", cellX + cell.inkLeft);
  AppendNumber(text, " y=", cellY + cell.inkTop);
  AppendNumber(text, " width=", cell.inkWidth);
  AppendNumber(text, " height=", cell.inkHeight);
  AppendNumber(text, " xoffset=", cell.inkLeft);
  AppendNumber(text, " yoffset=", cell.inkTop);
  AppendNumber(text, " xadvance=", At26Dot6(cell.advance).pixels);
  AppendNumber(text, " page=", static_cast<int64_t>(page));
  // The glyph is in all four channels: 15 is 1 + 2 + 4 + 8.
  text += " chnl=15\n";
}

}  // namespace

std::string PagePrefix(const std::string& fntPath, const std::string& targetDir) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Links are resolved first because lexically_relative compares names only. If this call fails
  // the next is skipped, which keeps its error for the message.
  const fs::path from = fs::canonical(DirectoryOf(fntPath), error);
  const fs::path to = error ? fs::path() : fs::canonical(targetDir, error);
  if (error) throw FatalError("Cannot name the sheets in " + Quoted(fntPath) + ": " + error.message());
  // From /out to /out/sheets this is "sheets", which becomes "./sheets/"; from /out/fnt it is
  // "../sheets", which only gets its last slash.
  std::string relative = to.lexically_relative(from).generic_string();
  if (relative.empty() || relative == ".")
    relative = "./";
  else if (relative.compare(0, 3, "../") == 0 || relative == "..")
    relative += "/";
  else
    relative = "./" + relative + "/";
  // Leaving characters out, as is done for the family name, would name another directory, so such
  // a path is refused.
  if (relative != Unquotable(relative))
    throw FatalError("Cannot name the sheets in " + Quoted(fntPath) + ": the path " + Quoted(relative) +
                     " holds a quote or a control character");
  return relative;
}

std::string BmfontChars(const SheetWritten& sheet, size_t page, const CellMetrics& metrics) {
  // Tens of thousands of lines for the largest blocks, made in pieces at the same time.
  return ParallelText(sheet.records.size(), 4096, "", [&](size_t begin, size_t end, std::string& lines) {
    for (size_t k = begin; k < end; ++k)
      if (sheet.records[k].state == CellRecord::State::kGlyph) AppendChar(lines, sheet, k, metrics, page);
  });
}

std::vector<std::string> BmfontDescriptor(const BakeResult& result, const std::string& pagePrefix,
                                          std::vector<std::string> chars) {
  const CellMetrics& m = result.metrics;
  const FaceFacts& face = result.face;
  int32_t scaleW = 0, scaleH = 0;
  int64_t glyphs = 0;
  // The format has one size for all pages, so the largest width and height are taken apart: 512 x
  // 256 and 256 x 1024 give 512 x 1024.
  for (const SheetWritten& sheet : result.sheets) {
    scaleW = std::max(scaleW, sheet.width);
    scaleH = std::max(scaleH, sheet.height);
    glyphs += sheet.cells.glyphs;
  }
  const bool bold = face.style.find("Bold") != std::string::npos;
  const bool italic = face.style.find("Italic") != std::string::npos || face.style.find("Oblique") != std::string::npos;
  std::string text;
  Append(text,
         "info face=\"%s\" size=%d bold=%d italic=%d charset=\"\" unicode=1 stretchH=100 smooth=1 aa=1 "
         "padding=0,0,0,0 spacing=0,0 outline=0\n",
         Unquotable(face.family).c_str(), face.strike >= 0 ? face.strikeHeight : face.pixelSize, bold ? 1 : 0,
         italic ? 1 : 0);
  Append(text,
         "common lineHeight=%d base=%d scaleW=%d scaleH=%d pages=%zu packed=0 alphaChnl=0 redChnl=0 greenChnl=0 "
         "blueChnl=0\n",
         face.lineHeight.pixels, m.penY, scaleW, scaleH, result.sheets.size());
  for (size_t page = 0; page < result.sheets.size(); ++page)
    text += "page id=" + std::to_string(page) + " file=\"" + pagePrefix + result.sheets[page].fileName + "\"\n";
  text += "chars count=" + std::to_string(glyphs) + "\n";
  std::vector<std::string> parts{std::move(text)};
  for (std::string& lines : chars) parts.push_back(std::move(lines));
  std::string kernings;
  if (!result.kerning.empty()) {
    kernings += "kernings count=" + std::to_string(result.kerning.size()) + "\n";
    for (const KerningPair& pair : result.kerning)
      Append(kernings, "kerning first=%d second=%d amount=%d\n", pair.first, pair.second, pair.amount);
  }
  parts.push_back(std::move(kernings));
  return parts;
}

}  // namespace glyphbake
