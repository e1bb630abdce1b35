// PNG as a sheet encoder: each strip's rows deflated on their own, joined by
// one PngEncoder per sheet; grey, grey and alpha, or RGBA.

#include <algorithm>
#include <array>
#include <cstring>

#include "png_encoding.h"
#include "sheet_encoder.h"

namespace glyphbake {

namespace {

struct DeflatedStrips : EncodedStrips {
  std::vector<DeflatedRows> strips;
  void Resize(size_t n) override { strips.resize(n); }
};

class PngSheet : public SheetEncoder {
 public:
  PngSheet(ByteSink& sink, int32_t width, int32_t height, uint8_t colorType) : encoder_(sink, width, height, colorType) {}
  void Feed(const EncodedStrips& strips) override {
    for (const DeflatedRows& rows : static_cast<const DeflatedStrips&>(strips).strips) encoder_.Feed(rows);
  }
  void Finish() override { encoder_.Finish(); }

 private:
  PngEncoder encoder_;
};

class Png : public Format {
 public:
  explicit Png(bool alpha) : alpha_(alpha) {}
  PixelKind Pixels() const override { return PixelKind::kGrey8; }
  std::unique_ptr<EncodedStrips> NewStrips() const override { return std::make_unique<DeflatedStrips>(); }
  void Encode(const StripPixels& pixels, size_t i, EncodedStrips& strips) const override {
    DeflatedRows& rows = static_cast<DeflatedStrips&>(strips).strips[i];
    if (pixels.IsZero())
      DeflateZeroRows(pixels.Width(), pixels.Rows(), alpha_, rows);
    else
      DeflateRows(pixels.Composed(), pixels.Width(), pixels.Rows(), pixels.Width(), alpha_, rows);
  }
  std::unique_ptr<SheetEncoder> Start(ByteSink& sink, int32_t width, int32_t height) const override {
    return std::make_unique<PngSheet>(sink, width, height, alpha_ ? kPngGreyAlpha : kPngGrey);
  }

 private:
  const bool alpha_;
};

// Each premultiplied value c of alpha a unpremultiplied, c x 255 / a
// rounded, at [a][c]; a pixel of alpha 0 is white, as grey glyphs are, so that
// filtering a texture between it and a glyph's edge stays white.
const std::array<std::array<uint8_t, 256>, 256>& Unpremultiplied() {
  static const auto table = [] {
    std::array<std::array<uint8_t, 256>, 256> t{};
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned c = 0; c < 256; ++c)
        t[a][c] = a == 0 ? 255 : static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2) / a));
    return t;
  }();
  return table;
}

// Filters premultiplied RGBA rows for an RGBA PNG with filter Sub, straight
// unless kept premultiplied. Empty pixels after an empty one filter to 0, so
// that stretches of them are cleared rather than filtered pixel by pixel.
void FilterRgbaRows(const uint8_t* px, size_t width, size_t rows, bool premultiplied, std::vector<uint8_t>& filtered) {
  const auto& straight = Unpremultiplied();
  const size_t rowBytes = 1 + 4 * width;
  filtered.resize(rowBytes * rows);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* row = filtered.data() + r * rowBytes;
    const uint8_t* pixels = px + r * 4 * width;
    row[0] = 1;
    uint8_t before[4] = {0, 0, 0, 0};
    bool emptyBefore = false;
    for (size_t x = 0; x < width; ++x) {
      uint32_t value;
      std::memcpy(&value, pixels + 4 * x, 4);
      if (value == 0 && emptyBefore) {
        size_t end = x + 1;
        while (end < width && std::memcmp(pixels + 4 * end, "\0\0\0\0", 4) == 0) ++end;
        std::memset(row + 1 + 4 * x, 0, 4 * (end - x));
        x = end - 1;
        continue;
      }
      uint8_t pixel[4] = {pixels[4 * x], pixels[4 * x + 1], pixels[4 * x + 2], pixels[4 * x + 3]};
      if (!premultiplied)
        for (int c = 0; c < 3; ++c) pixel[c] = straight[pixel[3]][pixel[c]];
      for (int c = 0; c < 4; ++c) {
        row[1 + 4 * x + static_cast<size_t>(c)] = static_cast<uint8_t>(pixel[c] - before[c]);
        before[c] = pixel[c];
      }
      emptyBefore = value == 0;
    }
  }
}

// What an RGBA strip of empty pixels deflates to, made once per thread for
// each size and copied after that.
void DeflateEmptyRgbaRows(size_t width, size_t rows, bool premultiplied, DeflatedRows& out) {
  thread_local DeflatedOnce empty;
  empty.CopyTo(width, rows, premultiplied, out, [&](DeflatedRows& made) {
    const std::vector<uint8_t> pixels(4 * width * rows, 0);
    std::vector<uint8_t> filtered;
    FilterRgbaRows(pixels.data(), width, rows, premultiplied, filtered);
    DeflateFiltered(filtered.data(), filtered.size(), made);
  });
}

// RGBA sheets of colour glyphs; every pixel is unpremultiplied here, on the
// thread that makes the strip, unless premultiplied values are asked for.
class PngRgba : public Format {
 public:
  explicit PngRgba(bool premultiplied) : premultiplied_(premultiplied) {}
  PixelKind Pixels() const override { return PixelKind::kRgba8; }
  std::unique_ptr<EncodedStrips> NewStrips() const override { return std::make_unique<DeflatedStrips>(); }
  void Encode(const StripPixels& pixels, size_t i, EncodedStrips& strips) const override {
    DeflatedRows& rows = static_cast<DeflatedStrips&>(strips).strips[i];
    if (pixels.IsZero()) return DeflateEmptyRgbaRows(pixels.Width(), pixels.Rows(), premultiplied_, rows);
    thread_local std::vector<uint8_t> filtered;
    FilterRgbaRows(pixels.Composed(), pixels.Width(), pixels.Rows(), premultiplied_, filtered);
    DeflateFiltered(filtered.data(), filtered.size(), rows);
  }
  std::unique_ptr<SheetEncoder> Start(ByteSink& sink, int32_t width, int32_t height) const override {
    return std::make_unique<PngSheet>(sink, width, height, kPngRgba);
  }

 private:
  const bool premultiplied_;
};

}  // namespace

const Format& PngFormat(bool alpha) {
  static const Png grey(false), greyAndAlpha(true);
  return alpha ? greyAndAlpha : grey;
}

const Format& PngRgbaFormat(bool premultiplied) {
  static const PngRgba straight(false), multiplied(true);
  return premultiplied ? multiplied : straight;
}

}  // namespace glyphbake
