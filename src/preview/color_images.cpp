/*
 * Cuts a sheet into square PNG tiles and a reduced overview in a single pass over its pixel rows.
 * Each row read is fed to the encoders of the tiles it crosses and merged into the small image, so
 * only one line of tiles is being encoded at a time. Images that are transparent throughout get no
 * file, and the caller learns which tiles exist from the marks in its string.
 */
#include "color_images.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "png_encoding.h"
#include "sheet_files.h"

namespace glyphbake {

namespace {

constexpr size_t kRgba = 4;

void PutBigEndian(std::string& to, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) to += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data, as PNG
// requires.
void AppendChunk(std::string& to, const char type[4], const std::string& data) {
  PutBigEndian(to, static_cast<uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  to += typed;
  PutBigEndian(to, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// An RGBA PNG deflated a row at a time.
class RgbaPng {
 public:
  RgbaPng(int64_t width, int64_t height) : width_(width), height_(height) {
    if (deflateInit(&stream_, 3) != Z_OK) throw std::bad_alloc();
  }
  ~RgbaPng() { deflateEnd(&stream_); }
  // zlib's state points back to stream_, so an encoder must stay where it was made; the tiles are
  // therefore held by pointer.
  RgbaPng(const RgbaPng&) = delete;
  RgbaPng& operator=(const RgbaPng&) = delete;

  // A row of width RGBA pixels, filtered with none.
  void Row(const uint8_t* pixels) {
    const uint8_t filter = 0;
    Deflate(&filter, 1, Z_NO_FLUSH);
    Deflate(pixels, static_cast<size_t>(width_) * kRgba, Z_NO_FLUSH);
    // One pixel that is not fully transparent settles it for the whole image, so later rows are
    // not searched.
    for (int64_t x = 0; x < width_ && !ink_; ++x) ink_ = pixels[x * 4 + 3] != 0;
  }
  bool Ink() const { return ink_; }
  // The whole file.
  std::string Finish() {
    Deflate(nullptr, 0, Z_FINISH);
    const std::vector<uint8_t> header =
        PngHeaderOfType(static_cast<int32_t>(width_), static_cast<int32_t>(height_), kPngRgba);
    std::string file(header.begin(), header.end());
    AppendChunk(file, "IDAT", deflated_);
    AppendChunk(file, "IEND", "");
    return file;
  }

 private:
  void Deflate(const uint8_t* bytes, size_t n, int flush) {
    stream_.next_in = const_cast<uint8_t*>(bytes);
    stream_.avail_in = static_cast<uInt>(n);
    uint8_t out[16384];
    int status;
    // A full buffer may mean that more output is pending, so deflate is called again. If nothing
    // was, it returns Z_BUF_ERROR, which is harmless and ends the loop unless the stream is being
    // finished.
    do {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      deflated_.append(reinterpret_cast<const char*>(out), sizeof out - stream_.avail_out);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }

  int64_t width_, height_;
  z_stream stream_{};
  std::string deflated_;
  bool ink_ = false;
};

}  // namespace

bool WriteColorImages(SheetReader& reader, const std::string& dir, size_t i, int64_t scale, int64_t tileSide,
                      std::string& written) {
  const int64_t width = reader.Width(), height = reader.Height();
  // Rounded up, so a narrower last column is kept: 1000 pixels in tiles of 256 make 4 columns, the
  // last 232 wide. Both tileSide and scale must be at least 1.
  const int64_t columns = (width + tileSide - 1) / tileSide;
  const int64_t smallWidth = (width + scale - 1) / scale, smallHeight = (height + scale - 1) / scale;
  std::vector<uint8_t> small(static_cast<size_t>(smallWidth * smallHeight) * kRgba, 0);
  const std::string tilesPath = dir + "/tiles/" + std::to_string(i);
  CreateDirectory(tilesPath);
  const TargetDir tiles(tilesPath);
  std::vector<uint8_t> row(static_cast<size_t>(width) * kRgba);
  for (int64_t top = 0; top < height; top += tileSide) {
    const int64_t rows = std::min(tileSide, height - top);
    std::vector<std::unique_ptr<RgbaPng>> pngs;
    for (int64_t c = 0; c < columns; ++c)
      pngs.push_back(std::make_unique<RgbaPng>(std::min(tileSide, width - c * tileSide), rows));
    for (int64_t y = top; y < top + rows; ++y) {
      reader.ReadRgbaRows(row.data(), 1);
      for (int64_t c = 0; c < columns; ++c) pngs[static_cast<size_t>(c)]->Row(row.data() + c * tileSide * 4);
      // The division comes first, to find the row of the small image: at scale 4, y = 6 falls in
      // row 1.
      uint8_t* to = small.data() + static_cast<size_t>(y / scale * smallWidth) * kRgba;
      for (int64_t x = 0; x < width; ++x) {
        uint8_t* kept = to + (x / scale) * 4;
        const uint8_t* pixel = row.data() + x * 4;
        const bool first = x % scale == 0 && y % scale == 0;  // of its square: taken whatever its alpha
        // The most opaque pixel of each square wins, and the earlier one on a tie, so thin strokes
        // do not vanish as they would in plain sampling. Alphas 0, 90, 200, 200 keep the third
        // pixel.
        if (first || pixel[3] > kept[3]) std::copy(pixel, pixel + 4, kept);
      }
    }
    for (int64_t c = 0; c < columns; ++c) {
      RgbaPng& png = *pngs[static_cast<size_t>(c)];
      if (!png.Ink()) continue;
      const std::string name = std::to_string(top / tileSide) + "-" + std::to_string(c) + ".png";
      WriteWholeFile(tiles, tilesPath + "/" + name, {png.Finish()});
      // Row by row, so `written` must already have a character for each tile: with 4 columns, tile
      // 2-1 sets index 9.
      written[static_cast<size_t>(top / tileSide * columns + c)] = '1';
    }
  }
  RgbaPng overview(smallWidth, smallHeight);
  for (int64_t y = 0; y < smallHeight; ++y)
    overview.Row(small.data() + static_cast<size_t>(y * smallWidth) * kRgba);
  // Each square kept its highest alpha, so an empty overview means that no tile was written
  // either.
  if (!overview.Ink()) return false;
  const TargetDir sheets(dir + "/sheets");
  WriteWholeFile(sheets, dir + "/sheets/" + std::to_string(i) + ".png", {overview.Finish()});
  return true;
}

}  // namespace glyphbake
