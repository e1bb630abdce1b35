#pragma once
// Coverage report: the summary that --report prints after a run, one line per
// sheet written and a total, in aligned columns for a terminal. Uses what the
// run says it wrote (bake results).

#include <string>

#include "bake_results.h"

namespace glyphbake {

std::string CoverageReport(const BakeResult& result);

}  // namespace glyphbake
