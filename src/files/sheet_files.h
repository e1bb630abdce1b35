#pragma once
// Sheet files: the name of each block's sheet, the size a sheet file can
// describe, and writing a file so that a file under a sheet's name is always
// whole: created under a temporary name beside it and renamed once complete.
// Knows nothing of what the bytes are; uses the system's file calls.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "sheet_format.h"

namespace glyphbake {

// "<first>-<last>_<cellWidth>x<cellHeight>_<name>_converted.tga", or with the
// format's extension; first and last are those of the sheet, the block's own
// or a page's.
std::string SheetName(int32_t first, int32_t last, const char* blockName, int32_t cellWidth, int32_t cellHeight,
                      SheetFormat format);

// The reason a sheet of this size cannot be written as TGA, or in the format,
// naming the block; none if it can.
std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height);
std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height, SheetFormat format);

// The target directory, opened once: sheet files are created, renamed and
// removed relative to it, so that they stay in it should it be renamed, and
// their paths are never longer than their names. A directory that cannot be
// opened fails each sheet's creation with its reason.
class TargetDir {
 public:
  explicit TargetDir(std::string path);
  ~TargetDir();
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;
  int Fd() const { return fd_; }  // negative if it could not be opened
  int Error() const { return error_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
};

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files
// being written before they end the process as they would have; signals that
// are ignored stay ignored.
void RemoveTemporaryFilesOnInterrupt();

// The most sheet files a run writes at the same time; an interruption removes
// the temporary files of all of them.
inline constexpr int kMaxOpenSheets = 32;

// Writes messages to standard error while no file is being created or
// renamed, so that a SIGPIPE in the middle of the write finds every
// temporary file where it can remove it.
void WriteMessages(const std::string& text);

// A line of progress at the foot of standard error, a terminal: each drawn
// in place of the one before ("\r", the line, "\x1b[K"); a message printed by
// WriteMessages clears it and draws it again below itself. Ended, it is left
// as a line of its own (`keep`) or cleared. Written under the same lock.
void DrawStatusLine(const std::string& line);
void EndStatusLine(bool keep);

struct PendingFile;  // a temporary file that an interruption removes

// A file being written whole or not at all: created in its directory under a
// temporary name of its own, "<name>.part-<pid>-<random>", and renamed to its
// name by Commit once it is complete and closed. Destroyed uncommitted, it
// removes the temporary file. Failures are FatalErrors naming the file by
// `shownAs`, or else by the directory's path and its name.
class OutputFile : public ByteSink {
 public:
  OutputFile(const TargetDir& dir, const std::string& name, const std::string& shownAs = "");
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size) override;
  void WritePieces(const std::vector<Piece>& pieces) override;
  void Commit();
  int64_t Bytes() const { return bytes_; }  // written so far

 private:
  [[noreturn]] void FailWrite(int error);
  void Remove();
  void Unpend();

  int dirFd_;
  std::string name_;
  std::string shownAs_;
  std::string tempName_;
  int fd_ = -1;
  bool committed_ = false;
  PendingFile* pending_ = nullptr;  // through which a signal would remove it, if any
  int64_t bytes_ = 0;
};

// A sheet file being written, the header given first, under the sheet's name
// in the target directory; failures name the sheet path.
class SheetFile : public OutputFile {
 public:
  SheetFile(const TargetDir& dir, const std::string& sheetName, std::span<const uint8_t> header = {});
};

// Writes the parts, one after the other, as the file at `path`, whole or not
// at all, in a directory opened before (the one `path` names as its own);
// failures name `path`.
void WriteWholeFile(const TargetDir& dir, const std::string& path, const std::vector<std::string>& parts);

// The lines of a file or directory that cannot be created: "Failed to create
// "<path>": <reason>" and "Failed to create directory "<path>": <reason>".
[[noreturn]] void FailCreate(const std::string& path, int error);
[[noreturn]] void FailCreateDirectory(const std::string& path, int error);

// Creates a directory, one level; one that exists already will do. Any other
// failure is a FatalError "Failed to create directory "<path>": <reason>".
// Whether it was made now.
bool CreateDirectory(const std::string& path);

// The directory of a file path, "." for a bare name, and the file's name.
std::string DirectoryOf(const std::string& path);
std::string NameOf(const std::string& path);

// A sheet file whose bytes arrive in parts: what is written is gathered and
// goes out in one write at each Flush, or is taken as a batch that WriteBatch
// writes later, on another thread if need be, batch after batch in order. A
// failure to create or write the file is kept, later bytes are dropped, and
// Commit throws it: so the run reports it once the messages of the sheet's
// glyphs are out, as if the file were written after the sheet is complete.
class SheetOutput : public ByteSink {
 public:
  // Without a header: the sheet's encoder writes its own.
  SheetOutput(const TargetDir& dir, const std::string& sheetName);

  // A gathered piece: kept bytes, or with data null, the batch's copied bytes from offset on.
  struct Gathered {
    const uint8_t* data;
    size_t offset;
    size_t size;
  };
  struct Batch {
    std::vector<Gathered> gathered;
    std::vector<uint8_t> copied;
  };

  void Write(const uint8_t* data, size_t size) override;
  void WriteKept(const uint8_t* data, size_t size) override;
  // What was gathered since the last batch; the kept bytes must stay as they
  // are until it is written.
  Batch TakeBatch();
  void WriteBatch(const Batch& batch);
  void Flush() { WriteBatch(TakeBatch()); }
  // Flushes and renames the file to its sheet path, or throws the kept failure.
  void Commit();
  int64_t FileBytes() const { return file_ ? file_->Bytes() : 0; }

 private:
  std::unique_ptr<SheetFile> file_;  // none if it could not be created
  std::exception_ptr failure_;
  Batch gathering_;
  std::vector<Piece> pieces_;
};

}  // namespace glyphbake
