#pragma once
// Bake pipeline: ConvertFont, the run from the font file to its sheet files.
// Starts the threads (with run threads) and runs the oneTBB pipeline: bands
// taken in the taking order, made by band making and written by sheet
// writing, as many in flight as the band jobs allow; keeps the files and the
// messages in the one-thread order. Uses every stage but the metadata and the
// command line: font, layout, cells, encode, files, results.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bake_results.h"
#include "cell_metrics.h"
#include "charset_table.h"
#include "font_face.h"
#include "render_settings.h"
#include "kerning.h"
#include "sheet_format.h"
#include "sheet_plan.h"

namespace glyphbake {

// What a run asks for.
struct BakeRequest {
  std::string fontPath;
  std::string targetDir;
  int32_t desiredHeight = kDefaultHeight;
  int threads = 1;
  FaceChoice face;
  std::vector<FallbackChoice> fallbacks;  // drawn from, in order, where the fonts before have no glyph
  FormatChoice format;
  RenderSettings render;   // how glyphs are hinted and rendered; a distance field grows the cells by its spread
  int32_t maxTexture = 0;  // the largest sheet side, 0 for none: larger blocks are written as pages
  bool commonPageSize = false;  // every sheet a page of one size (PlanSheets)
  const CharsetEntry* blocks = CharsetTable;  // the table whose blocks are baked
  bool recordCells = false;  // a CellRecord for every code point of every sheet
  bool kerning = false;      // the kerning pairs of the face
  bool fallbackKerning = false;  // and of each fallback, which only the descriptor uses
  KerningChoice kerningChoice = KerningChoice::kAuto;
  const CharsetEntry* kerningBlocks = nullptr;  // the blocks whose code points are paired; none: the default
  bool progress = false;     // a line of progress on standard error while the sheets are baked
  // Called with each sheet written and its index among them, on one of the
  // run's threads, at the same time as the bands that follow: what is made
  // of a sheet while the run goes on.
  std::function<void(const SheetWritten&, size_t index, const CellMetrics&)> sheetWritten;
  // Called once the face is sized and the sheets are planned, before any
  // sheet file is created: where the run's paths are checked.
  std::function<void(const std::vector<SheetPlan>&, const CellMetrics&)> planned;
};

// Bakes every covered block of the font into the target directory on the
// request's number of threads; the bytes and messages are the same for every
// number. Then `finish`, if given, runs on the same threads with what was
// baked: the writers of the run's other outputs. Any failure but a refused
// sheet is a FatalError.
BakeResult ConvertFont(const BakeRequest& request, const std::function<void(const BakeResult&)>& finish = {});

}  // namespace glyphbake
