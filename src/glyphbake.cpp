#include "glyphbake.h"

#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "fatal_error.h"
#include "spin_wait.h"
#include "tga_writer.h"

namespace glyphbake {

// ---- Cell metrics -------------------------------------------------------

namespace {

// 32-bit results of wider intermediate arithmetic, wrapping as 32-bit would.
int32_t To32(int64_t value) { return static_cast<int32_t>(value); }

void SetPen(CellMetrics& m) {
  m.penX = m.originX / 64;
  m.subpixelDelta.x = m.originX % 64;
  m.penY = m.originY / 64;
  m.subpixelDelta.y = -(m.originY % 64);
}

}  // namespace

ScalableRequest FirstSizeRequest(int32_t desiredHeight) {
  const int32_t topMargin = 4 * desiredHeight;
  return {topMargin, 64 * desiredHeight - topMargin, desiredHeight - topMargin / 64};
}

int32_t CorrectedPixelSize(const ScalableRequest& request, int32_t lineHeight) {
  const int32_t product = To32(int64_t{request.pixelSize} * request.lineHeightTarget);
  return To32(int64_t{product} / lineHeight);
}

CellMetrics ScalableCellMetrics(int32_t desiredHeight, int32_t maxAdvance, int32_t ascender) {
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  CellMetrics m;
  m.cellWidth = To32((int64_t{maxAdvance} + maxAdvance / 32 + 32) / 64);
  m.cellHeight = desiredHeight;
  m.originX = maxAdvance / 64;
  m.originY = To32(int64_t{request.topMargin} + ascender);
  SetPen(m);
  return m;
}

CellMetrics StrikeCellMetrics(int32_t strikeHeight, int32_t maxAdvance, int32_t ascender) {
  CellMetrics m;
  m.cellWidth = To32((int64_t{maxAdvance} + 32) / 64);
  m.cellHeight = strikeHeight;
  m.originX = 0;
  m.originY = ascender;
  SetPen(m);
  return m;
}

int NearestStrike(const std::vector<int32_t>& strikeHeights, int32_t desiredHeight) {
  int kept = 0;
  int64_t keptDistance = INT32_MAX;
  for (size_t i = 0; i < strikeHeights.size(); ++i) {
    const int64_t distance = std::abs(int64_t{desiredHeight} - strikeHeights[i]);
    if (distance < keptDistance) {
      kept = static_cast<int>(i);
      keptDistance = distance;
    }
  }
  return kept;
}

Grid GridFor(int32_t n) {
  Grid grid{16, (n + 15) / 16};
  if (n > 512) {
    int32_t c = 32;
    do {
      grid.columns = c;
      grid.rows = (n + c - 1) / c;
      c *= 2;
    } while (grid.rows > c);
  }
  if (n <= grid.columns) grid.columns = n;
  return grid;
}

// ---- Face set-up --------------------------------------------------------

namespace {

[[noreturn]] void FreeTypeFailure(const char* function, FT_Error error) {
  throw FatalError(std::string(function) + " failed: " + std::to_string(error));
}

void SizeStrike(SizedFace& sized, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  std::vector<int32_t> heights;
  for (int i = 0; i < face->num_fixed_sizes; ++i) heights.push_back(face->available_sizes[i].height);
  const int strike = NearestStrike(heights, desiredHeight);
  if (FT_Error error = FT_Select_Size(face, strike)) FreeTypeFailure("FT_Select_Size", error);
  sized.metrics = StrikeCellMetrics(heights[static_cast<size_t>(strike)],
                                    To32(face->size->metrics.max_advance),
                                    To32(face->size->metrics.ascender));
}

void SizeScalable(SizedFace& sized, const std::string& fontPath, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(request.pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  const int32_t lineHeight = To32(face->size->metrics.height);
  if (lineHeight == 0)
    throw FatalError("Cannot size \"" + fontPath + "\": its line height is 0 at pixel size " +
                     std::to_string(request.pixelSize));
  const int32_t pixelSize = CorrectedPixelSize(request, lineHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  sized.metrics = ScalableCellMetrics(desiredHeight, To32(face->size->metrics.max_advance),
                                      To32(face->size->metrics.ascender));
}

}  // namespace

namespace {

SizedFace OpenAndSize(const std::string& fontPath, int32_t desiredHeight, const FT_Open_Args* shared) {
  SizedFace sized;
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  sized.library.reset(library);
  FT_Face face = nullptr;
  const FT_Error opened = shared != nullptr ? FT_Open_Face(library, shared, 0, &face)
                                            : FT_New_Face(library, fontPath.c_str(), 0, &face);
  if (opened != 0) FreeTypeFailure("FT_New_Face", opened);
  sized.face.reset(face);
  if (FT_Error error = FT_Select_Charmap(face, FT_ENCODING_UNICODE))
    FreeTypeFailure("FT_Select_Charmap", error);
  if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes != 0)
    SizeStrike(sized, desiredHeight);
  else
    SizeScalable(sized, fontPath, desiredHeight);
  return sized;
}

}  // namespace

SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight) {
  return OpenAndSize(fontPath, desiredHeight, nullptr);
}

SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight) {
  FT_Open_Args args{};
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = data;
  args.memory_size = static_cast<FT_Long>(size);
  return OpenAndSize(name, desiredHeight, &args);
}

SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight) {
  const FT_Stream stream = first.face->stream;
  if (stream->base == nullptr) return SetupFace(fontPath, desiredHeight);
  // Read the font from the first face's memory, so that its pages are mapped once.
  FT_Open_Args args{};
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = stream->base;
  args.memory_size = static_cast<FT_Long>(stream->size);
  SizedFace sized = OpenAndSize(fontPath, desiredHeight, &args);
  if (!(sized.metrics == first.metrics)) throw FatalError("\"" + fontPath + "\" changed while it was read");
  return sized;
}

// ---- Glyph cells --------------------------------------------------------

namespace {

const uint8_t* BitmapRow(const GlyphBitmap& bitmap, int64_t r) {
  if (bitmap.pitch >= 0) return bitmap.buffer + r * bitmap.pitch;
  // Stored bottom row first: the top row is the last one in memory.
  return bitmap.buffer + (bitmap.rows - 1 - r) * -int64_t{bitmap.pitch};
}

uint8_t SaturatingAdd(uint8_t a, uint8_t b) {
  const int sum = a + b;
  return static_cast<uint8_t>(sum > 255 ? 255 : sum);
}

}  // namespace

void DrawGlyphBitmap(SheetView sheet, const GlyphBitmap& bitmap, int32_t cellX, int32_t cellY,
                     int32_t cellWidth, int32_t cellHeight, int32_t penX, int32_t penY) {
  const bool gray = bitmap.pixelMode == FT_PIXEL_MODE_GRAY;
  if (!gray && bitmap.pixelMode != FT_PIXEL_MODE_MONO) return;  // other modes add nothing
  const int64_t left = int64_t{cellX} + penX + bitmap.left;
  const int64_t top = int64_t{cellY} + penY - bitmap.top;
  // The cell as far as it lies in the sheet.
  const int64_t x0 = std::max<int64_t>(cellX, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{cellX} + cellWidth, sheet.width);
  const int64_t y0 = std::max<int64_t>(cellY, 0);
  const int64_t y1 = std::min<int64_t>(int64_t{cellY} + cellHeight, sheet.height);
  const int64_t c0 = std::max<int64_t>(0, x0 - left);
  const int64_t c1 = std::min<int64_t>(bitmap.width, x1 - left);
  const int64_t r0 = std::max<int64_t>(0, y0 - top);
  const int64_t r1 = std::min<int64_t>(bitmap.rows, y1 - top);
  if (c0 >= c1) return;  // no column of the bitmap falls in the cell
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* src = BitmapRow(bitmap, r);
    // Points at column c0 of the bitmap, which lies in the sheet.
    uint8_t* dst = sheet.Row(top + r) + (left + c0);
    if (gray) {
      for (int64_t c = c0; c < c1; ++c) dst[c - c0] = SaturatingAdd(dst[c - c0], src[c]);
    } else {
      for (int64_t c = c0; c < c1; ++c)
        dst[c - c0] = SaturatingAdd(dst[c - c0], ((src[c >> 3] >> (7 - (c & 7))) & 1) ? 255 : 0);
    }
  }
}

FT_Error LoadGlyph(FT_Face face, FT_UInt glyphIndex, const CellMetrics& metrics, GlyphBitmap& bitmap) {
  FT_Vector delta{metrics.subpixelDelta.x, metrics.subpixelDelta.y};
  FT_Set_Transform(face, nullptr, &delta);
  if (FT_Error error = FT_Load_Glyph(face, glyphIndex, FT_LOAD_RENDER)) return error;
  const FT_GlyphSlot slot = face->glyph;
  // A damaged bitmap font can give a glyph a size but no pixels: it shows nothing.
  const bool hasPixels = slot->bitmap.buffer != nullptr;
  bitmap.rows = hasPixels ? static_cast<int32_t>(slot->bitmap.rows) : 0;
  bitmap.width = hasPixels ? static_cast<int32_t>(slot->bitmap.width) : 0;
  bitmap.pitch = slot->bitmap.pitch;
  bitmap.buffer = slot->bitmap.buffer;
  bitmap.pixelMode = slot->bitmap.pixel_mode;
  bitmap.left = slot->bitmap_left;
  bitmap.top = slot->bitmap_top;
  return 0;
}

FT_Error PutGlyph(FT_Face face, FT_UInt glyphIndex, SheetView sheet, int32_t cellX, int32_t cellY,
                  const CellMetrics& metrics, const PlaceholderStamp& placeholder) {
  GlyphBitmap bitmap;
  if (FT_Error error = LoadGlyph(face, glyphIndex, metrics, bitmap)) {
    placeholder.Draw(sheet, cellX, cellY);
    return error;
  }
  DrawGlyphBitmap(sheet, bitmap, cellX, cellY, metrics.cellWidth, metrics.cellHeight, metrics.penX,
                  metrics.penY);
  return 0;
}

// ---- Work pool ----------------------------------------------------------

