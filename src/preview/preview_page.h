#pragma once
// Preview page: the page that --preview writes to look at a run in a browser:
// index.html (its script and style inside), metrics.json (the metrics
// document), metrics.js (the same for the page, its text safe to be inlined in
// HTML, and how the images are cut), and for every sheet with ink an overview
// PNG, scaled down where the sheet is large, and full-size PNG tiles of
// kTileSide pixels square, but those all 0, which are not written. The page
// loads them with <img>, so that it works from the file system, each when it is
// needed. Each sheet's images are made as soon as it is written, while the run
// goes on: read back a row of tiles at a time, several at once, the runs of a TGA
// sheet are written as deflate matches without being spelt out; uses
// png_encoding's header and zlib's CRC.

#include <mutex>
#include <string>
#include <vector>

#include "bake_results.h"
#include "parallel_work.h"

namespace glyphbake {

// The page's text, index.html, as it is in the sources.
extern const char* const kPreviewHtml;

class PreviewPage {
 public:
  static constexpr int64_t kTileSide = 1024;

  // Creates DIR/sheets and DIR/tiles (DIR exists); a failure is a FatalError.
  // Its images are made on the threads of `work`.
  PreviewPage(const std::string& dir, const std::string& targetDir, ParallelWork work);

  // The images of a sheet written, on any thread, several at once.
  void SheetWritten(const glyphbake::SheetWritten& sheet, size_t index);

  // After the run: the images of any sheet not handed over, then metrics.json,
  // metrics.js from the text of the metrics document in parts, and index.html
  // last, once all it loads is there.
  void Write(const BakeResult& result, const std::vector<std::string>& metricsDocument);

 private:
  std::string dir_, targetDir_;
  const ParallelWork work_;
  std::mutex mutex_;
  std::vector<std::string> cuts_;  // by the sheet's index: how its images are cut, as JSON
};

// The text of a JSON document as a script may hold it inside HTML: "<" and the
// line separators U+2028 and U+2029, which only strings hold, are escaped.
std::string ScriptSafe(const std::string& json);

}  // namespace glyphbake
