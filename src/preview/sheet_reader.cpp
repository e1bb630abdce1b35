/*
 * Decodes the 8-bit pixels of a PNG or run-length TGA sheet from front to back, as plain rows or
 * as spans. The constructor tells the format by the file's head and leaves at_ at the first chunk
 * or packet. Reading calls other than Read advance that shared position and the decoder's state,
 * so they must come in row order, one at a time. For TGA, Take walks the packet headers and
 * records a byte range with the packet state at its start, which Read later decodes on its own. A
 * PNG's deflate stream cannot be entered midway, so Take inflates its rows at once.
 */
#include "sheet_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fatal_error.h"

namespace glyphbake {

namespace {

uint32_t BigEndian(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

SheetReader::SheetReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) Failed(errno);
  size_ = static_cast<size_t>(info.st_size);
  // 33 bytes hold a PNG's signature (8) and its whole IHDR chunk (25); a TGA header needs only the
  // first 18.
  uint8_t head[33] = {};
  const size_t headSize = std::min(size_, sizeof head);
  if (::pread(fd_, head, headSize, 0) != static_cast<ssize_t>(headSize)) Failed(errno);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size_ >= 33 && std::memcmp(head, kPngSignature, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
    // A PNG sheet is read from a mapping of the file.
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) Failed(errno);
    data_ = static_cast<const uint8_t*>(mapped);
    png_ = true;
    width_ = static_cast<int32_t>(BigEndian(data_ + 16));
    height_ = static_cast<int32_t>(BigEndian(data_ + 20));
    alpha_ = data_[25] == 4;
    rgba_ = data_[25] == 6;
    // Byte 24 is the bit depth, 25 the colour type (0 grey, 4 grey with alpha, 6 RGBA) and 28 the
    // interlace method; the row code below handles just these, at 8 bits and not interlaced.
    if (data_[24] != 8 || (data_[25] != 0 && data_[25] != 4 && !rgba_) || data_[28] != 0) Bad();
    at_ = 33;
    if (inflateInit(&inflater_) != Z_OK) Bad();
    inflating_ = true;
    // One filter byte and the row's samples: a row 100 pixels wide takes 101 bytes in grey, 201
    // with alpha and 401 in RGBA.
    row_.resize(1 + static_cast<size_t>(width_) * (rgba_ ? 4 : alpha_ ? 2 : 1));
    return;
  }
  // A TGA sheet is read through a window of the file, so that only that much of it is held.
  if (size_ < 18 || head[2] != 11 || head[16] != 8) Bad();
  width_ = head[12] | head[13] << 8;
  height_ = head[14] | head[15] << 8;
  at_ = 18;
  window_.resize(kWindow);
  // An empty window, so that the first TgaByte slides it to at_.
  windowAt_ = windowEnd_ = at_;
}

SheetReader::~SheetReader() {
  if (inflating_) inflateEnd(&inflater_);
}

SheetReader::File::~File() {
  if (data != nullptr) ::munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) ::close(fd);
}

void SheetReader::Failed(int error) const {
  throw FatalError("Failed to read " + Quoted(path_) + ": " + std::strerror(error));
}

// The window moved on to the byte at at_, which must be in the file.
void SheetReader::Slide() {
  if (at_ >= size_) Bad();
  const size_t n = std::min(window_.size(), size_ - at_);
  ssize_t got;
  do got = ::pread(fd_, window_.data(), n, static_cast<off_t>(at_));
  while (got < 0 && errno == EINTR);
  // Nothing read although at_ was below size_ means that the file has become shorter since it was
  // opened.
  if (got <= 0) got < 0 ? Failed(errno) : Bad();
  windowAt_ = at_;
  windowEnd_ = at_ + static_cast<size_t>(got);
}

uint8_t SheetReader::TgaByte() {
  // at_ may lie well past the window's end, as Take steps over raw pixels without reading them; it
  // never moves back, so this one comparison is enough.
  if (at_ >= windowEnd_) Slide();
  return window_[at_++ - windowAt_];
}