namespace {

// What one cell shows, kept compactly until the cell's rows are composed.
struct CellContent {
  enum class Kind : uint8_t { kEmpty, kPlaceholder, kGlyph };
  Kind kind = Kind::kEmpty;
  FT_Error loadError = 0;  // a glyph that failed to load shows the placeholder
  // The glyph's pixels that lie in the cell: width x height of them, placed
  // at (x, y) from the cell's top-left corner, on an empty cell.
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// One thread's FreeType face and what it needs to fill cells.
class CellRenderer {
 public:
  explicit CellRenderer(SizedFace sized) : sized_(std::move(sized)) {}

  void RenderCell(int32_t codePoint, CellContent& cell) {
    FT_Face face = sized_.face.get();
    const CellMetrics& m = sized_.metrics;
    cell.loadError = 0;
    cell.kind = CellContent::Kind::kPlaceholder;
    const FT_UInt glyphIndex = FT_Get_Char_Index(face, static_cast<FT_ULong>(codePoint));
    if (glyphIndex == 0) return;
    GlyphBitmap bitmap;
    cell.loadError = LoadGlyph(face, glyphIndex, m, bitmap);
    if (cell.loadError != 0) return;
    cell.kind = CellContent::Kind::kGlyph;
    // The part of the placed bitmap that lies in the cell.
    const int64_t left = int64_t{m.penX} + bitmap.left, top = int64_t{m.penY} - bitmap.top;
    const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + bitmap.width, m.cellWidth);
    const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + bitmap.rows, m.cellHeight);
    cell.width = cell.height = 0;
    if (x0 >= x1 || y0 >= y1) return;
    cell.x = static_cast<int32_t>(x0);
    cell.y = static_cast<int32_t>(y0);
    cell.width = static_cast<int32_t>(x1 - x0);
    cell.height = static_cast<int32_t>(y1 - y0);
    const size_t width = static_cast<size_t>(cell.width);
    if (bitmap.pixelMode == FT_PIXEL_MODE_GRAY) {
      // Added to an empty cell, grey coverage is copied as it is.
      cell.pixels.resize(width * static_cast<size_t>(cell.height));
      for (int32_t r = 0; r < cell.height; ++r)
        std::memcpy(cell.pixels.data() + static_cast<size_t>(r) * width, BitmapRow(bitmap, y0 - top + r) + (x0 - left),
                    width);
      return;
    }
    cell.pixels.assign(width * static_cast<size_t>(cell.height), 0);
    // Drawn as into the cell, with the sheet reduced to that part of it.
    DrawGlyphBitmap({cell.width, cell.height, cell.pixels.data()}, bitmap, -cell.x, -cell.y, m.cellWidth,
                    m.cellHeight, m.penX, m.penY);
  }

  FT_Face Face() const { return sized_.face.get(); }
  const SizedFace& Sized() const { return sized_; }

 private:
  SizedFace sized_;
};

// Worker threads, each with its own renderer, taking tasks from one queue.
// When the queue runs dry a worker asks the job for more (Refill), so that new
// work is started where the threads are rather than by the waiting thread.
// Without workers the waiting thread does all of this itself, by the same code.
//
// Tasks are short, so idle workers wait awake for them. A worker first claims a
// queued task through a counter and only then takes the lock to pop it, and
// one worker at a time refills: a new task wakes one waiting worker, not a
// herd of them that all find it gone.
class WorkPool {
 public:
  using Task = std::function<void(CellRenderer&)>;
  using RendererFactory = std::function<std::unique_ptr<CellRenderer>()>;
  // Called with Mutex() held; may Push tasks. Returns whether the job may have
  // more to start once the queue runs dry; if not, it is asked again after Rearm.
  using Refill = std::function<bool(CellRenderer&)>;

