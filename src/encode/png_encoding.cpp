/*
 * Builds PNG chunks and deflates filtered rows so that pieces made apart join into one zlib
 * stream. DeflateRows filters pixels into a per-thread buffer and hands it to DeflateFiltered,
 * which leaves a finished IDAT chunk, its Adler-32 and its raw byte count in a DeflatedRows.
 * PngEncoder writes the header when constructed, then Feed passes each chunk on and folds its
 * checksum into adler_, and Finish writes the total. Feed must therefore follow the order of the
 * rows, and Finish come after the last piece.
 */
#include "png_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace glyphbake {

namespace {

void PutBigEndian(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// A whole chunk of these data bytes.
std::vector<uint8_t> Chunk(const char type[4], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk(12 + data.size());
  PutBigEndian(chunk.data(), static_cast<uint32_t>(data.size()));
  std::copy(type, type + 4, chunk.begin() + 4);
  std::copy(data.begin(), data.end(), chunk.begin() + 8);
  // The CRC covers type and data but not the length: for IHDR's 13 bytes it spans 17 from offset 4
  // and lands at offset 21.
  PutBigEndian(chunk.data() + 8 + data.size(), static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size()))));
  return chunk;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// A raw deflate stream of its own for each piece, at zlib's run-length
// strategy: glyph sheets are mostly runs of 0, and it is the fastest.
class Deflater {
 public:
  Deflater() {
    // Negative window bits make zlib leave out its own header and checksum, which PngEncoder
    // writes once for the whole sheet.
    if (deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&stream_); }
  z_stream& Fresh() {
    // Drops the history of the piece before but keeps the allocated memory, so no piece refers
    // back to bytes outside itself.
    deflateReset(&stream_);
    return stream_;
  }

 private:
  z_stream stream_{};
};

}  // namespace

std::vector<uint8_t> PngHeader(int32_t width, int32_t height, bool alpha) {
  return PngHeaderOfType(width, height, alpha ? kPngGreyAlpha : kPngGrey);
}

std::vector<uint8_t> PngHeaderOfType(int32_t width, int32_t height, uint8_t colorType) {
  std::vector<uint8_t> header{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr(13, 0);
  PutBigEndian(ihdr.data(), static_cast<uint32_t>(width));
  PutBigEndian(ihdr.data() + 4, static_cast<uint32_t>(height));
  ihdr[8] = 8;               // bits per sample
  ihdr[9] = colorType;
  // Compression 0, filter method 0, no interlace.
  Append(header, Chunk("IHDR", ihdr));
  return header;
}

void DeflateRows(const uint8_t* px, size_t width, size_t rows, size_t stride, bool alpha, DeflatedRows& out) {
  const size_t rowBytes = 1 + width * (alpha ? 2 : 1);
  thread_local std::vector<uint8_t> filtered;
  filtered.resize(rowBytes * rows);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* row = filtered.data() + r * rowBytes;
    const uint8_t* pixels = px + r * stride;
    if (!alpha) {
      row[0] = 0;  // filter: none
      std::copy(pixels, pixels + width, row + 1);
      continue;
    }
    // Filter Sub: each byte less the one a pixel before, so that the grey of
    // 255 is 0 after the first pixel and equal coverage gives runs of 0.
    row[0] = 1;
    uint8_t before = 0;
    for (size_t x = 0; x < width; ++x) {
      row[1 + 2 * x] = x == 0 ? 255 : 0;
      // The difference wraps modulo 256, as Sub expects: coverage 10, 10, 4 is stored as 10, 0,
      // 250.
      row[2 + 2 * x] = static_cast<uint8_t>(pixels[x] - before);
      before = pixels[x];
    }
  }
  DeflateFiltered(filtered.data(), filtered.size(), out);
}

void DeflateFiltered(const uint8_t* filtered, size_t bytes, DeflatedRows& out) {
  out.rawBytes = bytes;
  out.adler = static_cast<uint32_t>(adler32_z(1, filtered, bytes));
  thread_local Deflater deflater;
  z_stream& z = deflater.Fresh();
  // The bound is taken for a finished stream; the extra 16 bytes leave room for the marker that a
  // sync flush adds.
  const size_t bound = deflateBound(&z, bytes) + 16;
  out.chunk.clear();
  uint8_t* chunk = out.chunk.Reserve(12 + bound);
  z.next_in = const_cast<uint8_t*>(filtered);
  // Deflates straight into the chunk, past the 8 bytes of length and type, since the length is
  // known only afterwards.
  z.next_out = chunk + 8;
  z.avail_out = static_cast<uInt>(bound);
  // A piece is a strip of a band, far below zlib's 32-bit counts.
  z.avail_in = static_cast<uInt>(bytes);
  // Z_OK, not Z_STREAM_END, is success here because no final block is written; input left over
  // would mean that the output ran out of room.
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate failed");
  const size_t deflated = bound - z.avail_out;
  PutBigEndian(chunk, static_cast<uint32_t>(deflated));
  std::copy_n("IDAT", 4, chunk + 4);
  PutBigEndian(chunk + 8 + deflated, static_cast<uint32_t>(crc32_z(0, chunk + 4, 4 + deflated)));
  out.chunk.Commit(12 + deflated);
}

void DeflateZeroRows(size_t width, size_t rows, bool alpha, DeflatedRows& out) {
  // Holds one result per thread, so a strip of another size or kind replaces it.
  thread_local DeflatedOnce zeros;
  zeros.CopyTo(width, rows, alpha, out, [&](DeflatedRows& made) {
    const std::vector<uint8_t> pixels(width * rows, 0);
    DeflateRows(pixels.data(), width, rows, width, alpha, made);
  });
}

void DeflatedOnce::Copy(DeflatedRows& out) const {
  out.chunk.clear();
  std::memcpy(out.chunk.Reserve(made_.chunk.size()), made_.chunk.data(), made_.chunk.size());
  out.chunk.Commit(made_.chunk.size());
  out.adler = made_.adler;
  out.rawBytes = made_.rawBytes;
}

PngEncoder::PngEncoder(ByteSink& sink, int32_t width, int32_t height, bool alpha)
    : PngEncoder(sink, width, height, alpha ? kPngGreyAlpha : kPngGrey) {}

PngEncoder::PngEncoder(ByteSink& sink, int32_t width, int32_t height, uint8_t colorType) : sink_(sink) {
  std::vector<uint8_t> start = PngHeaderOfType(width, height, colorType);
  Append(start, Chunk("IDAT", {0x78, 0x01}));  // deflate, 32 KB window, fastest
  sink_.Write(start.data(), start.size());
}

void PngEncoder::Feed(const DeflatedRows& rows) {
  sink_.WriteKept(rows.chunk.data(), rows.chunk.size());
  // The raw byte count is needed because Adler-32's second sum depends on how many bytes follow
  // the earlier ones.
  adler_ = static_cast<uint32_t>(adler32_combine64(adler_, rows.adler, static_cast<z_off64_t>(rows.rawBytes)));
}

void PngEncoder::Finish() {
  std::vector<uint8_t> end = {0x03, 0x00, 0, 0, 0, 0};  // an empty final block, then the Adler-32
  // The checksum goes after the block's two bytes, big-endian as zlib's trailer demands; with no
  // pieces fed it is 1.
  PutBigEndian(end.data() + 2, adler_);
  std::vector<uint8_t> tail = Chunk("IDAT", end);
  Append(tail, Chunk("IEND", {}));
  sink_.Write(tail.data(), tail.size());
}

}  // namespace glyphbake
