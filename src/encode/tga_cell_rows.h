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
// not 0 to its last one (its core), as the whole-sheet encoding sees it
// wherever the cell lies in a sheet: the pixels before its first cut (head),
// the packets from there to its last cut, and the pixels from that cut on
// (tail); a core without a cut is all tail. Beside them, the packets of the
// head when a packet starts with it, and of the tail when three zeros or more
// follow it, which is how cores mostly lie: apart. Equal rows that follow one
// another share one Row. Each Row lies in Bytes() right before its parts, so
// that a row is read in one place.
class CellRows : public EncodedCell {
 public:
  struct Row {
    uint32_t lead = 0;    // the zeros before the core
    uint32_t length = 0;  // of the core
    bool hasCut = false;
    uint8_t atCut[3] = {};  // the three equal pixels at the first cut
    uint8_t last = 0;       // the core's last pixel
    // Where each part is from the Row's own address, and its length in bytes.
    // The packets of the head come right before those between the cuts
    // (opening them).
    uint32_t head = 0, headLength = 0;
    uint32_t opening = 0, openingLength = 0;  // the head's packets and those between the cuts
    uint32_t packets = 0, packetsLength = 0, packetPixels = 0;  // between the cuts
    uint32_t tail = 0, tailLength = 0;
    uint32_t closing = 0, closingLength = 0;  // the tail's packets
  };

  void Encode(const CellPixels& pixels);

  int32_t Height() const { return static_cast<int32_t>(index_.size()); }
  // Pixel row r, or null when it holds nothing but 0. Its parts are readable
  // for 16 bytes past their end.
  const Row* RowAt(int32_t r) const {
    const int64_t at = index_[static_cast<size_t>(r)];
    return at < 0 ? nullptr : reinterpret_cast<const Row*>(bytes_.data() + at);
  }
  // The bytes of a part of a row.
  static const uint8_t* Part(const Row& row, uint32_t offset) {
    return reinterpret_cast<const uint8_t*>(&row) + offset;
  }

 private:
  void EncodeCore(const uint8_t* core, uint32_t length, bool zerosFollow, Row& row);
  void Keep(const uint8_t* px, size_t n, uint32_t& at, uint32_t& length);

  std::vector<int64_t> index_;  // for each pixel row, where its Row is in bytes_, or -1
  PacketBuffer bytes_;
  size_t rowAt_ = 0;  // where the Row being encoded is in bytes_, which its parts follow
};

// Encodes the `rows` pixel rows of a strip from its row of cells, each encoded
// as CellRows, as EncodeStrip would encode its pixels for TgaEncoder to join:
// the strip's packets start at a cut and end where its pixels no longer decide
// them; it never ends at the next strip's cut.
void JoinCellRows(const EncodedRowOfCells& cells, size_t rows, EncodedStrip& strip);

}  // namespace glyphbake