  WorkPool(int workers, const RendererFactory& makeRenderer) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, makeRenderer] { Work(makeRenderer); });
  }

  ~WorkPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true);
      queue_.clear();
      claimable_.store(0);
    }
    workAvailable_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Guards the state that tasks share with the waiting thread.
  std::mutex& Mutex() { return mutex_; }

  // The caller holds Mutex() for these.
  void SetRefill(Refill refill) {
    refill_ = std::move(refill);
    Rearm();
  }
  size_t Queued() const { return queue_.size(); }
  // Queues a task; urgent ones go before all others. Once draining, tasks are dropped.
  void Push(Task task, bool urgent) {
    if (draining_.load(std::memory_order_relaxed)) return;
    if (urgent)
      queue_.push_front(std::move(task));
    else
      queue_.push_back(std::move(task));
    claimable_.fetch_add(1, std::memory_order_release);
  }
  // Wakes the waiting thread after a task changed what it waits for.
  void Notify() {
    progressSeen_.store(++progressCount_, std::memory_order_release);
    progress_.notify_all();
  }
  // Wakes up to n sleeping workers for queued tasks.
  void WakeWorkers(size_t n) {
    for (size_t i = 0; i < std::min(n, idle_); ++i) workAvailable_.notify_one();
  }
  // Tells that the job may start more now, as when its work was written.
  void Rearm() {
    refillWanted_.store(true, std::memory_order_release);
    WakeWorkers(1);
  }

  // Waits until done() holds; done is called with Mutex() held. Without
  // workers it runs the tasks itself.
  void RunUntil(CellRenderer& own, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (failure_) std::rethrow_exception(failure_);
      if (!threads_.empty()) {
        // As the workers do, wait awake a little before sleeping.
        const uint64_t before = progressCount_;
        lock.unlock();
        SpinBriefly([&] { return progressSeen_.load(std::memory_order_acquire) == before; });
        lock.lock();
        if (progressCount_ == before) progress_.wait(lock);
        continue;
      }
      if (Claim()) {
        lock.unlock();
        RunClaimed(own);
        lock.lock();
        continue;
      }
      if (refill_ && refillWanted_.exchange(false)) {
        Refilled(own);
        continue;  // what it started may be done already
      }
      progress_.wait(lock);  // for the writes that free a band's slot
    }
  }

  // Drops queued tasks and the refill, and waits for running tasks, so that their state may go.
  void Drain() {
    std::unique_lock lock(mutex_);
    draining_.store(true);
    queue_.clear();
    claimable_.store(0);
    refill_ = nullptr;
    progress_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  // Takes one of the queued tasks for this thread, if there is one.
  bool Claim() {
    int64_t n = claimable_.load(std::memory_order_acquire);
    while (n > 0 && !claimable_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    if (n == 1 && refillOnDry_.load(std::memory_order_relaxed)) refillWanted_.store(true, std::memory_order_release);
    return n > 0;
  }

  // Runs the task claimed; the lock is taken only to pop it.
  void RunClaimed(CellRenderer& renderer) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;  // dropped since it was claimed
      task = std::move(queue_.front());
      queue_.pop_front();
      running_.fetch_add(1);
    }
    struct Finished {
      WorkPool& pool;
      ~Finished() {
        if (pool.running_.fetch_sub(1) != 1 || !pool.draining_.load()) return;
        std::lock_guard lock(pool.mutex_);
        pool.Notify();
      }
    } finished{*this};
    task(renderer);
  }

  void Refilled(CellRenderer& renderer) {
    refillOnDry_ = refill_(renderer);
    WakeWorkers(queue_.size());
  }

  bool Wanted() const {
    return claimable_.load(std::memory_order_acquire) > 0 || refillWanted_.load(std::memory_order_acquire) ||
           stopping_.load(std::memory_order_acquire);
  }

  void Work(const RendererFactory& makeRenderer) {
    std::unique_ptr<CellRenderer> renderer;
    try {
      renderer = makeRenderer();
    } catch (...) {
      Fail(std::current_exception());
      return;
    }
    while (!stopping_.load(std::memory_order_acquire)) {
      if (Claim()) {
        try {
          RunClaimed(*renderer);
        } catch (...) {
          Fail(std::current_exception());
        }
        continue;
      }
      if (refillWanted_.load(std::memory_order_acquire) && refillWanted_.exchange(false)) {
        try {
          std::lock_guard lock(mutex_);
          if (refill_) Refilled(*renderer);
        } catch (...) {
          Fail(std::current_exception());
        }
        continue;
      }
      // Work often follows within microseconds; waiting for it awake spares both sides a wake-up.
      SpinBriefly([&] { return !Wanted(); });
      if (Wanted()) continue;
      std::unique_lock lock(mutex_);
      ++idle_;
      workAvailable_.wait(lock, [&] { return Wanted(); });
      --idle_;
    }
  }

  void Fail(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = failure;
    Notify();
  }

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable progress_;
  std::deque<Task> queue_;
  std::atomic<int64_t> claimable_{0};     // queued tasks that no thread has claimed
  std::atomic<bool> refillWanted_{false};  // whether the job should be asked for more
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refillOnDry_{false};  // what the last refill said
  std::atomic<bool> draining_{false};
  uint64_t progressCount_ = 0;              // counts Notify calls
  std::atomic<uint64_t> progressSeen_{0};  // progressCount_, for waiting without the lock
  Refill refill_;
  std::vector<std::thread> threads_;
  std::exception_ptr failure_;
  size_t idle_ = 0;
  std::atomic<int> running_{0};
};

// ---- Block loop ---------------------------------------------------------

// Bands in flight are held to about this many bytes of sheet.
constexpr size_t kBandBudget = 96u << 20;
// Bands that are made wait to be written; the room they keep is that of their
// encoded strips, a small part of that of their cells.
constexpr size_t kBandsPerThread = 4;
// The fewest cells rendered by one task.
constexpr int32_t kMinChunkCells = 32;
// A strip of a band's pixel rows, composed and encoded by one task, is about
// this large, so that it stays in the task's cache between the two.
constexpr size_t kStripBytes = 256u << 10;
// Narrow sheets are taken several rows of cells at a time, so that a band
// holds at least this many cells while it stays within kWideBandBytes: each
// band costs a round through the threads that join and write it.
constexpr int32_t kBandCells = 128;
constexpr size_t kWideBandBytes = 4u << 20;

// What the cells of a band show while it is made: glyphs take room, so a
// band gives its cells back once its strips are encoded.
struct CellStore {
  std::vector<CellContent> cells;  // row by row
};

// One or more rows of cells of a block's sheet: its cells are rendered by
// tasks, then its pixels are composed and encoded in strips of pixel rows by tasks; the
// main thread joins the strips in order and the writer thread writes them.
struct Band {
  int64_t index = -1;  // in the run's sequence of bands
  int32_t rows = 0;  // of cells
  CellStore* store = nullptr;  // while it is made
  std::vector<EncodedStrip> strips;  // row by row
  std::string loadFailures;  // the lines of its glyphs that failed to load
  std::atomic<int> chunksLeft{0};
  std::atomic<int> stripsLeft{0};
  bool ready = false;  // under the pool's mutex
};

