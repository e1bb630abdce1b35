#include "font_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace glyphbake {

namespace {

// Whether the piece of the file from `start` is a hole, all zeros without
// pages of its own: its bytes need not be read, the room for them is zeros.
bool IsHole(int fd, size_t start, size_t length) {
  const off_t data = ::lseek(fd, static_cast<off_t>(start), SEEK_DATA);
  if (data >= 0) return static_cast<size_t>(data) >= start + length;
  // No data after start: a hole to the end, unless the file ends before the piece.
  struct stat info {};
  return errno == ENXIO && ::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= start + length;
}

}  // namespace

// The bytes of an open regular file of this size, as they are when read, up
// to kFontBytesRead, piece by piece, so that holes are left unread.
std::shared_ptr<const FontBytes> ReadAll(int fd, size_t fileSize) {
  constexpr size_t kPiece = 2u << 20;
  const size_t size = std::min<size_t>(fileSize, kFontBytesRead);
  auto bytes = std::make_shared<FontBytes>(size);
  const size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<size_t> got(pieces, 0);  // bytes read of each piece
  bool failed = false;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t start = i * kPiece, length = std::min(kPiece, size - start);
    if (IsHole(fd, start, length)) got[i] = length;
    while (got[i] < length) {
      const ssize_t n = ::pread(fd, bytes->data() + start + got[i], length - got[i], static_cast<off_t>(start + got[i]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;  // a file cut short meanwhile ends here
      got[i] += static_cast<size_t>(n);
    }
  }
  if (failed) FreeTypeFailure("FT_New_Face", kCannotOpenResource);
  // What the file held, up to the first piece that came short.
  for (size_t i = 0; i < pieces; ++i) {
    bytes->size += got[i];
    if (got[i] < std::min(kPiece, size - i * kPiece)) break;
  }
  return bytes;
}

// A font of tens of megabytes would take thousands of page faults in small
// pages, more time than reading it: its room is asked for in huge pages.
FontBytes::FontBytes(size_t capacity) {
  constexpr size_t kHugePage = 2u << 20;
  mapped_ = capacity + kHugePage;
  // Not reserved: the room for a file's holes is never written, so never takes memory.
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto at = reinterpret_cast<uintptr_t>(mapping_);
  data_ = reinterpret_cast<uint8_t*>((at + kHugePage - 1) & ~(kHugePage - 1));
  ::madvise(data_, capacity, MADV_HUGEPAGE);
}

FontBytes::~FontBytes() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

}  // namespace glyphbake
