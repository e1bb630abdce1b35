#pragma once
// Sheet reader: reads back, row by row, a sheet file that this program wrote:
// run-length grey TGA (either form) or PNG (grey, or grey and alpha, whose
// alpha is the coverage). Used by the preview; uses zlib and the system's
// file mapping.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace glyphbake {

class SheetReader {
 public:
  // A file that is not such a sheet, or cannot be read, is a FatalError naming it.
  explicit SheetReader(const std::string& path);
  ~SheetReader();
  SheetReader(const SheetReader&) = delete;
  SheetReader& operator=(const SheetReader&) = delete;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // The next `rows` rows of coverage, Width() bytes each, into out.
  void ReadRows(uint8_t* out, size_t rows);

 private:
  [[noreturn]] void Bad() const;
  void ReadTgaRows(uint8_t* out, size_t pixels);
  void ReadPngRows(uint8_t* out, size_t rows);
  void Inflate(uint8_t* out, size_t size);

  std::string path_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int32_t width_ = 0, height_ = 0;
  bool png_ = false, alpha_ = false;
  size_t at_ = 0;  // TGA: the next packet; PNG: the next chunk
  // TGA: what is left of the packet being read.
  size_t runLeft_ = 0, rawLeft_ = 0;
  uint8_t runValue_ = 0;
  // PNG: the inflater, what is left of the IDAT chunk being read, and a row.
  z_stream inflater_{};
  bool inflating_ = false;
  size_t idatLeft_ = 0;
  std::vector<uint8_t> row_;
};

}  // namespace glyphbake
