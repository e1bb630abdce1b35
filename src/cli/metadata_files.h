#pragma once
// Metadata files: the files of --metrics and --fnt, and the page of --preview.
// Every path the run writes is checked before anything is created (with the
// sheets' names once the face is sized); then the target and preview
// directories are created and the files' directories opened before the run
// bakes. The part of each file that belongs to a sheet is made as soon as the
// sheet is written, while the run goes on; after the last sheet the files are
// joined and written whole. Uses the output paths, the metrics document, the
// BMFont descriptor, the preview page and the sheet files' whole-file writing.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bake_pipeline.h"
#include "bmfont_descriptor.h"
#include "output_paths.h"
#include "preview_page.h"
#include "sheet_files.h"

namespace glyphbake {

class MetadataFiles {
 public:
  // Any path may be empty: that file is not written. With `checked`, every
  // path of the run is checked now and when the sheets are planned, and the
  // target directory is created then (without, the caller has created it);
  // a refused path is a FatalError, and nothing is created.
  MetadataFiles(const std::string& metricsPath, const std::string& fntPath, const std::string& previewDir,
                const std::string& fontPath, const std::string& targetDir, bool checked,
                const std::vector<std::string>& fallbackPaths = {});

  // The form of the descriptor, and whether it has the chars above U+FFFF.
  void ChooseDescriptor(const DescriptorChoice& choice) { descriptor_ = choice; }

  bool Any() const { return !metricsPath_.empty() || !fntPath_.empty() || !previewDir_.empty(); }
  // Asks the run for what the files need, to hand each sheet to this, and to
  // let this create the directories once the sheets are planned.
  void Prepare(BakeRequest& request);
  // Writes the files; a failure is a FatalError naming the file.
  void Write(const BakeRequest& request, const BakeResult& result);

 private:
  void Open(const std::vector<SheetPlan>& plans, const CellMetrics& metrics, SheetFormat format);
  void CheckSheets(const std::vector<SheetPlan>& plans, const CellMetrics& metrics, SheetFormat format);
  void CreateDirectories();
  void SheetWritten(const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics);

  std::string metricsPath_, fntPath_;
  std::optional<TargetDir> metricsDir_, fntDir_;
  std::string pagePrefix_;
  DescriptorChoice descriptor_;
  std::string previewDir_, targetDir_;
  std::optional<OutputPaths> paths_;  // when the run's paths are checked
  std::optional<PreviewPage> preview_;
  size_t fonts_ = 1;  // the font and its fallbacks
  std::mutex mutex_;  // the sheets' parts are added from many threads
  std::vector<std::string> metricsOfSheets_;  // by the sheet's index
};

}  // namespace glyphbake
