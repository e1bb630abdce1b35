// The straightforward way to bake, for comparison: one thread, each block's
// whole sheet in memory, each placeholder drawn pixel by pixel, then the sheet
// encoded and written at once. Gives the same files as glyphbake.
//   whole_sheets <font file> <target dir> [<desired height>]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "charset_table.h"
#include "fatal_error.h"
#include "cell_metrics.h"
#include "font_face.h"
#include "glyph_cells.h"
#include "sheet_plan.h"
#include "sheet.h"
#include "sheet_files.h"
#include "tga_encoding.h"
#include "unknown_placeholder.h"
#include "whole_sheet.h"

using namespace glyphbake;

// Walks CharsetTable up to the entry with a null name and, for a block with at least one glyph in
// the font, lays out a grid, draws one cell per code point and hands the finished sheet to
// WriteTga. The sized face, its cell metrics and the placeholder stamp are set up once and shared
// by the blocks, while each drawn block gets a Sheet of its own. A FatalError from any step ends
// the run with status 1.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "Usage: %s <font file> <target dir> [<desired height>]\n", argv[0]);
    return 1;
  }
  try {
    const int32_t height = argc == 4 ? std::atoi(argv[3]) : kDefaultHeight;
    ::mkdir(argv[2], 0777);
    const SizedFace sized = SetupFace(argv[1], height);
    FT_Face face = sized.face.get();
    const CellMetrics& m = sized.metrics;
    const PlaceholderStamp placeholder(m.cellWidth, m.cellHeight);
    for (const CharsetEntry* e = CharsetTable; e->name != nullptr; ++e) {
      bool covered = false;
      for (int32_t cp = e->first; cp <= e->last && !covered; ++cp) covered = FT_Get_Char_Index(face, cp) != 0;
      if (!covered) continue;
      const Grid grid = GridFor(e->last - e->first + 1);
      // Widened to 64 bits so that the products cannot overflow before the comparison; the plain
      // products given to Sheet below rely on this check having passed.
      if (int64_t{grid.columns} * m.cellWidth > kMaxTgaSide || int64_t{grid.rows} * m.cellHeight > kMaxTgaSide) {
        std::fprintf(stderr, "skipped %s: too large\n", e->name);
        continue;
      }
      Sheet sheet(grid.columns * m.cellWidth, grid.rows * m.cellHeight);
      for (int32_t k = 0; k <= e->last - e->first; ++k) {
        // The operators group from the left: with 16 columns, k = 35 gives x = 3 * cellWidth and y
        // = 2 * cellHeight.
        const int32_t x = k % grid.columns * m.cellWidth, y = k / grid.columns * m.cellHeight;
        const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(e->first + k));
        if (glyph == 0) {
          PutUnknown(sheet.width, sheet.height, sheet.pixels.data(), x, y, m.cellWidth, m.cellHeight);
        } else if (FT_Error error = PutGlyph(face, glyph, sheet.View(), x, y, m, placeholder)) {
          std::fprintf(stderr, "FT_Load_Char failed: %d\n", error);
        }
      }
      WriteTga(argv[2], *e, m.cellWidth, m.cellHeight, sheet.View());
    }
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
