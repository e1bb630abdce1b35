#pragma once
// Sheet reader: reads back, row by row, a sheet file that this program wrote:
// run-length grey TGA (either form) or PNG (grey, or grey and alpha, whose
// alpha is the coverage), as pixels or as the spans of each row, so that the
// runs of a TGA sheet are never spelt out. Used by the preview; uses zlib and
// the system's file reading and mapping.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace glyphbake {

// `n` pixels of a row from column x: all `value`, or, if `raw`, those of the
// rows' pixels from `at`.
struct RowSpan {
  uint32_t x = 0, n = 0;
  uint32_t at = 0;
  uint8_t value = 0;
  bool raw = false;
};

// Rows read as spans: those of row r are spans[starts[r]] up to spans[starts[r + 1]];
// `pixels` holds those of the raw spans.
struct RowSpans {
  std::vector<size_t> starts;
  std::vector<RowSpan> spans;
  std::vector<uint8_t> pixels;
  size_t Rows() const { return starts.empty() ? 0 : starts.size() - 1; }
  const uint8_t* Pixels(const RowSpan& span) const { return pixels.data() + span.at; }
};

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
  // The next `rows` rows as spans that cover each row from left to right.
  void ReadSpans(size_t rows, RowSpans& out);

 private:
  [[noreturn]] void Bad() const;
  [[noreturn]] void Failed(int error) const;
  void Slide();
  uint8_t TgaByte();
  void TgaBytes(uint8_t* out, size_t n);
  void ReadTgaRows(uint8_t* out, size_t pixels);
  void ReadPngRows(uint8_t* out, size_t rows);
  void Inflate(uint8_t* out, size_t size);
  void ReadTgaSpans(size_t rows, RowSpans& out);
  void ReadPngSpans(size_t rows, RowSpans& out);
  void ForgetReadPages();

  // The file and its mapping, released even when the constructor fails.
  struct File {
    int fd = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
  };

  std::string path_;
  File file_;
  int& fd_ = file_.fd;
  // TGA: the bytes of the file from windowAt_ to windowEnd_.
  static constexpr size_t kWindow = 256 << 10;
  std::vector<uint8_t> window_;
  size_t windowAt_ = 0, windowEnd_ = 0;
  // PNG: the file, mapped.
  const uint8_t*& data_ = file_.data;
  size_t& size_ = file_.size;
  int32_t width_ = 0, height_ = 0;
  bool png_ = false, alpha_ = false;
  size_t at_ = 0;  // TGA: the next packet; PNG: the next chunk
  // The file's pages before forgotten_ are let go; where the last calls of ReadSpans ended.
  static constexpr size_t kCallsKept = 8;
  size_t forgotten_ = 0, readAt_[kCallsKept] = {};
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
