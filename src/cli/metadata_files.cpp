/*
 * Checks, opens and writes the files that go with a run's sheets: the metrics document, the
 * descriptor and the preview page. The constructor either records the paths for checking or
 * creates the directories at once. Prepare then sets callbacks on the request, through which the
 * planned sheets and each written sheet come back here. The text made for a sheet is kept by its
 * index under a mutex until Write joins the texts, so Prepare must come before the run and Write
 * after its last sheet.
 */
#include "metadata_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fatal_error.h"
#include "metrics_document.h"
#include "preview_page.h"
#include "run_threads.h"

namespace glyphbake {

namespace {

// The directory that a file of the run is written in; one that cannot be
// opened fails as the file's creation would.
void OpenDirectoryOf(std::optional<TargetDir>& dir, const std::string& path) {
  dir.emplace(DirectoryOf(path));
  if (dir->Fd() < 0) FailCreate(path, dir->Error());
}

// Sheets may finish out of order, so the list grows to fit the index: placing index 2 in an empty
// list makes three entries, with 0 and 1 blank until their sheets arrive.
void Place(std::vector<std::string>& parts, size_t index, std::string text) {
  if (parts.size() <= index) parts.resize(index + 1);
  parts[index] = std::move(text);
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

MetadataFiles::MetadataFiles(const std::string& metricsPath, const std::string& fntPath,
                             const std::string& previewDir, const std::string& fontPath,
                             const std::string& targetDir, bool checked,
                             const std::vector<std::string>& fallbackPaths)
    : metricsPath_(metricsPath), fntPath_(fntPath), previewDir_(previewDir), targetDir_(targetDir) {
  // Without checking, paths_ stays empty, which is how Prepare and CreateDirectories tell the two
  // cases apart.
  if (!checked) {
    CreateDirectories();
    return;
  }
  paths_.emplace(fontPath);
  for (const std::string& fallback : fallbackPaths) paths_->AddFallback(fallback);
  OutputPaths::CheckDirectory(targetDir_);
  if (!IsDirectory(targetDir_)) paths_->AddCreated(targetDir_);
  if (!previewDir_.empty()) {
    paths_->AddPreview(previewDir_, targetDir_);
    if (const int problem = OutputPaths::CheckDirectory(previewDir_))
      FailCreateDirectory(previewDir_ + "/" + kPreviewDirectories[0], problem);
  }
  if (!metricsPath_.empty())
    paths_->AddFile("--metrics", metricsPath_, "metrics document", "{\"format\":\"glyphbake metrics\"");
  if (!fntPath_.empty()) paths_->AddFile("--fnt", fntPath_, "BMFont descriptor", "info ");
  paths_->AddTarget(targetDir_);
}

void MetadataFiles::Prepare(BakeRequest& request) {
  if (paths_) {
    // The format is copied here, so it must be set in the request before Prepare. The callback
    // keeps this object's address, so the object has to outlive the run.
    request.planned = [this, format = request.format.format](const std::vector<SheetPlan>& plans,
                                                             const CellMetrics& metrics) {
      CheckSheets(plans, metrics, format);
      CreateDirectories();
    };
  }
  // The planned callback is set before this return, because the target directory must be checked
  // and created even when no metadata file is asked for.
  if (!Any()) return;
  request.recordCells = true;
  // The font itself counts too: two fallbacks give 3.
  fonts_ = 1 + request.fallbacks.size();
  request.kerning = true;
  request.fallbackKerning = !fntPath_.empty();
  request.commonPageSize = !fntPath_.empty();
  request.sheetWritten = [this](const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics& metrics) {
    SheetWritten(sheet, index, metrics);
  };
}

void MetadataFiles::CheckSheets(const std::vector<SheetPlan>& plans, const CellMetrics& metrics, SheetFormat format) {
  for (const SheetPlan& plan : plans) {
    if (plan.refusal) continue;
    const std::string name = SheetName(plan.first, plan.last, plan.entry->name, metrics.cellWidth, metrics.cellHeight,
                                       format);
    // A sheet replaces whatever is under its name, as in a run without options.
    paths_->AddReplaced(std::string("the sheet of block ") + plan.entry->name, targetDir_, name);
  }
}

// Directories made here are removed again if a later one fails, so that a
// refused run leaves nothing behind.
void MetadataFiles::CreateDirectories() {
  // Holds only the directories this call made, in order. Undoing goes backwards, so a preview
  // directory inside the target goes first; rmdir removes only empty directories.
  std::vector<std::string> made;
  try {
    if (paths_ && CreateDirectory(targetDir_)) made.push_back(targetDir_);
    if (!previewDir_.empty() && CreateDirectory(previewDir_)) made.push_back(previewDir_);
    if (!metricsPath_.empty()) OpenDirectoryOf(metricsDir_, metricsPath_);
    if (!fntPath_.empty()) {
      OpenDirectoryOf(fntDir_, fntPath_);
      pagePrefix_ = PagePrefix(fntPath_, targetDir_);
    }
    if (!previewDir_.empty()) preview_.emplace(previewDir_, targetDir_, RunWork());
  } catch (...) {
    metricsDir_.reset();
    fntDir_.reset();
    preview_.reset();
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) ::rmdir(dir->c_str());
    throw;
  }
}

void MetadataFiles::SheetWritten(const glyphbake::SheetWritten& sheet, size_t index, const CellMetrics&) {
  // The descriptor's chars are placed by the face's ascender, known at the end.
  std::string metrics_text;
  // The preview page is given the metrics document as well, so the text is needed even without a
  // metrics file.
  const bool document = metricsDir_ || !previewDir_.empty();
  // The two jobs touch different data, so they run side by side without the lock.
  RunOnThreads(2, [&](size_t i) {
    if (i == 0 && document) metrics_text = MetricsOfSheet(sheet, RunOnThreads, fonts_);
    if (i == 1 && preview_) preview_->SheetWritten(sheet, index);
  });
  // Taken only for the placing, since growing the list may move strings that another thread is
  // storing.
  std::lock_guard lock(mutex_);
  Place(metricsOfSheets_, index, std::move(metrics_text));
}

void MetadataFiles::Write(const BakeRequest& request, const BakeResult& result) {
  // Gives one entry for each sheet of the result, blank where no text was placed.
  metricsOfSheets_.resize(result.sheets.size());
  std::vector<std::string> document;
  // The texts are moved out here, so Write can serve a run only once.
  if (metricsDir_ || !previewDir_.empty()) document = MetricsDocument(result, std::move(metricsOfSheets_));
  if (metricsDir_) WriteWholeFile(*metricsDir_, metricsPath_, document);
  if (fntDir_)
    WriteWholeFile(*fntDir_, fntPath_, BmfontDescriptor(result, request.format, descriptor_, pagePrefix_, RunOnThreads));
  if (preview_) preview_->Write(result, document);
}

}  // namespace glyphbake