// Where band g of the run is while it is in flight. A band of nothing but
// placeholders looks like every other such band of its block: it is made
// once and stands in for the others, which hold no band of their own.
struct BandSlot {
  int64_t index = -1;
  const Band* band = nullptr;
  Band* own = nullptr;  // the band it holds, given back once written
  size_t charged = 0;   // bytes of the budget it holds until it is written
};

// A covered block and how its sheet is cut into bands and strips; on the
// writer's thread, the sink of its sheet's bytes.
struct BlockPlan : ByteSink {
  const CharsetEntry* entry = nullptr;
  Grid grid{0, 0};
  int32_t width = 0;      // of the sheet
  int32_t bandRows = 1;   // rows of cells in one band; the last band may have fewer
  int32_t bands = 0;
  size_t bandBytes = 0;   // pixels in one band
  int32_t chunkCells = 1;  // cells rendered by one task
  int32_t stripRows = 1;   // pixel rows composed and encoded by one task
  int32_t stripsPerRow = 0;  // strips in one row of cells
  int64_t firstBand = 0;  // in the run's sequence of bands
  std::optional<std::string> refusal;  // why its sheet cannot be written
  Band placeholders;      // its band of nothing but placeholders, once made
  // Its sheet file, created, written and committed on the writer's thread. A
  // failure to create or write it is kept and reported once the block's glyph
  // lines are out, as when a sheet is written after all its glyphs are drawn.
  std::unique_ptr<SheetFile> file;
  std::exception_ptr fileFailure;

  // Writes to the file, until creating or writing it failed.
  void Write(const uint8_t* data, size_t size) override { WritePieces({{data, size}}); }
  void WritePieces(const std::vector<Piece>& pieces) override {
    if (!file || fileFailure) return;
    try {
      file->WritePieces(pieces);
    } catch (const FatalError&) {
      fileFailure = std::current_exception();
    }
  }
};

bool BlockCovered(FT_Face face, const CharsetEntry& entry) {
  for (int32_t codePoint = entry.last; codePoint >= entry.first; --codePoint)
    if (FT_Get_Char_Index(face, static_cast<FT_ULong>(codePoint)) != 0) return true;
  return false;
}

// Bakes the covered blocks of the table as one sequence of bands, so that the
// threads go on with the next block's bands while the main thread writes the
// last ones of a block. Sheets are still written one at a time, in table order.
class Baker {
 public:
  Baker(std::string targetDir, const CellMetrics& metrics, int threads, WorkPool& pool, CellRenderer& renderer,
        const PlaceholderStamp& placeholder)
      : targetDir_(std::move(targetDir)), m_(metrics), threads_(threads), pool_(pool), renderer_(renderer),
        placeholder_(placeholder) {
    // Slots are cheap, bands are not: bands that stand in for others let the
    // threads look further ahead through a sparse block.
    slots_.resize(8 * static_cast<size_t>(threads) + 2);
    bands_.resize(kBandsPerThread * static_cast<size_t>(threads) + 2);
    for (Band& band : bands_) freeBands_.push_back(&band);
    stores_.resize(static_cast<size_t>(threads) + 2);
    for (CellStore& store : stores_) freeStores_.push_back(&store);
  }

  // Returns false when a sheet had to be refused.
  bool Bake() {
    Plan();
    // Workers stop before the output of what they made is finished.
    struct DrainOnExit {
      WorkPool& pool;
      AsyncWriter& writer;
      ~DrainOnExit() {
        pool.Drain();
        writer.Drain();
      }
    } drain{pool_, writer_};
    {
      std::lock_guard lock(pool_.Mutex());
      pool_.SetRefill([this](CellRenderer& renderer) { return StartBands(renderer); });
    }
    bool allWritten = true;
    for (BlockPlan& plan : plans_) {
      if (plan.refusal) {
        writer_.Print(*plan.refusal + "\n");
        allWritten = false;
        continue;
      }
      try {
        WriteBlock(plan);
      } catch (const std::bad_alloc&) {
        const int64_t bytes = int64_t{plan.width} * plan.grid.rows * m_.cellHeight;
        throw FatalError("Cannot allocate memory for the sheet of block " + std::string(plan.entry->name) + " (" +
                         std::to_string(bytes) + " bytes)");
      }
    }
    writer_.Finish();
    return allWritten;
  }

