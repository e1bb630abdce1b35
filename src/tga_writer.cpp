/*
 * Encodes grey pixels as run-length TGA packets and writes them to a sheet file that gets its
 * final name only on Commit. TgaEncoder takes the sheet in pieces: Feed encodes the packets it can
 * already decide and carries the last pixels over to the next call, and Finish encodes those with
 * the image's end in view. EncodeInterior prepares the middle of a piece without knowing its
 * neighbours, and FeedSpan puts the result between the packets around it.
 */
#include "tga_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fatal_error.h"

namespace glyphbake {

namespace {

constexpr size_t kUnbounded = SIZE_MAX;
// A packet header keeps the count less one in seven bits, hence 128 pixels at most.
constexpr size_t kMaxPacket = 128;
constexpr size_t kFlushSize = 256 * 1024;
constexpr size_t kFeedSlice = 1024 * 1024;

// The number of bytes from q on that equal v, at most max.
size_t RunLength(const uint8_t* q, uint8_t v, size_t max) {
  size_t n = 0;
  const uint64_t pattern = 0x0101010101010101ULL * v;
  while (n + 8 <= max) {
    uint64_t word;
    std::memcpy(&word, q + n, 8);
    const uint64_t diff = word ^ pattern;
    // The lowest set bit lies in the first differing byte, given that the low byte comes first in
    // memory (little-endian). If that is bit 24, bytes 0 to 2 match and the result is 3.
    if (diff != 0) return n + static_cast<size_t>(__builtin_ctzll(diff)) / 8;
    n += 8;
  }
  while (n < max && q[n] == v) ++n;
  return n;
}

// The length of a raw packet at q, with r pixels to the image end; q[1] differs
// from q[0]. The packet ends before three equal pixels, or before two equal
// pixels that end the image.
size_t RawLength(const uint8_t* q, size_t r, size_t readable) {
  size_t k = 1;
  for (;;) {
    if (k == r - 1) return r;
    if (k + 2 >= readable && r == kUnbounded) throw std::logic_error("raw packet reads past its pixels");
    // In A B C C C the packet ends at k = 2, and the Cs become a run. In A B B D the pair stays in
    // the raw packet, as a run of two would save nothing.
    if (q[k] == q[k + 1] && (k + 2 == r || q[k + 2] == q[k])) return k;
    if (++k == kMaxPacket) return kMaxPacket;
  }
}

// Writes packets for the pixels from p on while p < limit and returns where the
// next packet starts. n pixels are readable; atEnd says that the image ends
// there, otherwise the caller ensures that no packet before limit depends on
// pixels past n.
size_t EncodePackets(const uint8_t* px, size_t p, size_t limit, size_t n, bool atEnd,
                     PacketBuffer& out) {
  while (p < limit) {
    const size_t r = atEnd ? n - p : kUnbounded;
    uint8_t* w = out.Reserve(kMaxPacket + 1);
    size_t count;
    if (r == 1) {
      count = 1;
      w[0] = 0x00;
      w[1] = px[p];
      out.Commit(2);
    } else if (px[p] == px[p + 1]) {
      const size_t max = std::min({kMaxPacket, r, n - p});
      count = 2 + RunLength(px + p + 2, px[p], max - 2);
      // The same as 0x80 | (count - 1): 2 pixels give 0x81, 128 give 0xFF.
      w[0] = static_cast<uint8_t>(127 + count);
      w[1] = px[p];
      out.Commit(2);
    } else {
      count = RawLength(px + p, r, n - p);
      w[0] = static_cast<uint8_t>(count - 1);
      std::memcpy(w + 1, px + p, count);
      out.Commit(count + 1);
    }
    p += count;
  }
  // A packet that begins before limit may reach past it, so p can be larger than limit.
  return p;
}

// A pixel that follows a different one and begins three equal ones always
// begins a packet, whatever comes before it.
bool IsCut(const uint8_t* px, size_t q) {
  // Reads from q - 1 to q + 2, so q must be at least 1 and have two pixels after it.
  return px[q - 1] != px[q] && px[q] == px[q + 1] && px[q] == px[q + 2];
}

}  // namespace

std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight) {
  const char* format = "/%05X-%05X_%" PRId32 "x%" PRId32 "_%s_converted.tga";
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
  if (width >= 0 && width <= kMaxTgaSide && height >= 0 && height <= kMaxTgaSide) return std::nullopt;
  char line[256];
  std::snprintf(line, sizeof line,
                "Sheet of block %s would be %" PRId64 " x %" PRId64
                " pixels; a TGA sheet is at most 65535 x 65535, so it is not written",
                blockName, width, height);
  return std::string(line);
}

// The sides are stored low byte first, 300 as 0x2C 0x01. Higher bits are cut off, so the size must
// have passed SheetSizeProblem. Type 11 is run-length grey, and 0x20 puts the first row at the
// top.
std::array<uint8_t, 18> TgaHeader(int32_t width, int32_t height) {
  return {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          static_cast<uint8_t>(width & 0xFF), static_cast<uint8_t>((width >> 8) & 0xFF),
          static_cast<uint8_t>(height & 0xFF), static_cast<uint8_t>((height >> 8) & 0xFF),
          8, 0x20};
}

