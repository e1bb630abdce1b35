/*
 * Draws single glyphs into a whole sheet in memory and writes such a sheet to a run-length TGA
 * file. PutGlyph fills one cell per call; once the cells are drawn, WriteTga runs the pixels in
 * one piece through the encoder into the sheet file. The two share no state but the pixels of the
 * SheetView.
 */
#include "whole_sheet.h"

#include <array>

#include "fatal_error.h"
#include "glyph_cells.h"
#include "sheet_files.h"
#include "tga_encoding.h"

namespace glyphbake {

std::string SheetName(const CharsetEntry& entry, int32_t cellWidth, int32_t cellHeight) {
  return SheetName(entry.first, entry.last, entry.name, cellWidth, cellHeight, SheetFormat::kTga);
}

std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight) {
  return targetDir + "/" + SheetName(entry, cellWidth, cellHeight);
}

FT_Error PutGlyph(FT_Face face, FT_UInt glyphIndex, SheetView sheet, int32_t cellX, int32_t cellY,
                  const CellMetrics& metrics, const PlaceholderStamp& placeholder) {
  GlyphBitmap bitmap;
  if (FT_Error error = LoadGlyph(face, glyphIndex, metrics, bitmap)) {
    placeholder.Draw(sheet, cellX, cellY);
    return error;
  }
  DrawGlyphBitmap(sheet, bitmap, cellX, cellY, metrics.cellWidth, metrics.cellHeight, metrics.penX,
                  metrics.penY);
  return 0;
}

void WriteTga(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
              int32_t cellHeight, SheetView sheet) {
  // A sheet that is too large throws here, before a file is opened. Further down, Finish must come
  // before Commit, since it encodes the pixels that Feed still holds back.
  if (auto problem = SheetSizeProblem(entry.name, sheet.width, sheet.height)) throw FatalError(*problem);
  const TargetDir dir(targetDir);
  const std::array<uint8_t, 18> header = TgaHeader(sheet.width, sheet.height);
  SheetFile file(dir, SheetName(entry, cellWidth, cellHeight), header);
  TgaEncoder encoder(file, sheet.PixelCount());
  encoder.Feed(sheet.pixels, static_cast<size_t>(sheet.PixelCount()));
  encoder.Finish();
  file.Commit();
}

}  // namespace glyphbake
