#pragma once
// Font bytes: a font file read into memory (FontBytes, in huge pages), up to
// kFontBytesRead, its holes left unread. Uses the system's file calls.

#include <unistd.h>

#include <cstddef>
#include <memory>

#include "font_face.h"

namespace glyphbake {

// A file descriptor, closed as it goes.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of an open regular file of this size, as they are when read, up
// to kFontBytesRead; a failure to read is FreeType's failure to open it.
std::shared_ptr<const FontBytes> ReadAll(int fd, size_t fileSize);

}  // namespace glyphbake
