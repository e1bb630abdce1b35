#pragma once
// TGA cell rows: a cell's pixels encoded row by row on the thread that
// rendered them, and a strip's packets joined from its cells' rows without
// composing its pixels. Owns CellRows (what a row of a cell's pixels is, as
// the whole-sheet encoding sees it: the packets between its first and last
// cut, and the pixels around them) and JoinCellRows (a strip's EncodedStrip
// from its row of cells). Uses the cuts and packets of tga_cuts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_sink.h"
#include "sheet_encoder.h"
#include "tga_encoding.h"

namespace glyphbake {

// A cell's pixels, row by row. Each row is kept from its first pixel that is
// not 0 to its last one (its core): the pixels before its first cut (head),
// the packets from there to its last cut, which are the same wherever the
// cell lies in a sheet, and the pixels from that cut on (tail). A core
// without a cut is all head. Equal rows that follow one another share one Row.
class CellRows : public EncodedCell {
 public:
  struct Row {
    uint32_t lead = 0;    // the zeros before the core
    uint32_t length = 0;  // of the core
    bool hasCut = false;
    uint8_t atCut[3] = {};  // the three equal pixels at the first cut
    // Where in Bytes() the head, packets and tail are, and how long they are.
    uint32_t head = 0, headLength = 0;
    uint32_t packets = 0, packetsLength = 0, packetPixels = 0;
    uint32_t tail = 0, tailLength = 0;
  };

  void Encode(const CellPixels& pixels);

  int32_t Height() const { return static_cast<int32_t>(index_.size()); }
  // Pixel row r, or null when it holds nothing but 0.
  const Row* RowAt(int32_t r) const {
    const int32_t i = index_[static_cast<size_t>(r)];
    return i < 0 ? nullptr : &rows_[static_cast<size_t>(i)];
  }
  const uint8_t* Bytes() const { return bytes_.data(); }

 private:
  void EncodeCore(const uint8_t* core, uint32_t length, Row& row);

  std::vector<Row> rows_;
  std::vector<int32_t> index_;  // for each pixel row, its Row in rows_, or -1
  PacketBuffer bytes_;
};

// Encodes the `rows` pixel rows of a strip from its row of cells, each encoded
// as CellRows, as EncodeStrip would encode its pixels for TgaEncoder to join:
// the strip's packets start at a cut and end where its pixels no longer decide
// them; it never ends at the next strip's cut.
void JoinCellRows(const EncodedRowOfCells& cells, size_t rows, EncodedStrip& strip);

}  // namespace glyphbake
