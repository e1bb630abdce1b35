#pragma once
// Metrics document: the JSON document of --metrics, which says what the run
// baked and what every cell of every sheet holds, indexed by the same k as
// the cell (k = code point - first). Its form is described in
// docs/metrics.md and docs/metrics.schema.json. Uses what the run says it wrote (bake results), and nlohmann's JSON library.

#include <string>
#include <vector>

#include "bake_results.h"
#include "parallel_work.h"

namespace glyphbake {

// The version of the document's form, raised when a reader would misread it.
inline constexpr int kMetricsFormatVersion = 1;

// The text of one sheet's object in the document; of a run of several fonts
// (the font and its fallbacks) with the glyphs of each and the font of each cell.
std::string MetricsOfSheet(const SheetWritten& sheet, const ParallelFor& parallel = InOrder, size_t fonts = 1);

// The document's text in parts to be written one after the other, one line
// ending in a newline, with the text of each sheet's object as MetricsOfSheet
// made it.
std::vector<std::string> MetricsDocument(const BakeResult& result, std::vector<std::string> sheets);

}  // namespace glyphbake
