#pragma once
// Byte sinks: where encoded bytes go, a file or memory. The encoders write to a
// sink, so that files, tests and the fuzz targets share the same code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glyphbake {

// Bytes to write, one of several written together.
struct Piece {
  const uint8_t* data;
  size_t size;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The bytes are needed only during the call.
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // The bytes stay as they are until the sink's owner says otherwise, so the
  // sink may keep a pointer to them instead of a copy.
  virtual void WriteKept(const uint8_t* data, size_t size) { Write(data, size); }
  // Writes pieces one after another, as one write where the sink can.
  virtual void WritePieces(const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) Write(piece.data, piece.size);
  }
};

class VectorSink : public ByteSink {
 public:
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<uint8_t> bytes;
};

}  // namespace glyphbake
