#pragma once
// Sheet encoder: a format as the pipeline sees it. In the make stage, on any
// thread, the format encodes each strip of a band from its pixels into the
// band's strips of its own kind (EncodedStrips); in the write stage, one
// SheetEncoder per sheet writes the header, joins the bands' strips in order
// and writes the trailer. A format may also encode each cell as it is
// rendered (EncodedCell), and then its strips from those. A new format is one
// unit with a Format of its own and one entry in FormatFor. Uses the
// zero-dropping contract and byte sinks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_sink.h"
#include "sheet_format.h"
#include "zero_dropping.h"

namespace glyphbake {

// A cell's pixels in a format's own form, encoded by the format on the thread
// that rendered them, while they are in its cache (Format::EncodeCell).
class EncodedCell {
 public:
  virtual ~EncodedCell() = default;
};

// The pixels of one cell as the make stage has them: width x height of them,
// rows `pitch` bytes apart.
struct CellPixels {
  const uint8_t* pixels;
  ptrdiff_t pitch;
  int32_t width, height;
};

// A strip's row of cells as encoded cells: cell c's encoded pixels lie at
// (x, y) in it, and all else is 0; `cell` is null for a cell of nothing but 0.
struct EncodedRowOfCells {
  struct At {
    const EncodedCell* cell;
    int32_t x, y;
  };
  const At* cells;
  size_t count;
  int32_t cellWidth;
  int32_t firstRow;  // the strip's first pixel row in its row of cells
};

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

  // The strip's row of cells as the format encoded them (Format::NewCell), or
  // null where they were not.
  virtual const EncodedRowOfCells* EncodedCells() const { return nullptr; }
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

  // A format that encodes each cell where it is rendered gives room for one
  // (reused from cell to cell), and EncodeCell fills it; the others give null.
  virtual std::unique_ptr<EncodedCell> NewCell() const { return nullptr; }
  virtual void EncodeCell(const CellPixels& /*pixels*/, EncodedCell& /*cell*/) const {}
};

// The formats, by the choice of --format, --alpha, --color and --premultiplied.
const Format& FormatFor(const FormatChoice& choice);
const Format& TgaFormat();
const Format& TgaRowsFormat();
const Format& PngFormat(bool alpha);
const Format& PngRgbaFormat(bool premultiplied);

}  // namespace glyphbake
