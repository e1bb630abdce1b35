#pragma once
// Bake pipeline: ConvertFont, the run from the font file to its sheet files.
// Starts the threads (with run threads), bounds the memory by the bands in
// flight, and keeps the files and the messages in the one-thread order. Uses
// every stage before it: font face, sheet plan, glyph cells, placeholder, TGA
// encoding, sheet files.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cell_metrics.h"
#include "charset_table.h"
#include "font_face.h"
#include "sheet_format.h"
#include "sheet_plan.h"

namespace glyphbake {

// What the cells of a sheet, or of a band of one, show.
struct CellCounts {
  int64_t glyphs = 0;
  int64_t placeholders = 0;  // code points without a glyph
  int64_t failed = 0;        // glyphs that failed to load, shown as the placeholder
  int64_t empty = 0;         // cells after the block's last code point
  void Add(const CellCounts& other, int64_t times = 1);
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
};

// A covered block whose sheet was not written, and why.
struct SheetRefused {
  const CharsetEntry* entry = nullptr;
  int32_t first = 0, last = 0;
  std::string reason;
};

// What a run asks for.
struct BakeRequest {
  std::string fontPath;
  std::string targetDir;
  int32_t desiredHeight = kDefaultHeight;
  int threads = 1;
  FaceChoice face;
  FormatChoice format;
  int32_t maxTexture = 0;  // the largest sheet side, 0 for none: larger blocks are written as pages
  bool recordCells = false;  // a CellRecord for every code point of every sheet
  bool kerning = false;      // the Latin kerning pairs of the face
  // Called with each sheet written and its index among them, on one of the
  // run's threads, at the same time as the bands that follow: what is made
  // of a sheet while the run goes on.
  std::function<void(const SheetWritten&, size_t index, const CellMetrics&)> sheetWritten;
};

struct BakeResult {
  std::vector<SheetWritten> sheets;   // in table order
  std::vector<SheetRefused> refused;  // in table order
  bool allWritten = true;             // false when a sheet had to be refused
  CellMetrics metrics;
  FaceFacts face;
  std::vector<KerningPair> kerning;  // when asked for
};

// Bakes every covered block of the font into the target directory on the
// request's number of threads; the bytes and messages are the same for every
// number. Then `finish`, if given, runs on the same threads with what was
// baked: the writers of the run's other outputs. Any failure but a refused
// sheet is a FatalError.
BakeResult ConvertFont(const BakeRequest& request, const std::function<void(const BakeResult&)>& finish = {});

}  // namespace glyphbake
