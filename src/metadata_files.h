#pragma once
// Metadata files: the files of --metrics and --fnt, and the page of --preview.
// Their directories are opened (the preview's created) before the run bakes;
// the part of each file that belongs to a sheet is made as soon as the sheet
// is written, while the run goes on; after the last sheet the files are joined
// and written whole. Uses the metrics document, the BMFont descriptor, the
// preview page and the sheet files' whole-file writing.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bake_pipeline.h"
#include "preview_page.h"
#include "sheet_files.h"

namespace glyphbake {

class MetadataFiles {
 public:
  // Any path may be empty: that file is not written. A directory that cannot
  // be opened or created is a FatalError.
  MetadataFiles(const std::string& metricsPath, const std::string& fntPath, const std::string& previewDir,
                const std::string& targetDir);

  bool Any() const { return metricsDir_ || fntDir_ || !previewDir_.empty(); }
  // Asks the run for what the files need and to hand each sheet to this.
  void Prepare(BakeRequest& request);
  // Writes the files; a failure is a FatalError naming the file.
  void Write(const BakeRequest& request, const BakeResult& result);

 private:
  void SheetWritten(const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics);

  std::string metricsPath_, fntPath_;
  std::optional<TargetDir> metricsDir_, fntDir_;
  std::string pagePrefix_;
  std::string previewDir_, targetDir_;
  std::optional<PreviewPage> preview_;
  std::mutex mutex_;  // the sheets' parts are added from many threads
  std::vector<std::string> metricsOfSheets_, charsOfSheets_;  // by the sheet's index
};

}  // namespace glyphbake