void SheetReader::TgaBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    if (at_ >= windowEnd_) Slide();
    const size_t k = std::min(n, windowEnd_ - at_);
    std::memcpy(out, window_.data() + (at_ - windowAt_), k);
    out += k, at_ += k, n -= k;
  }
}

void SheetReader::Bad() const { throw FatalError("Failed to read " + Quoted(path_) + ": not a sheet of glyphbake"); }

void SheetReader::ReadRows(uint8_t* out, size_t rows) {
  if (png_)
    ReadPngRows(out, rows);
  else
    ReadTgaRows(out, rows * static_cast<size_t>(width_));
}

// Counts pixels and not rows, since a packet may run over the end of a row or of a call; what is
// left of it waits in runLeft_ or rawLeft_, of which at most one is above zero.
void SheetReader::ReadTgaRows(uint8_t* out, size_t pixels) {
  while (pixels > 0) {
    if (runLeft_ > 0) {
      const size_t n = std::min(runLeft_, pixels);
      std::memset(out, runValue_, n);
      out += n, pixels -= n, runLeft_ -= n;
      continue;
    }
    if (rawLeft_ > 0) {
      const size_t n = std::min(rawLeft_, pixels);
      TgaBytes(out, n);
      out += n, pixels -= n, rawLeft_ -= n;
      continue;
    }
    NextPacket();
  }
}

void SheetReader::NextPacket() {
  const uint8_t header = TgaByte();
  // The low seven bits are the count less one, so a packet has 1 to 128 pixels: 0x83 is a run of
  // four pixels of the next byte, 0x03 four raw pixels that follow.
  const size_t count = (header & 0x7Fu) + 1;
  if (header & 0x80) {
    runValue_ = TgaByte();
    runLeft_ = count;
  } else {
    rawLeft_ = count;
  }
}

void SheetReader::ReadSpans(size_t rows, RowSpans& out) {
  SpansToRead part;
  Take(rows, part, out);
  if (!png_) Read(part, out);
}

void SheetReader::Take(size_t rows, SpansToRead& part, RowSpans& out) {
  part = SpansToRead{};
  part.rows = rows;
  if (png_) {
    out.starts.assign(1, 0);
    out.spans.clear();
    ReadPngSpans(rows, out);
    ForgetReadPages();
    return;
  }
  part.from = at_;
  // The part may begin inside a packet whose header lies before `from`. With rows of 100 pixels
  // and a run of 128, the second row begins with runLeft 28, and neither that count nor the value
  // could be found again from the part's own bytes.
  part.state = {runLeft_, rawLeft_, runValue_};
  // Only the packets' headers are read: the rows' pixels are read by Read.
  size_t pixels = rows * static_cast<size_t>(width_);
  while (pixels > 0) {
    if (runLeft_ == 0 && rawLeft_ == 0) NextPacket();
    if (runLeft_ > 0) {
      const size_t n = std::min(runLeft_, pixels);
      runLeft_ -= n, pixels -= n;
    } else {
      const size_t n = std::min(rawLeft_, pixels);
      // Raw pixels are skipped unread, so their end is checked against the file's size here; no
      // later read in this loop need touch them.
      if (at_ + n > size_) Bad();
      rawLeft_ -= n, pixels -= n, at_ += n;
    }
  }
  part.to = at_;
}

namespace {

// Bytes of a TGA sheet's packets read from memory.
struct PacketBytes {
  const uint8_t* at;
  const uint8_t* end;
  bool Byte(uint8_t& value) {
    if (at == end) return false;
    value = *at++;
    return true;
  }
};

}  // namespace

