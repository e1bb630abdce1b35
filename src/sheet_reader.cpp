/*
 * Maps a sheet file into memory and hands out its coverage from the first row on. The constructor
 * tells PNG from TGA by the leading bytes, checks the header and sets at_ to the first chunk or
 * packet. ReadRows goes on where the last call stopped, as the unfinished packet, or the inflater
 * with its remaining input, stays in members between calls. Data that does not fit ends in Bad,
 * which throws.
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw FatalError("Failed to read " + Quoted(path) + ": " + std::strerror(error));
  }
  size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file stays unmapped and fails the size checks below.
  if (size_ > 0) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw FatalError("Failed to read " + Quoted(path) + ": " + std::strerror(error));
    }
    data_ = static_cast<const uint8_t*>(mapped);
  }
  ::close(fd);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the signature (8) and the whole IHDR chunk (25), so the header fields read below
  // lie within the file.
  if (size_ >= 33 && std::memcmp(data_, kPngSignature, 8) == 0 && std::memcmp(data_ + 12, "IHDR", 4) == 0) {
    png_ = true;
    width_ = static_cast<int32_t>(BigEndian(data_ + 16));
    height_ = static_cast<int32_t>(BigEndian(data_ + 20));
    alpha_ = data_[25] == 4;
    if (data_[24] != 8 || (data_[25] != 0 && data_[25] != 4) || data_[28] != 0) Bad();
    at_ = 33;
    if (inflateInit(&inflater_) != Z_OK) Bad();
    inflating_ = true;
    row_.resize(1 + static_cast<size_t>(width_) * (alpha_ ? 2 : 1));
    return;
  }
  if (size_ < 18 || data_[2] != 11 || data_[16] != 8) Bad();
  width_ = data_[12] | data_[13] << 8;
  height_ = data_[14] | data_[15] << 8;
  at_ = 18;
}

SheetReader::~SheetReader() {
  if (inflating_) inflateEnd(&inflater_);
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

void SheetReader::Bad() const { throw FatalError("Failed to read " + Quoted(path_) + ": not a sheet of glyphbake"); }

void SheetReader::ReadRows(uint8_t* out, size_t rows) {
  if (png_)
    ReadPngRows(out, rows);
  else
    ReadTgaRows(out, rows * static_cast<size_t>(width_));
}

void SheetReader::ReadTgaRows(uint8_t* out, size_t pixels) {
  while (pixels > 0) {
    // A packet may hold more pixels than are asked for, and may cross row ends; the rest stays in
    // runLeft_ or rawLeft_ for the next call.
    if (runLeft_ > 0) {
      const size_t n = std::min(runLeft_, pixels);
      std::memset(out, runValue_, n);
      out += n, pixels -= n, runLeft_ -= n;
      continue;
    }
    if (rawLeft_ > 0) {
      const size_t n = std::min(rawLeft_, pixels);
      if (at_ + n > size_) Bad();
      std::memcpy(out, data_ + at_, n);
      at_ += n, out += n, pixels -= n, rawLeft_ -= n;
      continue;
    }
    if (at_ >= size_) Bad();
    const uint8_t header = data_[at_++];
    // The low seven bits hold the count less one, and the top bit marks a run: 0x82 repeats the
    // next byte 3 times, 0x02 is followed by 3 plain pixels.
    const size_t count = (header & 0x7Fu) + 1;
    if (header & 0x80) {
      if (at_ >= size_) Bad();
      runValue_ = data_[at_++];
      runLeft_ = count;
    } else {
      rawLeft_ = count;
    }
  }
}

// Inflates the next `size` bytes of the IDAT chunks' stream into out.
void SheetReader::Inflate(uint8_t* out, size_t size) {
  inflater_.next_out = out;
  inflater_.avail_out = static_cast<uInt>(size);
  while (inflater_.avail_out > 0) {
    if (inflater_.avail_in == 0) {
      // The next IDAT chunk's data.
      while (idatLeft_ == 0) {
        // A chunk has 12 bytes besides its data: length, type and checksum, 4 each. at_ moves past
        // the whole chunk, while next_in points to its data.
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
    // The end of the stream is accepted only when it has filled this request; an earlier end means
    // that pixels are missing.
    if (status != Z_OK && !(status == Z_STREAM_END && inflater_.avail_out == 0)) Bad();
  }
}

void SheetReader::ReadPngRows(uint8_t* out, size_t rows) {
  const size_t width = static_cast<size_t>(width_), bytesPerPixel = alpha_ ? 2 : 1;
  for (size_t r = 0; r < rows; ++r, out += width) {
    Inflate(row_.data(), row_.size());
    // Sub stores each byte as the difference from the byte one pixel to the left, modulo 256: in a
    // grey row 10, 5, 250 become 10, 15, 9.
    uint8_t* bytes = row_.data() + 1;
    const size_t n = row_.size() - 1;
    // The filters the PNG encoder writes: none, and sub.
    if (row_[0] == 1)
      for (size_t i = bytesPerPixel; i < n; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + bytes[i - bytesPerPixel]);
    else if (row_[0] != 0)
      Bad();
    // The last byte of a pixel is its coverage: the alpha where there is one, else the grey.
    for (size_t x = 0; x < width; ++x) out[x] = bytes[x * bytesPerPixel + bytesPerPixel - 1];
  }
}

}  // namespace glyphbake
