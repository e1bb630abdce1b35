#pragma once
// PNG encoding: a sheet as an 8-bit grey PNG (or grey and alpha), written in
// pieces. The rows of each band are filtered (type 0, none) and deflated on
// their own by zlib into a piece that ends on a byte boundary (a sync flush),
// so that the pieces of a sheet can be made at the same time on many threads
// and joined in order into one zlib stream, as parallel gzip tools do:
//   signature, IHDR, IDAT "78 01" (the zlib header),
//   one IDAT per piece,
//   IDAT "03 00" (an empty final block) and the Adler-32 of all rows, IEND.
// Writes to a ByteSink; uses zlib.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_sink.h"

namespace glyphbake {

// PNG's colour types of the sheets.
inline constexpr uint8_t kPngGrey = 0, kPngGreyAlpha = 4, kPngRgba = 6;

// The signature and the IHDR chunk of a sheet.
std::vector<uint8_t> PngHeader(int32_t width, int32_t height, bool alpha);
std::vector<uint8_t> PngHeaderOfType(int32_t width, int32_t height, uint8_t colorType);

// Rows of a sheet deflated on their own: the IDAT chunk that holds them, whole.
struct DeflatedRows {
  PacketBuffer chunk;      // length, "IDAT", the deflated bytes, CRC
  uint32_t adler = 1;      // Adler-32 of the filtered rows
  uint64_t rawBytes = 0;   // how many bytes the filtered rows are
};

// Filters and deflates `rows` rows of `width` grey pixels at px, `stride`
// apart, a strip of a band: less than 1 GB; with alpha each pixel becomes grey
// 255 and the pixel as alpha.
void DeflateRows(const uint8_t* px, size_t width, size_t rows, size_t stride, bool alpha, DeflatedRows& out);

// Deflates rows already filtered, each with its filter byte first, into out.
void DeflateFiltered(const uint8_t* filtered, size_t bytes, DeflatedRows& out);

// What DeflateRows gives for rows whose pixels are all 0, found once per
// thread for each size and copied after that.
void DeflateZeroRows(size_t width, size_t rows, bool alpha, DeflatedRows& out);

// What a strip without ink deflates to, made once for a size and a kind of
// pixels (one per thread) and handed out as copies until either changes.
class DeflatedOnce {
 public:
  template <typename Make>
  void CopyTo(size_t width, size_t rows, bool kind, DeflatedRows& out, Make make) {
    if (made_.chunk.size() == 0 || width_ != width || rows_ != rows || kind_ != kind) {
      make(made_);
      width_ = width;
      rows_ = rows;
      kind_ = kind;
    }
    Copy(out);
  }

 private:
  void Copy(DeflatedRows& out) const;

  size_t width_ = 0, rows_ = 0;
  bool kind_ = false;
  DeflatedRows made_;
};

// Joins the pieces of a sheet into its file: the header at construction, the
// pieces in order, the end at Finish.
class PngEncoder {
 public:
  PngEncoder(ByteSink& sink, int32_t width, int32_t height, bool alpha);
  PngEncoder(ByteSink& sink, int32_t width, int32_t height, uint8_t colorType);
  // The piece's chunk goes to the sink with WriteKept.
  void Feed(const DeflatedRows& rows);
  void Finish();

 private:
  ByteSink& sink_;
  uint32_t adler_ = 1;
};

}  // namespace glyphbake