 private:
  // The covered blocks, in table order, and where their bands lie.
  void Plan() {
    int64_t bands = 0;
    for (const CharsetEntry* entry = CharsetTable; entry->name != nullptr; ++entry) {
      if (entry->last - entry->first < 0 || !BlockCovered(renderer_.Face(), *entry)) continue;
      BlockPlan& plan = plans_.emplace_back();
      plan.entry = entry;
      plan.grid = GridFor(entry->last - entry->first + 1);
      const int64_t width = int64_t{m_.cellWidth} * plan.grid.columns;
      plan.refusal = SheetSizeProblem(entry->name, width, int64_t{plan.grid.rows} * m_.cellHeight);
      if (plan.refusal) continue;
      plan.width = static_cast<int32_t>(width);
      const size_t rowBytes = static_cast<size_t>(width * m_.cellHeight);
      const int32_t rowsForCells = (kBandCells + plan.grid.columns - 1) / std::max(plan.grid.columns, 1);
      const size_t rowsForBytes = kWideBandBytes / std::max<size_t>(rowBytes, 1);
      plan.bandRows = std::max<int32_t>(1, std::min<int32_t>({rowsForCells, plan.grid.rows,
                                                              static_cast<int32_t>(std::min<size_t>(rowsForBytes, 1024))}));
      plan.bands = (plan.grid.rows + plan.bandRows - 1) / plan.bandRows;
      plan.bandBytes = rowBytes * static_cast<size_t>(plan.bandRows);
      // A band's cells are shared among the threads, but in tasks long enough to be worth waking a thread for.
      plan.chunkCells = std::max<int32_t>(kMinChunkCells, (plan.grid.columns * plan.bandRows + threads_ - 1) / threads_);
      plan.stripRows = plan.width > 0 ? std::clamp<int32_t>(static_cast<int32_t>(kStripBytes / static_cast<size_t>(plan.width)),
                                                            1, std::max(m_.cellHeight, 1))
                                      : std::max(m_.cellHeight, 1);
      plan.stripsPerRow = rowBytes > 0 ? (m_.cellHeight + plan.stripRows - 1) / plan.stripRows : 0;
      plan.firstBand = bands;
      bands += plan.bands;
    }
    bandCount_ = bands;
  }

  // Joins the bands of a block in order and queues their output: the writer
  // thread creates the sheet file, writes it, prints the glyph lines and
  // commits the file, while this thread goes on with the next block.
  void WriteBlock(BlockPlan& plan) {
    const int32_t height = plan.grid.rows * m_.cellHeight;
    writer_.Then([this, &plan, height] {
      try {
        plan.file = std::make_unique<SheetFile>(SheetPath(targetDir_, *plan.entry, m_.cellWidth, m_.cellHeight),
                                                plan.width, height);
      } catch (const FatalError&) {
        plan.fileFailure = std::current_exception();
      }
    });
    AsyncSink sink(writer_, plan);
    TgaEncoder encoder(sink, int64_t{plan.width} * height);
    for (int64_t g = plan.firstBand; g < plan.firstBand + plan.bands; ++g) {
      const Band* band = nullptr;
      pool_.RunUntil(renderer_, [&] {
        if (Slot(g).index != g) return false;
        band = Slot(g).band;
        return band->ready;
      });
      if (!band->loadFailures.empty()) writer_.Print(band->loadFailures);
      for (const EncodedStrip& strip : band->strips) encoder.FeedStrip(strip);
      writer_.After([this, g] {
        std::lock_guard lock(pool_.Mutex());
        written_ = g + 1;
        BandSlot& slot = Slot(g);
        inFlightBytes_ -= slot.charged;
        if (slot.own != nullptr) freeBands_.push_back(slot.own);
        if (nextBand_ < bandCount_) pool_.Rearm();
        pool_.Notify();
      });
    }
    encoder.Finish();
    writer_.Then([&plan] {
      if (plan.fileFailure) std::rethrow_exception(plan.fileFailure);
      plan.file->Commit();
    });
  }

  BandSlot& Slot(int64_t g) { return slots_[static_cast<size_t>(g % static_cast<int64_t>(slots_.size()))]; }

  // The plan that band g belongs to, searched from the one of the last band started.
  BlockPlan& PlanOf(int64_t g) {
    while (plans_[nextPlan_].refusal || g >= plans_[nextPlan_].firstBand + plans_[nextPlan_].bands) ++nextPlan_;
    return plans_[nextPlan_];
  }

  // Whether every cell of band b of a block is a code point without a glyph.
  static bool OnlyPlaceholders(FT_Face face, const BlockPlan& plan, int64_t b) {
    const int64_t cells = int64_t{plan.grid.columns} * plan.bandRows;
    if ((b + 1) * cells > int64_t{plan.entry->last} - plan.entry->first + 1) return false;
    for (int64_t k = b * cells; k < (b + 1) * cells; ++k)
      if (FT_Get_Char_Index(face, static_cast<FT_ULong>(plan.entry->first + k)) != 0) return false;
    return true;
  }

  // Starts the next bands while slots are free and the bands in flight stay
  // within their budget; called with the pool's mutex held. Returns whether it
  // stopped only because enough is queued for every thread.
  bool StartBands(CellRenderer& renderer) {
    while (nextBand_ < bandCount_ && nextBand_ < written_ + static_cast<int64_t>(slots_.size())) {
      BlockPlan& plan = PlanOf(nextBand_);
      const int64_t g = nextBand_;
      // Kept, as the band may have to wait for memory or a free band.
      if (probedBand_ != g) {
        probedPlaceholders_ = OnlyPlaceholders(renderer.Face(), plan, g - plan.firstBand);
        probedBand_ = g;
      }
      const bool placeholders = probedPlaceholders_;
      const bool made = placeholders && plan.placeholders.index >= 0;
      Band* queued = nullptr;  // the band to make, if any
      if (placeholders && !made) {
        queued = &plan.placeholders;
      } else if (!placeholders) {
        if (freeBands_.empty()) return false;
        queued = freeBands_.back();
      }
      if (queued != nullptr && freeStores_.empty()) return false;
      // A band that stands in for others takes memory once; those it stands in for take none.
      const size_t bytes = queued != nullptr ? plan.bandBytes : 0;
      if (inFlightBytes_ > 0 && inFlightBytes_ + bytes > kBandBudget) return false;
      if (!placeholders) freeBands_.pop_back();
      ++nextBand_;
      inFlightBytes_ += bytes;
      Slot(g) = {g, made ? &plan.placeholders : queued, placeholders ? nullptr : queued, bytes};
      if (made) {
        pool_.Notify();
        continue;
      }
      QueueBand(plan, *queued, g);
      if (pool_.Queued() >= static_cast<size_t>(threads_)) return true;  // enough for every thread
    }
    return false;
  }

