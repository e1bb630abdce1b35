/*
 * Names sheet files and puts their bytes on disk so that a sheet gets its final name only on
 * Commit. SheetFile writes to a temporary file beside the target and renames it in Commit; without
 * that its destructor deletes the temporary file. SheetOutput gathers writes in front of a
 * SheetFile, sends them together on Flush and holds back the first failure until Commit throws it.
 */
#include "sheet_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fatal_error.h"
#include "tga_encoding.h"

namespace glyphbake {

std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight) {
  const char* format = "/%05X-%05X_%" PRId32 "x%" PRId32 "_%s_converted.tga";
  // The first call only measures: without a buffer snprintf returns the length, not counting the
  // closing zero. The second call needs a byte more for that zero, which pop_back then removes.
  // Code points get at least five hex digits, so 0x20 is written as 00020.
  const int length = std::snprintf(nullptr, 0, format, static_cast<unsigned>(entry.first),
                                   static_cast<unsigned>(entry.last), cellWidth, cellHeight,
                                   entry.name);
  std::string tail(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(tail.data(), tail.size(), format, static_cast<unsigned>(entry.first),
                static_cast<unsigned>(entry.last), cellWidth, cellHeight, entry.name);
  tail.pop_back();
  return targetDir + tail;
}

std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height) {
  // Both sides go into 16-bit fields of the TGA header, so 65535 passes, while 65536 or a negative
  // side is refused.
  if (width >= 0 && width <= kMaxTgaSide && height >= 0 && height <= kMaxTgaSide) return std::nullopt;
  char line[256];
  std::snprintf(line, sizeof line,
                "Sheet of block %s would be %" PRId64 " x %" PRId64
                " pixels; a TGA sheet is at most 65535 x 65535, so it is not written",
                blockName, width, height);
  return std::string(line);
}

SheetFile::SheetFile(std::string sheetPath, int32_t width, int32_t height)
    : sheetPath_(std::move(sheetPath)),
      tempPath_(sheetPath_ + ".part-" + std::to_string(::getpid())) {
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A leftover of an earlier run that had this process id is replaced.
    if (fd_ < 0 && errno == EEXIST && attempt == 0) ::unlink(tempPath_.c_str());
  }
  if (fd_ < 0) throw FatalError("Failed to create \"" + sheetPath_ + "\": " + std::strerror(errno));
  const std::array<uint8_t, 18> header = TgaHeader(width, height);
  Write(header.data(), header.size());
}

SheetFile::~SheetFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(tempPath_.c_str());
}

void SheetFile::Write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailWrite(errno);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void SheetFile::WritePieces(const std::vector<Piece>& pieces) {
  std::vector<iovec> left;
  for (const Piece& piece : pieces)
    if (piece.size > 0) left.push_back({const_cast<uint8_t*>(piece.data), piece.size});
  size_t first = 0;
  while (first < left.size()) {
    // One call takes at most IOV_MAX pieces; the others go out in later rounds.
    const int count = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
    ssize_t written = ::writev(fd_, left.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailWrite(errno);
    }
    // Past the pieces written whole, and into the one written in part.
    for (; first < left.size() && static_cast<size_t>(written) >= left[first].iov_len; ++first)
      written -= static_cast<ssize_t>(left[first].iov_len);
    // With pieces of 10, 5 and 7 bytes and 12 written, the loop passes the first and leaves 2, so
    // the second goes on from its byte 2 with 3 left. Once all pieces are out, written is 0 and
    // left[first] is not touched.
    if (written > 0) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + written;
      left[first].iov_len -= static_cast<size_t>(written);
    }
  }
}

void SheetFile::Commit() {
  const int fd = fd_;
  // Given up before close, so that the destructor does not close the descriptor again if this
  // throws; committed_ is still false then, and the temporary file is deleted.
  fd_ = -1;
  if (::close(fd) != 0) FailWrite(errno);
  if (::rename(tempPath_.c_str(), sheetPath_.c_str()) != 0) FailWrite(errno);
  committed_ = true;
}

void SheetFile::FailWrite(int error) {
  throw FatalError("Failed to write \"" + sheetPath_ + "\": " + std::strerror(error));
}

SheetOutput::SheetOutput(const std::string& sheetPath, int32_t width, int32_t height) {
  try {
    file_ = std::make_unique<SheetFile>(sheetPath, width, height);
  } catch (const FatalError&) {
    Keep(std::current_exception());
  }
}

void SheetOutput::Keep(std::exception_ptr failure) {
  if (!failure_) failure_ = failure;
  gathered_.clear();
  copied_.clear();
}

void SheetOutput::Write(const uint8_t* data, size_t size) {
  if (failure_ || size == 0) return;
  // An offset is kept and not a pointer, since copied_ may move its bytes as it grows.
  gathered_.push_back({nullptr, copied_.size(), size});
  copied_.insert(copied_.end(), data, data + size);
}

// Only the address is kept, so the caller's bytes must stay unchanged until the next Flush.
void SheetOutput::WriteKept(const uint8_t* data, size_t size) {
  if (failure_ || size == 0) return;
  gathered_.push_back({data, 0, size});
}

void SheetOutput::Flush() {
  if (failure_ || gathered_.empty()) return;
  pieces_.clear();
  for (const Gathered& piece : gathered_)
    pieces_.push_back({piece.data != nullptr ? piece.data : copied_.data() + piece.offset, piece.size});
  gathered_.clear();
  try {
    file_->WritePieces(pieces_);
  } catch (const FatalError&) {
    Keep(std::current_exception());
  }
  // Cleared only after the write, because pieces_ points into it.
  copied_.clear();
}

void SheetOutput::Commit() {
  Flush();
  // file_ is null when its creation failed, so the kept failure must be thrown before file_ is
  // used.
  if (failure_) std::rethrow_exception(failure_);
  file_->Commit();
}

void WriteTga(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
              int32_t cellHeight, SheetView sheet) {
  if (auto problem = SheetSizeProblem(entry.name, sheet.width, sheet.height)) throw FatalError(*problem);
  SheetFile file(SheetPath(targetDir, entry, cellWidth, cellHeight), sheet.width, sheet.height);
  TgaEncoder encoder(file, sheet.PixelCount());
  encoder.Feed(sheet.pixels, static_cast<size_t>(sheet.PixelCount()));
  encoder.Finish();
  file.Commit();
}

}  // namespace glyphbake
