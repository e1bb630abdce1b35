#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charset_table.h"
#include "sheet.h"

namespace glyphbake {

// The 16-bit width and height fields of the header.
inline constexpr int64_t kMaxTgaSide = 65535;

// "<targetDir>/<first>-<last>_<cellWidth>x<cellHeight>_<name>_converted.tga"
std::string SheetPath(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
                      int32_t cellHeight);

// The reason a sheet of this size cannot be written, naming the block; none if it can.
std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height);

// Type 11 (run-length grey), 8 bits per pixel, top row first.
std::array<uint8_t, 18> TgaHeader(int32_t width, int32_t height);

// Bytes to write, one of several written together.
struct Piece {
  const uint8_t* data;
  size_t size;
};

// Where encoded bytes go: a file, or memory in tests.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The bytes are needed only during the call.
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // The bytes stay as they are until their owner says otherwise (see AsyncSink).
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

// A growable byte buffer that packets are written into without a call per byte.
class PacketBuffer {
 public:
  uint8_t* Reserve(size_t n) {
    if (size_ + n > capacity_) Grow(n);
    return bytes_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  void Grow(size_t n);
  // Room is not cleared: only what is committed is ever read.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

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
// are copied instead of found again; 0 means none.
void EncodeStrip(const uint8_t* px, size_t own, size_t extra, size_t period, size_t rowPeriod, EncodedStrip& strip);

// Run-length encodes a sheet's pixels handed over in consecutive pieces; the
// bytes are those of encoding all pixels at once.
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

// A sheet file being written: created under a temporary name beside its final
// name, and renamed to it by Commit once it is complete and closed. Destroyed
// uncommitted, it removes the temporary file.
class SheetFile : public ByteSink {
 public:
  SheetFile(std::string sheetPath, int32_t width, int32_t height);
  ~SheetFile() override;
  SheetFile(const SheetFile&) = delete;
  SheetFile& operator=(const SheetFile&) = delete;

  void Write(const uint8_t* data, size_t size) override;
  void WritePieces(const std::vector<Piece>& pieces) override;
  void Commit();

 private:
  [[noreturn]] void FailWrite(int error);

  std::string sheetPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// Does a run's output on a thread of its own, in the order it is queued, so
// that the thread that queues it goes on meanwhile: writes to sinks, other
// work on files, and lines for standard error. A job that fails is kept and
// thrown to the queuing thread at its next call; later writes, work and lines
// are then dropped, and only what was queued with After still runs.
class AsyncWriter {
 public:
  AsyncWriter();
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  void Write(ByteSink& sink, std::vector<uint8_t> bytes);
  void WriteKept(ByteSink& sink, const uint8_t* data, size_t size);
  // Runs `work` on the writer's thread once everything queued before is done.
  void Then(std::function<void()> work);
  // Writes `text` to standard error in its turn.
  void Print(std::string text);
  // Runs `then` in its turn whatever happened before, even after a failure.
  void After(std::function<void()> then);
  // Waits until everything queued is done, and throws a failed job.
  void Finish();
  // Waits until everything queued is done, or dropped after a failure.
  void Drain();

 private:
  struct Job;
  void Run();
  void Queue(Job job);
  void ThrowFailure();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), for waiting without the lock
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// A sink that hands its writes to an AsyncWriter: Write copies the bytes,
// WriteKept passes them on as they are.
class AsyncSink : public ByteSink {
 public:
  AsyncSink(AsyncWriter& writer, ByteSink& target) : writer_(writer), target_(target) {}
  void Write(const uint8_t* data, size_t size) override {
    writer_.Write(target_, std::vector<uint8_t>(data, data + size));
  }
  void WriteKept(const uint8_t* data, size_t size) override { writer_.WriteKept(target_, data, size); }

 private:
  AsyncWriter& writer_;
  ByteSink& target_;
};

// Names, writes and closes the sheet file of one block.
void WriteTga(const std::string& targetDir, const CharsetEntry& entry, int32_t cellWidth,
              int32_t cellHeight, SheetView sheet);

}  // namespace glyphbake