  // Queues the tasks that render the cells of band g into `band`.
  void QueueBand(const BlockPlan& plan, Band& band, int64_t g) {
    const int64_t b = g - plan.firstBand;
    band.index = g;
    band.ready = false;
    band.rows = std::min<int32_t>(plan.bandRows, plan.grid.rows - static_cast<int32_t>(b) * plan.bandRows);
    const int32_t cells = plan.grid.columns * band.rows;
    band.store = freeStores_.back();
    freeStores_.pop_back();
    band.store->cells.resize(static_cast<size_t>(cells));
    band.strips.resize(static_cast<size_t>(plan.stripsPerRow * band.rows));
    band.chunksLeft = (cells + plan.chunkCells - 1) / plan.chunkCells;
    band.stripsLeft = std::max(plan.stripsPerRow * band.rows, 1);
    for (int32_t c0 = 0; c0 < cells; c0 += plan.chunkCells) {
      const int32_t c1 = std::min(cells, c0 + plan.chunkCells);
      pool_.Push([this, &plan, &band, c0, c1](CellRenderer& renderer) { RenderChunk(renderer, plan, band, c0, c1); },
                 false);
    }
  }

  void RenderChunk(CellRenderer& renderer, const BlockPlan& plan, Band& band, int32_t c0, int32_t c1) {
    const int64_t codePoints = int64_t{plan.entry->last} - plan.entry->first + 1;
    for (int32_t c = c0; c < c1; ++c) {
      const int64_t k = (band.index - plan.firstBand) * plan.bandRows * plan.grid.columns + c;
      CellContent& cell = band.store->cells[static_cast<size_t>(c)];
      if (k < codePoints) {
        renderer.RenderCell(static_cast<int32_t>(plan.entry->first + k), cell);
      } else {
        cell.kind = CellContent::Kind::kEmpty;  // after the block's last code point
        cell.loadError = 0;
      }
    }
    if (band.chunksLeft.fetch_sub(1) > 1) return;
    const int32_t strips = plan.stripsPerRow * band.rows;
    if (strips == 0) {
      Finish(band);
      return;
    }
    std::lock_guard lock(pool_.Mutex());
    for (int32_t i = 0; i < strips; ++i)
      pool_.Push([this, &plan, &band, i](CellRenderer&) { EncodeBandStrip(plan, band, i); }, true);
    pool_.WakeWorkers(static_cast<size_t>(strips));
  }

  // Composes rows y0 to y0 + rows of a cell into the strip's pixels at `at`,
  // whose rows are `width` apart. Cell by cell, each cell's pixels are read in
  // order.
  void ComposeCell(const CellContent& cell, int32_t y0, int32_t rows, uint8_t* at, size_t width) const {
    const size_t cellWidth = static_cast<size_t>(m_.cellWidth);
    if (cell.kind == CellContent::Kind::kPlaceholder) {
      const uint8_t* image = placeholder_.CellImage() + static_cast<size_t>(y0) * cellWidth;
      for (int32_t r = 0; r < rows; ++r, at += width, image += cellWidth) std::memcpy(at, image, cellWidth);
      return;
    }
    const size_t left = static_cast<size_t>(cell.x), inked = static_cast<size_t>(cell.width);
    for (int32_t y = y0; y < y0 + rows; ++y, at += width) {
      if (cell.kind != CellContent::Kind::kGlyph || y < cell.y || y >= cell.y + cell.height) {
        std::memset(at, 0, cellWidth);
        continue;
      }
      // Only what lies beside the glyph's pixels is cleared.
      std::memset(at, 0, left);
      std::memcpy(at + left, cell.pixels.data() + static_cast<size_t>(y - cell.y) * inked, inked);
      std::memset(at + left + inked, 0, cellWidth - left - inked);
    }
  }

