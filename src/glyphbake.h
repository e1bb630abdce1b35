#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "charset_table.h"
#include "sheet.h"
#include "unknown_placeholder.h"

namespace glyphbake {

inline constexpr int32_t kDefaultHeight = 112;
inline constexpr int32_t kMinHeight = 1;
// The largest height whose size correction stays within 32-bit arithmetic.
inline constexpr int32_t kMaxHeight = 6178;

// The fractional rest of the pen position, 26.6, y pointing up as in FreeType.
struct SubpixelDelta {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const SubpixelDelta&) const = default;
};

// The cell size and the pen position inside a cell, fixed for the whole run.
struct CellMetrics {
  int32_t cellWidth = 0;   // pixels
  int32_t cellHeight = 0;  // pixels
  int32_t originX = 0;     // 26.6, from the cell's left edge
  int32_t originY = 0;     // 26.6, baseline down from the cell's top edge
  int32_t penX = 0;        // whole pixels of originX
  int32_t penY = 0;        // whole pixels of originY
  SubpixelDelta subpixelDelta;
  bool operator==(const CellMetrics&) const = default;
};

// The first size request of a scalable face.
struct ScalableRequest {
  int32_t topMargin;         // 26.6, one sixteenth of the cell height
  int32_t lineHeightTarget;  // 26.6, fifteen sixteenths of the cell height
  int32_t pixelSize;
};

// Metric arithmetic, in 32-bit signed integers with truncating division.
ScalableRequest FirstSizeRequest(int32_t desiredHeight);
int32_t CorrectedPixelSize(const ScalableRequest& request, int32_t lineHeight);
CellMetrics ScalableCellMetrics(int32_t desiredHeight, int32_t maxAdvance, int32_t ascender);
CellMetrics StrikeCellMetrics(int32_t strikeHeight, int32_t maxAdvance, int32_t ascender);
// The index of the strike nearest the desired height; the earlier one on a tie.
int NearestStrike(const std::vector<int32_t>& strikeHeights, int32_t desiredHeight);

// The grid of cells of a block of n code points.
struct Grid {
  int32_t columns;
  int32_t rows;
};
Grid GridFor(int32_t n);

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// A FreeType library with face 0 of the font, sized for the run. The face is
// released before the library.
struct SizedFace {
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face;
  CellMetrics metrics;
};

// Opens, selects the Unicode map of and sizes the font; a FreeType failure is fatal.
SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight);
// The same for a font held in memory, which must outlive the face; `name`
// stands for the font in messages.
SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight);
// Another face of the same font and size, for another thread; it shares the
// first face's font data where FreeType holds it in memory.
SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight);

// A rendered glyph bitmap as FreeType's glyph slot describes it.
struct GlyphBitmap {
  int32_t rows = 0;
  int32_t width = 0;  // pixels
  int32_t pitch = 0;  // bytes per row; negative when rows are stored bottom row first
  const uint8_t* buffer = nullptr;
  int pixelMode = FT_PIXEL_MODE_NONE;
  int32_t left = 0;  // bitmap_left
  int32_t top = 0;   // bitmap_top
};

// Adds the bitmap's coverage, placed at the cell's pen position, into the part
// of the cell that lies in the sheet, saturating at 255.
void DrawGlyphBitmap(SheetView sheet, const GlyphBitmap& bitmap, int32_t cellX, int32_t cellY,
                     int32_t cellWidth, int32_t cellHeight, int32_t penX, int32_t penY);

// Renders a glyph at the run's size and sub-pixel offset (FT_Set_Transform,
// then FT_Load_Glyph with FT_LOAD_RENDER). Returns FreeType's error; without
// one, bitmap describes the glyph slot's bitmap until the next load.
FT_Error LoadGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& metrics, GlyphBitmap& bitmap);

// Renders one glyph into its cell; a glyph that fails to load gets the
// placeholder, and its FreeType error is returned for the caller to report.
FT_Error PutGlyph(FT_Face face, FT_UInt glyphIndex, SheetView sheet, int32_t cellX, int32_t cellY,
                  const CellMetrics& metrics, const PlaceholderStamp& placeholder);

// The number of threads for the run: GLYPHBAKE_THREADS if set, else every core
// the process may use.
int ThreadCount();

// Bakes every covered block of the font into targetDir. Returns false when a
// sheet had to be refused; any other failure is a FatalError.
bool ConvertFont(const std::string& fontPath, const std::string& targetDir, int32_t desiredHeight,
                 int threads);

// The command line: returns the exit status.
int Main(int argc, char** argv);

}  // namespace glyphbake
