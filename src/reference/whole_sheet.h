#pragma once
// Whole sheet: the plain way to bake, one whole Sheet at a time on one thread
// (PutGlyph, PutUnknown, WriteTga). Not part of the program: the tests, the
// benchmark and the fuzz targets hold the pipeline's output against it. Uses
// the glyph cells, the TGA encoder and the sheet files.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>

#include "cell_metrics.h"
#include "charset_table.h"
#include "sheet.h"
#include "unknown_placeholder.h"

namespace glyphbake {

// "<first>-<last>_<cellWidth>x<cellHeight>_<name>_converted.tga" of a whole block.
std::string SheetName(const CharsetEntry& entry, int32_t cellWidth, int32_t cellHeight);
// "<targetDir>/" and the sheet's name: how messages name the sheet.
std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight);

// Renders one glyph into its cell of a whole sheet; a glyph that fails to load
// gets the placeholder, and its FreeType error is returned for the caller to report.
FT_Error PutGlyph(FT_Face face, FT_UInt glyphIndex, SheetView sheet, int32_t cellX, int32_t cellY,
                  const CellMetrics& metrics, const PlaceholderStamp& placeholder);

// Names, writes and closes the sheet file of one block from its whole sheet.
void WriteTga(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
              int32_t cellHeight, SheetView sheet);

}  // namespace glyphbake
