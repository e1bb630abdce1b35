#pragma once
// Sheet reader: reads back, row by row, a sheet file that this program wrote:
// run-length grey TGA (either form) or PNG (grey, or grey and alpha, whose
// alpha is the coverage; or RGBA, read as it is), as pixels or as the spans of each row, so that the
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
// the pixels of the raw spans are in `pixels` (PNG) or in the packets' `bytes` (TGA).
struct RowSpans {
  std::vector<size_t> starts;
  std::vector<RowSpan> spans;
  std::vector<uint8_t> pixels, bytes;
  bool inBytes = false;
  size_t Rows() const { return starts.empty() ? 0 : starts.size() - 1; }
  const uint8_t* Pixels(const RowSpan& span) const { return (inBytes ? bytes.data() : pixels.data()) + span.at; }
};

// Where the packets of rows of a TGA sheet are in its file, and the packet
// they begin in.
struct SpansToRead {
  size_t rows = 0;
  size_t from = 0, to = 0;
  struct {
    size_t runLeft = 0, rawLeft = 0;
    uint8_t runValue = 0;
  } state;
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
  // The same in two steps, so that rows of a TGA sheet are read on many
  // threads: Take, in order, finds where the next `rows` rows are (a PNG
  // sheet's are read into `out` at once); Read, at any time on any thread,
  // reads those of a TGA sheet into `out`.
  void Take(size_t rows, SpansToRead& part, RowSpans& out);
  void Read(const SpansToRead& part, RowSpans& out) const;
  bool Png() const { return png_; }
  // An RGBA sheet, read by ReadRgbaRows alone.
  bool Rgba() const { return rgba_; }
  // The next `rows` rows of RGBA pixels, 4 x Width() bytes each, into out.
  void ReadRgbaRows(uint8_t* out, size_t rows);

 private:
  [[noreturn]] void Bad() const;
  [[noreturn]] void Failed(int error) const;
  void Slide();
  uint8_t TgaByte();
  // Reads the next packet's header (and a run's value).
  void NextPacket();
  void TgaBytes(uint8_t* out, size_t n);
  void ReadTgaRows(uint8_t* out, size_t pixels);
  void ReadPngRows(uint8_t* out, size_t rows);
  void Inflate(uint8_t* out, size_t size);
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
  bool png_ = false, alpha_ = false, rgba_ = false;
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
  std::vector<uint8_t> row_, pixelRow_;
};

}  // namespace glyphbake
