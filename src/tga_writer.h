#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "charset_table.h"
#include "sheet.h"

namespace glyphbake {

// The 16-bit width and height fields of the header.
inline constexpr int64_t kMaxTgaSide = 65535;

// "<targetDir>/<first>-<last>_<cellWidth>x<cellHeight>_<name>_converted.tga"
std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight);

// The reason a sheet of this size cannot be written, naming the block; none if it can.
std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height);

// Type 11 (run-length grey), 8 bits per pixel, top row first.
std::array<uint8_t, 18> TgaHeader(int32_t width, int32_t height);

// Where encoded bytes go: a file, or memory in tests.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const uint8_t* data, size_t size) = 0;
};

class VectorSink : public ByteSink {
 public:
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<uint8_t> bytes;
};

// A growable byte buffer that packets are written into without a call per byte.
class PacketBuffer {
 public:
  uint8_t* Reserve(size_t n);
  void Commit(size_t n) { size_ += n; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// Packets for a stretch in the middle of a sheet's pixels that were encoded on
// their own: [cutStart, cutEnd) starts and ends where the whole-sheet encoding
// starts a packet, so they can be spliced into it. hasCut is false when the
// stretch has no such place; then the pixels are encoded in sequence instead.
struct EncodedSpan {
  bool hasCut = false;
  size_t cutStart = 0;
  size_t cutEnd = 0;
  PacketBuffer packets;
};

// Encodes the interior of pixels[0, n) into span.
void EncodeInterior(const uint8_t* pixels, size_t n, EncodedSpan& span);

// Run-length encodes a sheet's pixels handed over in consecutive pieces; the
// bytes are those of encoding all pixels at once.
class TgaEncoder {
 public:
  TgaEncoder(ByteSink& sink, int64_t pixelCount);
  void Feed(const uint8_t* pixels, size_t n);
  // Feeds pixels[0, n) whose interior EncodeInterior has already encoded into span.
  void FeedSpan(const uint8_t* pixels, size_t n, const EncodedSpan& span);
  // Encodes what is left; every pixel must have been fed.
  void Finish();

 private:
  static constexpr size_t kLookahead = 130;  // a packet is decided within 130 pixels
  void Cut(const uint8_t* next);
  void Flush();
  void FlushIfFull();

  ByteSink& sink_;
  int64_t remaining_;
  PacketBuffer out_;
  uint8_t carry_[2 * kLookahead + 3] = {};
  size_t carryLen_ = 0;
};

// A sheet file being written: created under a temporary name beside its final
// name, and renamed to it by Commit once it is complete and closed. Destroyed
// uncommitted, it removes the temporary file.
class SheetFile : public ByteSink {
 public:
  SheetFile(std::string sheetPath, int32_t width, int32_t height);
  ~SheetFile() override;
  SheetFile(const SheetFile&) = delete;
  SheetFile& operator=(const SheetFile&) = delete;

  void Write(const uint8_t* data, size_t size) override;
  void Commit();

 private:
  [[noreturn]] void FailWrite(int error);

  std::string sheetPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// Names, writes and closes the sheet file of one block.
void WriteTga(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
              int32_t cellHeight, SheetView sheet);

}  // namespace glyphbake
