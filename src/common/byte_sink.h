#pragma once
// Byte sinks: where encoded bytes go, a file or memory. The encoders write to a
// sink, so that files, tests and the fuzz targets share the same code.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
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

// A growable byte buffer that encoded bytes are written into without a call per byte.
class PacketBuffer {
 public:
  uint8_t* Reserve(size_t n) {
    if (size_ + n > capacity_) Grow(n);
    return bytes_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }
  const uint8_t* data() const { return bytes_.get(); }
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  void Grow(size_t n) {
    capacity_ = std::max(2 * capacity_, size_ + n + 4096);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity_]);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
  }
  // Room is not cleared: only what is committed is ever read.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class VectorSink : public ByteSink {
 public:
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<uint8_t> bytes;
};

}  // namespace glyphbake