  // Composes the rows of strip i, and the first row of the next strip in its
  // row of cells, and encodes them.
  void EncodeBandStrip(const BlockPlan& plan, Band& band, int32_t i) {
    const int32_t row = i / plan.stripsPerRow;
    const int32_t y0 = i % plan.stripsPerRow * plan.stripRows, y1 = std::min(m_.cellHeight, y0 + plan.stripRows);
    const int32_t rows = y1 - y0 + (y1 < m_.cellHeight ? 1 : 0);
    const size_t width = static_cast<size_t>(plan.width);
    thread_local std::vector<uint8_t> pixels;
    pixels.resize(width * static_cast<size_t>(rows));
    uint8_t* at = pixels.data();
    const auto first = band.store->cells.begin() + static_cast<ptrdiff_t>(row) * plan.grid.columns;
    bool repeatedCells = false;  // whether a cell is sure to look like the one to its left
    for (auto cell = first; cell != first + plan.grid.columns; ++cell) {
      ComposeCell(*cell, y0, rows, at, width);
      at += static_cast<size_t>(m_.cellWidth);
      repeatedCells = repeatedCells || (cell != first && cell->kind != CellContent::Kind::kGlyph &&
                                        cell->kind == (cell - 1)->kind);
    }
    // Glyphs seldom repeat their neighbours, so they are not compared.
    const size_t period = repeatedCells ? static_cast<size_t>(m_.cellWidth) : 0;
    EncodeStrip(pixels.data(), width * static_cast<size_t>(y1 - y0), width * static_cast<size_t>(rows - (y1 - y0)),
                period, width, band.strips[static_cast<size_t>(i)]);
    if (band.stripsLeft.fetch_sub(1) > 1) return;
    Finish(band);
  }

  // Once its strips are encoded, a band keeps what is written of it and gives its cells back.
  void Finish(Band& band) {
    band.loadFailures.clear();
    for (const CellContent& cell : band.store->cells)
      if (cell.loadError != 0) band.loadFailures += "FT_Load_Char failed: " + std::to_string(cell.loadError) + "\n";
    std::lock_guard lock(pool_.Mutex());
    freeStores_.push_back(band.store);
    band.store = nullptr;
    if (nextBand_ < bandCount_) pool_.Rearm();
    band.ready = true;
    pool_.Notify();
  }

  const std::string targetDir_;
  const CellMetrics m_;
  const int threads_;
  WorkPool& pool_;
  CellRenderer& renderer_;  // the main thread's
  const PlaceholderStamp& placeholder_;
  std::deque<BlockPlan> plans_;  // a deque, so that tasks may hold on to a plan
  std::vector<BandSlot> slots_;  // band g is in slot g modulo their number
  std::deque<Band> bands_;       // for the bands in flight that are not placeholders alone
  std::vector<Band*> freeBands_;
  std::deque<CellStore> stores_;  // for the bands being made
  std::vector<CellStore*> freeStores_;
  int64_t bandCount_ = 0;
  size_t nextPlan_ = 0;           // of the next band to start
  int64_t nextBand_ = 0;          // the next band to start
  int64_t probedBand_ = -1;       // a band looked at to start, and
  bool probedPlaceholders_ = false;  // whether it is placeholders alone
  int64_t written_ = 0;           // bands written so far; a band's slot is free once it is written
  size_t inFlightBytes_ = 0;      // sheet bytes of the bands started and not yet written
  AsyncWriter writer_;            // last, so that it stops before what its jobs use
};


// The threads allocate and free glyph and packet buffers all the time. A heap
// that keeps what was freed and grows in large steps spares the kernel calls
// that would resize it, each of which stalls the page faults of every thread.
void KeepHeap() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

int ThreadCount() {
  if (const char* setting = std::getenv("GLYPHBAKE_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(setting, &end, 10);
    if (*setting == '\0' || *end != '\0' || errno != 0 || n < 1 || n > 1024)
      throw FatalError(std::string("GLYPHBAKE_THREADS must be a whole number from 1 to 1024, not \"") +
                       setting + "\"");
    return static_cast<int>(n);
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool ConvertFont(const std::string& fontPath, const std::string& targetDir, int32_t desiredHeight,
                 int threads) {
  KeepHeap();
  SizedFace sized = SetupFace(fontPath, desiredHeight);
  const CellMetrics metrics = sized.metrics;
  const PlaceholderStamp placeholder(metrics.cellWidth, metrics.cellHeight);
  CellRenderer mainRenderer(std::move(sized));
  // With more than one thread, all of them render while this one joins the sheets.
  WorkPool pool(threads > 1 ? threads : 0, [&]() {
    return std::make_unique<CellRenderer>(SetupFaceLike(mainRenderer.Sized(), fontPath, desiredHeight));
  });
  return Baker(targetDir, metrics, threads, pool, mainRenderer, placeholder).Bake();
}

int Main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "glyphbake";
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "Usage: %s <font file> <target dir> [<desired height>]\nPlease read the docs!\n",
                 program);
    return 1;
  }
  try {
    const std::string fontPath = argv[1];
    const std::string targetDir = argv[2];
    const int32_t desiredHeight = argc == 4 ? std::atoi(argv[3]) : kDefaultHeight;
    if (desiredHeight < kMinHeight || desiredHeight > kMaxHeight) {
      throw FatalError("Desired height " + std::to_string(desiredHeight) +
                       " is outside the supported range 1 to 6178");
    }
    const int threads = ThreadCount();
    if (::mkdir(targetDir.c_str(), 0777) != 0 && errno != EEXIST)
      throw FatalError("Failed to create directory \"" + targetDir + "\": " + std::strerror(errno));
    return ConvertFont(fontPath, targetDir, desiredHeight, threads) ? 0 : 1;
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Internal error: %s\n", error.what());
  }
  return 1;
}

}  // namespace glyphbake
