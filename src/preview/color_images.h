#pragma once
// Colour images of the preview: the overview and the full-size tiles of an
// RGBA sheet, read back row by row and written as RGBA PNG files, each tile
// deflated as its rows come, so that no sheet and no tile is held whole.
// Uses the sheet reader, PNG's header and the files.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sheet_reader.h"

namespace glyphbake {

// Writes the tiles with ink of RGBA sheet i under dir/tiles/i (created here),
// tileSide pixels square, marking each written one '1' in `written` (row by
// row of tiles), and its overview, the pixel of the largest alpha of each
// scale x scale square, as dir/sheets/i.png if it has ink; returns whether it has.
bool WriteColorImages(SheetReader& reader, const std::string& dir, size_t i, int64_t scale, int64_t tileSide,
                      std::string& written);

}  // namespace glyphbake
