// PNG as a sheet encoder: each strip's rows deflated on their own, joined by
// one PngEncoder per sheet.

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
  PngSheet(ByteSink& sink, int32_t width, int32_t height, bool alpha) : encoder_(sink, width, height, alpha) {}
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
    return std::make_unique<PngSheet>(sink, width, height, alpha_);
  }

 private:
  const bool alpha_;
};

}  // namespace

const Format& PngFormat(bool alpha) {
  static const Png grey(false), greyAndAlpha(true);
  return alpha ? greyAndAlpha : grey;
}

}  // namespace glyphbake
