#pragma once
// Sheet encoder: a format as the pipeline sees it. In the make stage, on any
// thread, the format encodes each strip of a band from its pixels into the
// band's strips of its own kind (EncodedStrips); in the write stage, one
// SheetEncoder per sheet writes the header, joins the bands' strips in order
// and writes the trailer. A new format is one unit with a Format of its own
// and one entry in FormatFor. Uses the zero-dropping contract and byte sinks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_sink.h"
#include "sheet_format.h"
#include "zero_dropping.h"

namespace glyphbake {

// The pixels of one strip of a band, as the make stage has them for the format.
class StripPixels {
 public:
  virtual ~StripPixels() = default;
  virtual size_t Width() const = 0;  // pixels of a row of the sheet, of the format's PixelKind
  virtual size_t Rows() const = 0;   // of the strip
  // Whether every pixel of the strip is 0, known without composing it.
  virtual bool IsZero() const = 0;
  // The strip's rows composed whole, Width() pixels apart.
  virtual const uint8_t* Composed() const = 0;

  // The strip's rows, followed by the first row of the next strip in its row
  // of cells (extraRows, 0 or 1), as LayOutStrip lays them out; `period` is a
  // cell's width where cells are sure to repeat their neighbours, else 0.
  struct LaidOut {
    const uint8_t* pixels;
    const StripLayout* layout;
    size_t rows, extraRows;
    size_t period;
  };
  virtual LaidOut LaidOutRows() const = 0;
};

// A band's strips in the format's own form.
class EncodedStrips {
 public:
  virtual ~EncodedStrips() = default;
  virtual void Resize(size_t strips) = 0;
};

// Writes one sheet: its header at once, then its bands' strips in order, then its end.
class SheetEncoder {
 public:
  virtual ~SheetEncoder() = default;
  // The strips' bytes may go to the sink with WriteKept: they stay as they
  // are until the sink is done with them.
  virtual void Feed(const EncodedStrips& strips) = 0;
  virtual void Finish() = 0;
};

class Format {
 public:
  virtual ~Format() = default;
  virtual PixelKind Pixels() const = 0;
  virtual std::unique_ptr<EncodedStrips> NewStrips() const = 0;
  // Encodes strip i of a band, whose strips have been resized to hold it.
  virtual void Encode(const StripPixels& pixels, size_t i, EncodedStrips& strips) const = 0;
  virtual std::unique_ptr<SheetEncoder> Start(ByteSink& sink, int32_t width, int32_t height) const = 0;
};

// The formats, by the choice of --format, --alpha, --color and --premultiplied.
const Format& FormatFor(const FormatChoice& choice);
const Format& TgaFormat();
const Format& TgaRowsFormat();
const Format& PngFormat(bool alpha);
const Format& PngRgbaFormat(bool premultiplied);

}  // namespace glyphbake
