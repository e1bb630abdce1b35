#include "metadata_files.h"

#include <cstring>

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

void Place(std::vector<std::string>& parts, size_t index, std::string text) {
  if (parts.size() <= index) parts.resize(index + 1);
  parts[index] = std::move(text);
}

}  // namespace

MetadataFiles::MetadataFiles(const std::string& metricsPath, const std::string& fntPath,
                             const std::string& previewDir, const std::string& targetDir)
    : metricsPath_(metricsPath), fntPath_(fntPath), previewDir_(previewDir), targetDir_(targetDir) {
  if (!metricsPath_.empty()) OpenDirectoryOf(metricsDir_, metricsPath_);
  if (!fntPath_.empty()) {
    OpenDirectoryOf(fntDir_, fntPath_);
    pagePrefix_ = PagePrefix(fntPath_, targetDir);
  }
  // Created as the target directory is.
  if (!previewDir_.empty()) CreateDirectory(previewDir_);
}

void MetadataFiles::Prepare(BakeRequest& request) {
  if (!Any()) return;
  request.recordCells = true;
  request.kerning = fntDir_.has_value();
  request.commonPageSize = fntDir_.has_value();
  request.sheetWritten = [this](const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics) {
    SheetWritten(sheet, index, metrics);
  };
}

void MetadataFiles::SheetWritten(const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics&) {
  // The descriptor's chars are placed by the face's ascender, known at the end.
  std::string metrics_text;
  if (metricsDir_ || !previewDir_.empty()) metrics_text = MetricsOfSheet(sheet);
  std::lock_guard lock(mutex_);
  Place(metricsOfSheets_, index, std::move(metrics_text));
}

void MetadataFiles::Write(const BakeRequest& request, const BakeResult& result) {
  metricsOfSheets_.resize(result.sheets.size());
  std::vector<std::string> document;
  if (metricsDir_ || !previewDir_.empty()) document = MetricsDocument(request, result, std::move(metricsOfSheets_));
  if (metricsDir_) WriteWholeFile(*metricsDir_, metricsPath_, document);
  if (fntDir_) WriteWholeFile(*fntDir_, fntPath_, BmfontDescriptor(result, request.format, descriptor_, pagePrefix_));
  if (!previewDir_.empty()) WritePreview(previewDir_, targetDir_, result, document);
}

}  // namespace glyphbake
