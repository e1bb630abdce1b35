#pragma once
// Preview page: the page that --preview writes to look at a run in a browser:
// index.html (its script and style inside), metrics.json (the metrics
// document), metrics.js (the same for the page, and how the images are cut), and for every sheet an overview image, scaled
// down where the sheet is large, and full-size tiles of whole rows of cells,
// each a PNG in a script of its own (a data URL, so that the page works from
// the file system, loads each image when it is needed, and may read its
// pixels). Reads the sheets back with the sheet reader; uses png_encoding.

#include <string>
#include <vector>

#include "bake_results.h"

namespace glyphbake {

// The page's text, index.html, as it is in the sources.
extern const char* const kPreviewHtml;

// Writes the page of a run whose sheets are in targetDir, with the text of its
// metrics document in parts; index.html last, once all it loads is there.
void WritePreview(const std::string& dir, const std::string& targetDir, const BakeResult& result,
                  const std::vector<std::string>& metricsDocument);

}  // namespace glyphbake
