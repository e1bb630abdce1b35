/*
 * Collects the text of the metadata files sheet by sheet during a bake and writes the files at its
 * end. The constructor opens the directories, Prepare hooks this object into the request, the bake
 * then calls SheetWritten from its threads, and Write joins what was gathered. The parts wait in
 * two vectors indexed by sheet, so the order in which sheets arrive does not show in the files.
 */
#include "metadata_files.h"

#include <tbb/parallel_invoke.h>

#include <cstring>

#include "bmfont_descriptor.h"
#include "fatal_error.h"
#include "metrics_document.h"
#include "preview_page.h"

namespace glyphbake {

namespace {

// The directory that a file of the run is written in; one that cannot be
// opened fails as the file's creation would.
void OpenDirectoryOf(std::optional<TargetDir>& dir, const std::string& path) {
  dir.emplace(DirectoryOf(path));
  if (dir->Fd() < 0) throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(dir->Error()));
}

// Sheets may arrive out of order, so the vector grows to reach the index: a first part with index
// 3 makes four slots, of which 0 to 2 stay empty until theirs come.
void Place(std::vector<std::string>& parts, size_t index, std::string text) {
  if (parts.size() <= index) parts.resize(index + 1);
  parts[index] = std::move(text);
}

}  // namespace

MetadataFiles::MetadataFiles(const std::string& metricsPath, const std::string& fntPath,
                             const std::string& previewDir, const std::string& targetDir)
    : metricsPath_(metricsPath), fntPath_(fntPath), previewDir_(previewDir), targetDir_(targetDir) {
  // An optional left empty marks a file that was not asked for; Any, SheetWritten and Write test
  // it rather than the path.
  if (!metricsPath_.empty()) OpenDirectoryOf(metricsDir_, metricsPath_);
  if (!fntPath_.empty()) {
    OpenDirectoryOf(fntDir_, fntPath_);
    pagePrefix_ = PagePrefix(fntPath_, targetDir);
  }
  // Created as the target directory is.
  if (!previewDir_.empty()) {
    CreateDirectory(previewDir_);
    preview_.emplace(previewDir_, targetDir_);
  }
}

void MetadataFiles::Prepare(BakeRequest& request) {
  if (!Any()) return;
  request.recordCells = true;
  request.kerning = fntDir_.has_value();
  // The callback holds a bare pointer to this object, which must therefore outlive the run that
  // uses the request.
  request.sheetWritten = [this](const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics) {
    SheetWritten(sheet, index, metrics);
  };
}

void MetadataFiles::SheetWritten(const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics) {
  std::string metrics_text, chars;
  // The preview is written from the metrics document too, so the text is needed even without a
  // metrics path.
  const bool document = metricsDir_ || !previewDir_.empty();
  // Each task fills a variable of its own and all have ended before the lock is taken, which is
  // then held just for the two moves.
  tbb::parallel_invoke([&] { if (document) metrics_text = MetricsOfSheet(sheet); },
                       [&] { if (fntDir_) chars = BmfontChars(sheet, index, metrics); },
                       [&] { if (preview_) preview_->SheetWritten(sheet, index); });
  std::lock_guard lock(mutex_);
  Place(metricsOfSheets_, index, std::move(metrics_text));
  Place(charsOfSheets_, index, std::move(chars));
}

void MetadataFiles::Write(const BakeRequest& request, const BakeResult& result) {
  metricsOfSheets_.resize(result.sheets.size());
  charsOfSheets_.resize(result.sheets.size());
  std::vector<std::string> document;
  // Moves the parts out, as the descriptor does below, so Write works once per run.
  if (metricsDir_ || !previewDir_.empty()) document = MetricsDocument(request, result, std::move(metricsOfSheets_));
  if (metricsDir_) WriteWholeFile(*metricsDir_, metricsPath_, document);
  if (fntDir_) WriteWholeFile(*fntDir_, fntPath_, BmfontDescriptor(result, pagePrefix_, std::move(charsOfSheets_)));
  if (preview_) preview_->Write(result, document);
}

}  // namespace glyphbake
