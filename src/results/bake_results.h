#pragma once
// Bake results: what a run wrote, as plain data, for the writers of the run's
// other outputs (the report, the metrics document, the descriptor, the
// preview): per sheet its counts and cell records, the refused blocks, the
// face's facts and its kerning. Uses the block table and the shared types
// only, so that a writer needs neither the pipeline nor FreeType.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cell_metrics.h"
#include "charset_table.h"
#include "grid.h"
#include "render_settings.h"
#include "sheet_format.h"

namespace glyphbake {

// What the cells of a sheet, or of a band of one, show.
struct CellCounts {
  int64_t glyphs = 0;
  int64_t placeholders = 0;  // code points without a glyph
  int64_t failed = 0;        // glyphs that failed to load, shown as the placeholder
  int64_t empty = 0;         // cells after the block's last code point
  void Add(const CellCounts& other, int64_t times = 1) {
    glyphs += other.glyphs * times;
    placeholders += other.placeholders * times;
    failed += other.failed * times;
    empty += other.empty * times;
  }
};

// What one cell of a sheet holds, for the metadata of a run.
struct CellRecord {
  enum class State : uint8_t { kGlyph, kPlaceholder, kFailed };
  State state = State::kPlaceholder;
  bool clipped = false;    // part of the glyph's bitmap lies outside the cell
  int32_t loadError = 0;   // FreeType's error, when the glyph failed to load
  int32_t advance = 0;     // of the glyph, 26.6
  // The glyph's bitmap as it lies in the cell, from the cell's top-left
  // corner; a width of 0 when nothing of it does.
  int32_t inkLeft = 0, inkTop = 0, inkWidth = 0, inkHeight = 0;
  uint8_t font = 0;  // which font drew the glyph: 0 the run's font, i its fallback i
};

// A sheet that was written.
struct SheetWritten {
  const CharsetEntry* entry = nullptr;
  int32_t first = 0, last = 0;  // its code points: the block's, or a page's
  std::string fileName;
  Grid grid{0, 0};
  int32_t width = 0, height = 0;  // pixels
  CellCounts cells;
  int64_t fileBytes = 0;
  std::vector<CellRecord> records;  // one per code point, k = code point - first, when asked for
  std::map<int32_t, std::string> loadErrorTexts;  // FreeType's text of each load error of its records

  const std::string& LoadErrorText(int32_t error) const { return loadErrorTexts.at(error); }
};

// A covered block whose sheet was not written, and why.
struct SheetRefused {
  const CharsetEntry* entry = nullptr;
  int32_t first = 0, last = 0;
  std::string reason;
};

// A 26.6 value of the face at the run's size, with its whole pixels.
struct SizeValue {
  int32_t f26dot6 = 0;
  int32_t pixels = 0;  // rounded to the nearest, halves up
};
inline SizeValue At26Dot6(int64_t f26dot6) {
  // Floor division, so that negative values round as positive ones do.
  const int64_t pixels = (f26dot6 + 32) >= 0 ? (f26dot6 + 32) / 64 : -((-(f26dot6 + 32) + 63) / 64);
  return {To32(f26dot6), To32(pixels)};
}

// What the metadata of a run says of its face.
struct FaceFacts {
  std::string family;  // empty if the face has none
  std::string style;
  long faceIndex = 0;
  int namedInstance = 0;  // none if 0
  std::vector<std::pair<std::string, long>> coordinates;  // of a variable face, 16.16
  int unitsPerEM = 0;
  bool scalable = false;
  int32_t pixelSize = 0;  // set on a scalable face
  int strike = -1;        // the strike chosen on a bitmap face, and its size
  int32_t strikeHeight = 0, strikeWidth = 0;
  bool monochrome = false;  // a strike whose glyphs render as 1-bit bitmaps
  int32_t strikeScaledTo = 0;  // the cell height a colour strike is scaled to, or 0
  bool color = false;          // the face has colour glyphs (CBDT, sbix, COLR)
  SizeValue ascender, descender, lineHeight, maxAdvance, underlinePosition, underlineThickness;
};

// A kerning pair of the face at the run's size.
struct KerningPair {
  int32_t first, second;  // code points
  int32_t amount;         // whole pixels, rounded to the nearest, halves up
  int32_t f26dot6 = 0;    // before rounding
};

// A fallback font of a run: where it is, what it is at the run's size, and
// its kerning pairs when asked for.
struct FallbackFacts {
  std::string path;
  FaceFacts face;
  int32_t scaleNum = 1, scaleDen = 1;  // a strike's glyphs made smaller by this factor
  std::vector<KerningPair> kerning;
};
// Where a run's kerning pairs came from: none, the face's GPOS table shaped
// by HarfBuzz, or its 'kern' table.
enum class KerningSource : uint8_t { kNone, kGpos, kKern };
inline const char* KerningSourceName(KerningSource source) {
  return source == KerningSource::kGpos ? "gpos" : source == KerningSource::kKern ? "kern" : "none";
}

// What a run was asked and what it wrote.
struct BakeResult {
  std::string fontPath;
  int32_t desiredHeight = kDefaultHeight;
  FormatChoice format;
  RenderSettings render;
  std::vector<SheetWritten> sheets;   // in table order
  std::vector<SheetRefused> refused;  // in table order
  bool allWritten = true;             // false when a sheet had to be refused
  CellMetrics metrics;
  FaceFacts face;
  std::vector<KerningPair> kerning;  // when asked for
  std::vector<FallbackFacts> fallbacks;  // in their order, font 1 first
  KerningSource kerningSource = KerningSource::kNone;
};

}  // namespace glyphbake
