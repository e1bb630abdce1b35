#pragma once
// TGA encoding: the header of a sheet file and the run-length packets of its
// pixels. Decides every packet: the sequential encoder follows the packet rule
// pixel by pixel, and the strip encoder encodes parts of a sheet on their own
// so that they can be encoded at the same time and joined into the same bytes
// (tga_packets: the rule; tga_encoding.cpp: the sequential encoder;
// tga_strips.cpp: the strip encoder). Writes to a ByteSink; uses the
// zero-dropping contract and nothing else of the program.
//
// A file is the 18-byte header, then packets up to the last pixel:
//   header  0 0 11 0 0 0 0 0 0 0 0 0 | width (16 bits LE) | height (16 bits LE) | 8 | 0x20
//           (no id, no colour map, type 11 run-length grey, 8 bits per pixel, top row first)
//   run     128 + count - 1 (count 2..128), value            count equal pixels
//   raw     count - 1 (count 1..128), count values           pixels as they are
// A packet whose first two pixels are equal is a run as long as they last, up
// to 128 pixels and the image end. A raw packet ends before three equal pixels,
// before two equal ones that end the image, or at 128 pixels; one that reaches
// the next-to-last pixel takes the last one too. A lone last pixel is a raw
// packet of one. Packets run across row ends; in the row-bounded form
// (EncodeRowsAlone) each row is encoded by the same rule as an image of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_sink.h"
#include "zero_dropping.h"

namespace glyphbake {

// The 16-bit width and height fields of the header.
inline constexpr int64_t kMaxTgaSide = 65535;

std::array<uint8_t, 18> TgaHeader(int32_t width, int32_t height);

// One strip of a sheet's pixels encoded on its own, so that strips can be
// encoded at the same time and joined in order. A cut is a pixel that differs
// from the one before it and begins three equal ones: the whole-sheet encoding
// always starts a packet there, whatever came before. The strip's packets run
// from its first cut to the first cut in the start of the next strip when there
// is one (endsAtNextCut), else to its own last cut; the pixels around them are
// kept for the sequential encoder.
struct EncodedStrip {
  // Pixels kept for the sequential encoder: a long run of one value that they
  // begin with, as how many of which value, and the bytes of the rest.
  struct Stretch {
    size_t sameCount = 0;
    uint8_t sameValue = 0;
    std::vector<uint8_t> bytes;
    void Keep(const uint8_t* px, size_t n);
    // Keeps them when `zeros` zeros were dropped from the run they begin with.
    void Keep(const uint8_t* px, size_t n, size_t zeros);
  };
  Stretch head;  // the pixels before the first cut; all of them if there is none
  bool hasCut = false;
  uint8_t atCut[3] = {};  // the three equal pixels at the first cut
  PacketBuffer packets;
  size_t packetPixels = 0;  // how many pixels the packets cover
  bool endsAtNextCut = false;
  Stretch tail;  // the pixels after the last cut, unless endsAtNextCut
};

// Encodes a strip of `own` pixels at px, followed there by `extra` pixels from
// the start of the next strip (at most as many as that strip has; 0 for none).
// Where the pixels repeat those one period before (the width of a cell) or one
// row period before (the width of the sheet), the packets of a repeated period
// are copied instead of found again; 0 means none. `dropped` lists the zeros
// dropped from the pixels, in order; the zeros of a row must then be dropped
// alike in every row of the row period.
void EncodeStrip(const uint8_t* px, size_t own, size_t extra, size_t period, size_t rowPeriod, EncodedStrip& strip,
                 const std::vector<DroppedZeros>& dropped = {});

// What EncodeStrip gives for a strip of `own` pixels that are all 0, whatever
// follows them, found without the pixels.
void EncodeZeroStrip(size_t own, EncodedStrip& strip);

// Encodes `rows` rows of `width` pixels at px, `stride` apart, each row on its
// own as if it were a whole image, so that no packet runs across a row end;
// the packets are appended to out.
void EncodeRowsAlone(const uint8_t* px, size_t width, size_t rows, size_t stride, PacketBuffer& out);

// Run-length encodes a sheet's pixels handed over in consecutive pieces; the
// bytes are those of encoding all pixels at once. The packets of strips go to
// the sink with WriteKept: they must stay as they are until the sink is done
// with them.
class TgaEncoder {
 public:
  TgaEncoder(ByteSink& sink, int64_t pixelCount);
  void Feed(const uint8_t* pixels, size_t n);
  // Feeds the pixels of strips that EncodeStrip has encoded, strip by strip in order.
  void FeedStrip(const EncodedStrip& strip);
  // Encodes what is left; every pixel must have been fed.
  void Finish();

 private:
  static constexpr size_t kLookahead = 130;  // a packet is decided within 130 pixels
  void FeedPixels(const uint8_t* pixels, size_t n);
  void FeedStretch(const EncodedStrip::Stretch& stretch);
  void FeedSame(uint8_t value, size_t count);
  void Cut(const uint8_t* next);
  void Flush();
  void FlushIfFull();

  ByteSink& sink_;
  int64_t remaining_;
  bool headCovered_ = false;  // the previous strip's packets reach into this one
  PacketBuffer out_;
  uint8_t carry_[2 * kLookahead + 3] = {};
  size_t carryLen_ = 0;
};

}  // namespace glyphbake