// Changes no member and reads with pread, which leaves the file offset alone, so that several
// parts can be read at once, each into its own `out`, while Take goes on.
void SheetReader::Read(const SpansToRead& part, RowSpans& out) const {
  out.starts.assign(1, 0);
  out.spans.clear();
  out.inBytes = true;
  out.bytes.resize(part.to - part.from);
  for (size_t done = 0; done < out.bytes.size();) {
    const ssize_t got = ::pread(fd_, out.bytes.data() + done, out.bytes.size() - done, static_cast<off_t>(part.from + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Failed(errno);
    if (got == 0) Bad();
    done += static_cast<size_t>(got);
  }
  PacketBytes packets{out.bytes.data(), out.bytes.data() + out.bytes.size()};
  // Copies of the state Take saved; the members have already moved on to later rows.
  size_t runLeft = part.state.runLeft, rawLeft = part.state.rawLeft;
  uint8_t runValue = part.state.runValue;
  const uint32_t width = static_cast<uint32_t>(width_);
  for (size_t r = 0; r < part.rows; ++r) {
    uint32_t x = 0;
    while (x < width) {
      if (runLeft == 0 && rawLeft == 0) {
        uint8_t header = 0;
        if (!packets.Byte(header)) Bad();
        const size_t count = (header & 0x7Fu) + 1;
        if (header & 0x80) {
          if (!packets.Byte(runValue)) Bad();
          runLeft = count;
        } else {
          rawLeft = count;
        }
      }
      RowSpan span;
      span.x = x;
      if (runLeft > 0) {
        span.n = static_cast<uint32_t>(std::min<size_t>(runLeft, width - x));
        span.value = runValue;
        runLeft -= span.n;
        // Runs of the same value are one span.
        if (out.spans.size() > out.starts.back() && !out.spans.back().raw && out.spans.back().value == span.value) {
          // The comparison with starts.back() keeps a row from growing the last span of the row
          // before. Packets of 128, 128 and 44 equal pixels in one row become a single span of
          // 300.
          out.spans.back().n += span.n;
          x += span.n;
          continue;
        }
      } else {
        span.n = static_cast<uint32_t>(std::min<size_t>(rawLeft, width - x));
        if (static_cast<size_t>(packets.end - packets.at) < span.n) Bad();
        // The pixels of a TGA sheet's raw spans are those in its bytes.
        span.raw = true;
        span.at = static_cast<uint32_t>(packets.at - out.bytes.data());
        packets.at += span.n;
        rawLeft -= span.n;
      }
      x += span.n;
      out.spans.push_back(span);
    }
    out.starts.push_back(out.spans.size());
  }
}

// The pages read a few calls before are given back in large steps, so that
// reading a large sheet does not keep it resident, while those of the spans
// still in use stay; a page touched again is read again.
void SheetReader::ForgetReadPages() {
  constexpr size_t kStep = 1 << 20;
  // Goes by the oldest position kept, rounded down to whole steps: 2,500,000 gives 2,097,152.
  // Multiples of 1 MiB also keep the address given to madvise on a page boundary.
  const size_t until = readAt_[0] / kStep * kStep;
  if (until > forgotten_) {
    ::madvise(const_cast<uint8_t*>(data_) + forgotten_, until - forgotten_, MADV_DONTNEED);
    forgotten_ = until;
  }
  std::copy(readAt_ + 1, readAt_ + kCallsKept, readAt_);
  readAt_[kCallsKept - 1] = at_;
}

void SheetReader::ReadPngSpans(size_t rows, RowSpans& out) {
  const size_t width = static_cast<size_t>(width_);
  out.inBytes = false;
  out.pixels.clear();
  pixelRow_.resize(width);
  // Stretches of zeros become runs, the pixels between them raw spans, of which alone the pixels are kept.
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = pixelRow_.data();
    ReadPngRows(pixelRow_.data(), 1);
    size_t x = 0;
    while (x < width) {
      size_t end = x;
      if (row[x] == 0) {
        while (end < width && row[end] == 0) ++end;
        out.spans.push_back({static_cast<uint32_t>(x), static_cast<uint32_t>(end - x), 0, 0, false});
      } else {
        while (end < width && (row[end] != 0 || (end + 1 < width && row[end + 1] != 0))) ++end;
        // A single zero between other pixels stays in the raw span, while two zeros, or one at the
        // row's end, close it. The row 5 0 7 0 0 9 gives raw 5 0 7, a run of two zeros and raw 9.
        // The span's `at` is taken before its pixels are appended.
        out.spans.push_back({static_cast<uint32_t>(x), static_cast<uint32_t>(end - x), static_cast<uint32_t>(out.pixels.size()), 0, true});
        out.pixels.insert(out.pixels.end(), row + x, row + end);
      }
      x = end;
    }
    out.starts.push_back(out.spans.size());
  }
}

// Inflates the next `size` bytes of the IDAT chunks' stream into out.
void SheetReader::Inflate(uint8_t* out, size_t size) {
  inflater_.next_out = out;
  inflater_.avail_out = static_cast<uInt>(size);
  while (inflater_.avail_out > 0) {
    // Input left from the call before is used up first, as a chunk's end need not fall on a row's
    // end.
    if (inflater_.avail_in == 0) {
      // The next IDAT chunk's data.
      while (idatLeft_ == 0) {
        // A chunk has 12 bytes around its data: length, type and CRC. Chunks other than IDAT are
        // stepped over, an empty IDAT leads on to the next chunk, and IEND is an error, as pixels
        // are still wanted.
        if (at_ + 12 > size_) Bad();
        const size_t length = BigEndian(data_ + at_);
        if (at_ + 12 + length > size_) Bad();
        const bool idat = std::memcmp(data_ + at_ + 4, "IDAT", 4) == 0;
        if (idat) {
          inflater_.next_in = const_cast<uint8_t*>(data_ + at_ + 8);
          idatLeft_ = length;
        } else if (std::memcmp(data_ + at_ + 4, "IEND", 4) == 0) {
          Bad();
        }
        at_ += 12 + length;
        if (idat && length > 0) break;
      }
      inflater_.avail_in = static_cast<uInt>(idatLeft_);
      idatLeft_ = 0;
    }
    const int status = inflate(&inflater_, Z_NO_FLUSH);
    // The stream may end only with the byte that fills `out`; an earlier end would leave the row
    // incomplete.
    if (status != Z_OK && !(status == Z_STREAM_END && inflater_.avail_out == 0)) Bad();
  }
}

void SheetReader::ReadRgbaRows(uint8_t* out, size_t rows) {
  if (!rgba_) Bad();
  const size_t rowBytes = row_.size() - 1;
  for (size_t r = 0; r < rows; ++r, out += rowBytes) {
    Inflate(row_.data(), row_.size());
    const uint8_t* bytes = row_.data() + 1;
    if (row_[0] == 1) {
      // The sub filter adds the same channel of the pixel to the left, already decoded in `out`,
      // modulo 256; the first pixel has none. Bytes 10 20 30 255 and then 5 0 0 0 give a second
      // pixel of 15 20 30 255.
      for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(bytes[i] + (i >= 4 ? out[i - 4] : 0));
    } else if (row_[0] == 0) {
      std::memcpy(out, bytes, rowBytes);
    } else {
      Bad();
    }
  }
}

void SheetReader::ReadPngRows(uint8_t* out, size_t rows) {
  if (rgba_) Bad();
  const size_t width = static_cast<size_t>(width_), bytesPerPixel = alpha_ ? 2 : 1;
  for (size_t r = 0; r < rows; ++r, out += width) {
    Inflate(row_.data(), row_.size());
    uint8_t* bytes = row_.data() + 1;
    const size_t n = row_.size() - 1;
    // The filters the PNG encoder writes: none, and sub.
    if (row_[0] == 1)
      for (size_t i = bytesPerPixel; i < n; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + bytes[i - bytesPerPixel]);
    else if (row_[0] != 0)
      Bad();
    // Takes the last byte of each pixel, which is the alpha where there is one and else the grey.
    // The filter had to be undone over both channels first, in place, since `out` has room for one
    // byte a pixel.
    for (size_t x = 0; x < width; ++x) out[x] = bytes[x * bytesPerPixel + bytesPerPixel - 1];
  }
}

}  // namespace glyphbake
