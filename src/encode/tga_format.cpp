// The TGA formats as sheet encoders: strips encoded on their own and joined by
// one TgaEncoder per sheet; and row-bounded, each strip whole packets.

#include <array>

#include "sheet_encoder.h"
#include "tga_cell_rows.h"
#include "tga_encoding.h"

namespace glyphbake {

namespace {

template <typename Strip>
struct StripsOf : EncodedStrips {
  std::vector<Strip> strips;
  void Resize(size_t n) override { strips.resize(n); }
};

void WriteHeader(ByteSink& sink, int32_t width, int32_t height) {
  const std::array<uint8_t, 18> header = TgaHeader(width, height);
  sink.Write(header.data(), header.size());
}

class TgaSheet : public SheetEncoder {
 public:
  TgaSheet(ByteSink& sink, int32_t width, int32_t height) : encoder_(sink, int64_t{width} * height) {
    WriteHeader(sink, width, height);
  }
  void Feed(const EncodedStrips& strips) override {
    for (const EncodedStrip& strip : static_cast<const StripsOf<EncodedStrip>&>(strips).strips)
      encoder_.FeedStrip(strip);
  }
  void Finish() override { encoder_.Finish(); }

 private:
  TgaEncoder encoder_;
};

// A grey TGA format whose strips are of kind Strip and whose sheets are written by Sheet.
template <typename Strip, typename Sheet>
class GreyTga : public Format {
 public:
  PixelKind Pixels() const override { return PixelKind::kGrey8; }
  std::unique_ptr<EncodedStrips> NewStrips() const override { return std::make_unique<StripsOf<Strip>>(); }
  std::unique_ptr<SheetEncoder> Start(ByteSink& sink, int32_t width, int32_t height) const override {
    return std::make_unique<Sheet>(sink, width, height);
  }
};

class Tga : public GreyTga<EncodedStrip, TgaSheet> {
 public:
  // Cells are encoded row by row where they are rendered, and strips joined from their rows.
  std::unique_ptr<EncodedCell> NewCell() const override { return std::make_unique<CellRows>(); }
  void EncodeCell(const CellPixels& pixels, EncodedCell& cell) const override {
    static_cast<CellRows&>(cell).Encode(pixels);
  }

  // The strip's rows as laid out without most of the zeros beside and between
  // the glyphs, encoded with where those were dropped.
  void Encode(const StripPixels& pixels, size_t i, EncodedStrips& strips) const override {
    EncodedStrip& strip = static_cast<StripsOf<EncodedStrip>&>(strips).strips[i];
    if (pixels.IsZero()) {
      EncodeZeroStrip(pixels.Width() * pixels.Rows(), strip);
      return;
    }
    if (const EncodedRowOfCells* cells = pixels.EncodedCells()) {
      JoinCellRows(*cells, pixels.Rows(), strip);
      return;
    }
    const StripPixels::LaidOut laidOut = pixels.LaidOutRows();
    const size_t width = laidOut.layout->width;
    thread_local std::vector<DroppedZeros> dropped;
    dropped.clear();
    for (size_t y = 0; y < laidOut.rows + laidOut.extraRows; ++y)
      for (const DroppedZeros& drop : laidOut.layout->dropped) dropped.push_back({width * y + drop.at, drop.runs});
    EncodeStrip(laidOut.pixels, width * laidOut.rows, width * laidOut.extraRows, laidOut.period, width, strip, dropped);
  }
};

class TgaRowsSheet : public SheetEncoder {
 public:
  TgaRowsSheet(ByteSink& sink, int32_t width, int32_t height) : sink_(sink) { WriteHeader(sink, width, height); }
  void Feed(const EncodedStrips& strips) override {
    for (const PacketBuffer& packets : static_cast<const StripsOf<PacketBuffer>&>(strips).strips)
      sink_.WriteKept(packets.data(), packets.size());
  }
  void Finish() override {}

 private:
  ByteSink& sink_;
};

class TgaRows : public GreyTga<PacketBuffer, TgaRowsSheet> {
 public:
  void Encode(const StripPixels& pixels, size_t i, EncodedStrips& strips) const override {
    PacketBuffer& packets = static_cast<StripsOf<PacketBuffer>&>(strips).strips[i];
    packets.clear();
    EncodeRowsAlone(pixels.Composed(), pixels.Width(), pixels.Rows(), pixels.Width(), packets);
  }
};

}  // namespace

const Format& TgaFormat() {
  static const Tga format;
  return format;
}

const Format& TgaRowsFormat() {
  static const TgaRows format;
  return format;
}

}  // namespace glyphbake