// Growing may move the bytes, so a pointer from an earlier call must not be used after this one.
uint8_t* PacketBuffer::Reserve(size_t n) {
  if (size_ + n > bytes_.size()) bytes_.resize(std::max(2 * bytes_.size(), size_ + n + 4096));
  return bytes_.data() + size_;
}

// Encodes from the first cut to the last. For 5 5 9 9 9 4 7 7 7 1 the cuts are at 2 and 6, and the
// packets between them are a run of three 9s and a raw 4. They hold whatever pixels surround the
// span. With a single cut, packets stays empty.
void EncodeInterior(const uint8_t* pixels, size_t n, EncodedSpan& span) {
  span.hasCut = false;
  span.packets.clear();
  if (n < 4) return;
  size_t first = 1;
  while (first + 2 < n && !IsCut(pixels, first)) ++first;
  if (first + 2 >= n) return;
  // The last place with two pixels after it. The search back needs no bound, as it stops at first
  // at the latest.
  size_t last = n - 3;
  while (!IsCut(pixels, last)) --last;
  span.hasCut = true;
  span.cutStart = first;
  span.cutEnd = last;
  if (EncodePackets(pixels, first, last, n, false, span.packets) != last)
    throw std::logic_error("interior packets do not end at the cut");
}

TgaEncoder::TgaEncoder(ByteSink& sink, int64_t pixelCount) : sink_(sink), remaining_(pixelCount) {}

void TgaEncoder::Feed(const uint8_t* pixels, size_t n) {
  remaining_ -= static_cast<int64_t>(n);
  if (carryLen_ > 0) {
    // Join the carried pixels with the start of this piece.
    const size_t added = std::min(n, sizeof carry_ - 3 - carryLen_);
    std::memcpy(carry_ + carryLen_, pixels, added);
    const size_t before = carryLen_;
    carryLen_ += added;
    // A packet is begun only with at least kLookahead pixels in view, so the last start allowed
    // here is carryLen_ - kLookahead.
    const size_t limit = carryLen_ >= kLookahead ? carryLen_ - kLookahead + 1 : 0;
    const size_t p = EncodePackets(carry_, 0, limit, carryLen_, false, out_);
    if (added == n) {
      std::memmove(carry_, carry_ + p, carryLen_ - p);
      carryLen_ -= p;
      FlushIfFull();
      return;
    }
    // The carry was filled, so the next packet starts inside this piece.
    pixels += p - before;
    n -= p - before;
    carryLen_ = 0;
  }
  size_t p = 0;
  while (n - p >= kLookahead) {
    const size_t limit = std::min(n - kLookahead + 1, p + kFeedSlice);
    p = EncodePackets(pixels, p, limit, n, false, out_);
    FlushIfFull();
  }
  std::memcpy(carry_, pixels + p, n - p);
  carryLen_ = n - p;
}

void TgaEncoder::Cut(const uint8_t* next) {
  // Feed leaves room for these three at the end of carry_. With them in view, the last packet sees
  // the three equal pixels and stops before them.
  std::memcpy(carry_ + carryLen_, next, 3);
  if (EncodePackets(carry_, 0, carryLen_, carryLen_ + 3, false, out_) != carryLen_)
    throw std::logic_error("packets do not end at the cut");
  carryLen_ = 0;
}

void TgaEncoder::FeedSpan(const uint8_t* pixels, size_t n, const EncodedSpan& span) {
  if (!span.hasCut) {
    Feed(pixels, n);
    return;
  }
  Feed(pixels, span.cutStart);
  Cut(pixels + span.cutStart);
  // out_ holds the earlier packets, so it must reach the sink before the span's packets, which
  // bypass it.
  Flush();
  sink_.Write(span.packets.data(), span.packets.size());
  // Feed counts only the two outer parts, so the middle is taken off here.
  remaining_ -= static_cast<int64_t>(span.cutEnd - span.cutStart);
  Feed(pixels + span.cutEnd, n - span.cutEnd);
}

void TgaEncoder::Finish() {
  // Too few or too many pixels would make a file that does not match the size in its header.
  if (remaining_ != 0) throw std::logic_error("sheet pixels missing or extra");
  EncodePackets(carry_, 0, carryLen_, carryLen_, true, out_);
  carryLen_ = 0;
  Flush();
}

void TgaEncoder::Flush() {
  if (out_.size() > 0) sink_.Write(out_.data(), out_.size());
  out_.clear();
}

void TgaEncoder::FlushIfFull() {
  if (out_.size() >= kFlushSize) Flush();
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

void SheetFile::Commit() {
  const int fd = fd_;
  // Cleared first, so that the destructor does not repeat a failed close but still removes the
  // temporary file.
  fd_ = -1;
  if (::close(fd) != 0) FailWrite(errno);
  if (::rename(tempPath_.c_str(), sheetPath_.c_str()) != 0) FailWrite(errno);
  committed_ = true;
}

void SheetFile::FailWrite(int error) {
  throw FatalError("Failed to write \"" + sheetPath_ + "\": " + std::strerror(error));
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
