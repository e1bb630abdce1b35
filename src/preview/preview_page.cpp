#include "preview_page.h"


#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <memory>
#include <utility>

#include "color_images.h"
#include "fatal_error.h"
#include "png_encoding.h"
#include "sheet_files.h"
#include "sheet_reader.h"
#include "run_png.h"

namespace glyphbake {

namespace {

using preview::AddToTile;
using preview::RunPng;
using preview::SpansIn;

constexpr int64_t kTileSide = PreviewPage::kTileSide;
// Overviews are at most this large.
constexpr int64_t kOverviewWidth = 1024;
constexpr int64_t kOverviewHeight = 4096;
// A row of tiles is read in chunks of rows of about this many pixels, so that
// only one chunk's spans are held while it is made.
constexpr int64_t kChunkPixels = 1 << 17;
// Rows of tiles of one sheet in flight.
constexpr size_t kTileRowsInFlight = 8;
// An image in the making holds at most about this much of its file, and the
// tiles a thread makes at once about kTileBytesHeld together.
constexpr size_t kImageBytesHeld = 64 << 10;
constexpr size_t kTileBytesHeld = 256 << 10;

std::string TileName(int64_t row, int64_t column) { return std::to_string(row) + "-" + std::to_string(column) + ".png"; }

// An image file of the page, written under its name as it is made: the page
// that loads it, index.html, is written last, after every image.
class ImageFile {
 public:
  ImageFile() = default;
  ImageFile(ImageFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  ImageFile& operator=(ImageFile&&) = delete;
  ~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  // Closed without a word, as a tile left by a failure is.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Create(const TargetDir& dir, const std::string& name) {
    path_ = dir.Path() + "/" + name;
    if (dir.Fd() < 0) FailCreate(path_, dir.Error());
    fd_ = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) FailCreate(path_, errno);
  }
  void Write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Failed(n < 0 ? errno : ENOSPC);
      done += static_cast<size_t>(n);
    }
  }
  // A big-endian number written over the bytes at `at`.
  void WriteAt(size_t at, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    ssize_t n;
    do n = ::pwrite(fd_, bytes, 4, static_cast<off_t>(at));
    while (n < 0 && errno == EINTR);
    if (n != 4) Failed(n < 0 ? errno : ENOSPC);
  }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Failed(errno);
  }

 private:
  [[noreturn]] void Failed(int error) { throw FatalError("Failed to write " + Quoted(path_) + ": " + std::strerror(error)); }
  std::string path_;
  int fd_ = -1;
};

// The overview keeps the largest pixel of each scale x scale square.
class Overview {
 public:
  Overview(int64_t width, int64_t height, int64_t scale)
      : scale_(scale), width_((width + scale - 1) / scale), height_((height + scale - 1) / scale),
        pixels_(static_cast<size_t>(width_ * height_), 0) {}

  // Row r of the spans to the overview's row under it, `to` (Width() pixels).
  void Add(const RowSpans& rows, size_t r, uint8_t* to) const {
    SpansIn(rows, r, 0, static_cast<uint32_t>(width_ * scale_), [&](const RowSpan& span, uint32_t at, uint32_t n) {
      if (span.raw) {
        // Pixel by pixel within each square of the overview.
        const uint8_t* pixels = rows.Pixels(span) + (at - span.x);
        for (uint32_t i = 0; i < n;) {
          const int64_t x = (at + i) / scale_;
          const uint32_t end = std::min<uint32_t>(n, static_cast<uint32_t>((x + 1) * scale_ - at));
          uint8_t largest = to[x];
          for (; i < end; ++i) largest = std::max(largest, pixels[i]);
          to[x] = largest;
        }
      } else if (span.value != 0) {
        for (int64_t x = at / scale_; x <= (at + n - 1) / scale_; ++x) to[x] = std::max(to[x], span.value);
      }
    });
  }
  uint8_t* Row(int64_t y) { return &pixels_[static_cast<size_t>(y * width_)]; }
  int64_t Width() const { return width_; }
  bool Ink() const { return std::any_of(pixels_.begin(), pixels_.end(), [](uint8_t p) { return p != 0; }); }
  // Written as a PNG, a part at a time, so that only a part of its file is held.
  void Write(ImageFile& file) const {
    RunPng png(width_, height_);
    for (int64_t y = 0; y < height_; ++y) {
      png.Row();
      png.Raw(&pixels_[static_cast<size_t>(y * width_)], static_cast<size_t>(width_));
      if (png.Made().size() < kImageBytesHeld) continue;
      file.Write(png.Made());
      png.Drop();
    }
    file.Write(png.Finish());
    if (png.Dropped()) file.WriteAt(png.IdatAt(), png.IdatLength());
    file.Close();
  }

 private:
  int64_t scale_, width_, height_;
  std::vector<uint8_t> pixels_;
};

// Rows of a TGA sheet: where their packets are.
struct Chunk {
  int64_t row = 0;  // of pixels
  SpansToRead part;
};

int64_t ChunkRows(int64_t width) {
  int64_t rows = kTileSide;
  while (rows > 1 && rows * width > kChunkPixels) rows /= 2;
  return rows;
}

// What a thread makes a row of tiles in: the tiles and the chunk being read.
// One per thread, used again, so that the memory of tiles in the making is
// bounded by the threads, whatever the sheets in flight.
struct TileMaking {
  struct Column {
    RunPng png;
    bool ink = false;
    ImageFile file;  // once the tile has ink and more than is held
  };
  std::vector<Column> columns;
  RowSpans read;
};

// A row of tiles: its chunks, found in order, made on any thread (of a PNG
// sheet, whose spans would be many to hold, made as they are found). Its rows of
// the overview are its own but the first, which it shares with the row of
// tiles above where the scale does not divide the tile's side: that one it
// makes apart, taken in once the one above is made.
struct TileRow {
  int64_t index = 0;
  std::vector<Chunk> chunks;
  size_t taken = 0;
  std::vector<uint8_t> sharedRow;
  bool shares = false;
  TileMaking own;  // PNG: the tiles, made as the rows are inflated
};

// How a sheet's images are cut, as the page reads it.
std::string CutOf(int64_t scale, int64_t columns, bool overview, const std::string& written) {
  return "{\"scale\":" + std::to_string(scale) + ",\"tile\":" + std::to_string(kTileSide) +
         ",\"columns\":" + std::to_string(columns) + ",\"overview\":" + (overview ? "true" : "false") +
         ",\"tiles\":\"" + written + "\"}";
}

// Writes the overview and the tiles with ink of sheet i; returns how they are
// cut, as the page reads it.
std::string WriteSheetImages(const ParallelWork& work, const std::string& dir, const std::string& targetDir, const SheetWritten& sheet,
                             size_t i) {
  const int64_t width = sheet.width, height = sheet.height;
  const int64_t scale = std::max<int64_t>({1, (width + kOverviewWidth - 1) / kOverviewWidth,
                                           (height + kOverviewHeight - 1) / kOverviewHeight});
  const int64_t columns = (width + kTileSide - 1) / kTileSide, rows = (height + kTileSide - 1) / kTileSide;
  std::string written(static_cast<size_t>(columns * rows), '0');
  bool overview = false;
  if (width > 0 && height > 0) {
    const std::string path = targetDir + "/" + sheet.fileName;
    SheetReader reader(path);
    if (reader.Width() != width || reader.Height() != height)
      throw FatalError("Failed to read " + Quoted(path) + ": it changed during the run");
    // An RGBA sheet's images are RGBA too, made from its rows by this thread.
    if (reader.Rgba()) return CutOf(scale, columns, WriteColorImages(reader, dir, i, scale, kTileSide, written), written);
    Overview small(width, height, scale);
    // Each sheet's tiles in a directory of their own, so that files are created in several at once.
    const std::string tilesPath = dir + "/tiles/" + std::to_string(i);
    CreateDirectory(tilesPath);
    const TargetDir tiles(tilesPath);
    const int64_t chunkRows = ChunkRows(width);
    const size_t tileBytesHeld = std::max<size_t>(4 << 10, kTileBytesHeld / static_cast<size_t>(columns));
    // The rows of tiles in flight, each used again by the one kTileRowsInFlight later, which the stages start only then.
    std::array<TileRow, kTileRowsInFlight> inFlight;
    int64_t next = 0;
    const auto start = [&](TileRow& tileRow, TileMaking& making) {
      const int64_t top = tileRow.index * kTileSide, bottom = std::min(height, top + kTileSide);
      tileRow.shares = top % scale != 0;
      if (tileRow.shares) tileRow.sharedRow.assign(static_cast<size_t>(small.Width()), 0);
      if (making.columns.size() < static_cast<size_t>(columns)) making.columns.resize(static_cast<size_t>(columns));
      for (int64_t c = 0; c < columns; ++c) {
        TileMaking::Column& column = making.columns[static_cast<size_t>(c)];
        column.png.Start(std::min(kTileSide, width - c * kTileSide), bottom - top);
        column.ink = false;
        column.file.Reset();
      }
    };
    const auto add = [&](TileRow& tileRow, TileMaking& making, const RowSpans& spans, int64_t firstRow) {
      const int64_t top = tileRow.index * kTileSide;
      for (size_t r = 0; r < spans.Rows(); ++r) {
        const int64_t y = (firstRow + static_cast<int64_t>(r)) / scale;
        small.Add(spans, r, tileRow.shares && y == top / scale ? tileRow.sharedRow.data() : small.Row(y));
      }
      for (int64_t c = 0; c < columns; ++c) {
        const int64_t x0 = c * kTileSide, x1 = std::min(width, x0 + kTileSide);
        TileMaking::Column& column = making.columns[static_cast<size_t>(c)];
        AddToTile(column.png, spans, static_cast<uint32_t>(x0), static_cast<uint32_t>(x1), column.ink);
        if (!column.ink || column.png.Made().size() < tileBytesHeld) continue;
        if (!column.file.Open()) column.file.Create(tiles, TileName(tileRow.index, c));
        column.file.Write(column.png.Made());
        column.png.Drop();
      }
    };
    const auto finish = [&](const TileRow& tileRow, TileMaking& making) {
      for (int64_t c = 0; c < columns; ++c) {
        TileMaking::Column& column = making.columns[static_cast<size_t>(c)];
        if (!column.ink) continue;
        if (!column.file.Open()) column.file.Create(tiles, TileName(tileRow.index, c));
        column.file.Write(column.png.Finish());
        if (column.png.Dropped()) column.file.WriteAt(column.png.IdatAt(), column.png.IdatLength());
        column.file.Close();
        written[static_cast<size_t>(tileRow.index * columns + c)] = '1';
      }
    };
    const auto make = [&](TileRow& tileRow) {
      if (reader.Png()) return finish(tileRow, tileRow.own);
      thread_local TileMaking making;
      start(tileRow, making);
      for (size_t k = 0; k < tileRow.taken; ++k) {
        reader.Read(tileRow.chunks[k].part, making.read);
        add(tileRow, making, making.read, tileRow.chunks[k].row);
      }
      finish(tileRow, making);
    };
    // Rows of tiles are found in order, made at the same time, and their overviews taken in order.
    work.stages(
        kTileRowsInFlight,
        [&]() -> void* {
          if (next >= height) return nullptr;
          TileRow* tileRow = &inFlight[static_cast<size_t>(next / kTileSide) % kTileRowsInFlight];
          tileRow->index = next / kTileSide;
          tileRow->taken = 0;
          if (reader.Png()) start(*tileRow, tileRow->own);
          for (const int64_t bottom = std::min(height, next + kTileSide); next < bottom; next += chunkRows) {
            if (tileRow->chunks.size() <= tileRow->taken) tileRow->chunks.emplace_back();
            Chunk& chunk = tileRow->chunks[tileRow->taken++];
            chunk.row = next;
            const size_t n = static_cast<size_t>(std::min(chunkRows, bottom - next));
            reader.Take(n, chunk.part, tileRow->own.read);
            if (reader.Png()) add(*tileRow, tileRow->own, tileRow->own.read, next);
          }
          return tileRow;
        },
        [&](void* item) { make(*static_cast<TileRow*>(item)); },
        [&](void* item) {
          const TileRow& tileRow = *static_cast<TileRow*>(item);
          if (!tileRow.shares) return;
          uint8_t* row = small.Row(tileRow.index * kTileSide / scale);
          for (size_t x = 0; x < tileRow.sharedRow.size(); ++x) row[x] = std::max(row[x], tileRow.sharedRow[x]);
        });
    overview = small.Ink();
    if (overview) {
      const TargetDir sheets(dir + "/sheets");
      ImageFile file;
      file.Create(sheets, std::to_string(i) + ".png");
      small.Write(file);
    }
  }
  return CutOf(scale, columns, overview, written);
}

}  // namespace

std::string ScriptSafe(const std::string& json) {
  std::string safe;
  safe.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      safe += "\\u003c";
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe += json[i];
    }
  }
  return safe;
}

PreviewPage::PreviewPage(const std::string& dir, const std::string& targetDir, ParallelWork work)
    : dir_(dir), targetDir_(targetDir), work_(std::move(work)) {
  CreateDirectory(dir_ + "/sheets");
  CreateDirectory(dir_ + "/tiles");
}

void PreviewPage::SheetWritten(const glyphbake::SheetWritten& sheet, size_t index) {
  std::string cut = WriteSheetImages(work_, dir_, targetDir_, sheet, index);
  std::lock_guard lock(mutex_);
  if (cuts_.size() <= index) cuts_.resize(index + 1);
  cuts_[index] = std::move(cut);
}

void PreviewPage::Write(const BakeResult& result, const std::vector<std::string>& metricsDocument) {
  cuts_.resize(result.sheets.size());
  work_.forEach(result.sheets.size(), [&](size_t i) {
    if (cuts_[i].empty()) cuts_[i] = WriteSheetImages(work_, dir_, targetDir_, result.sheets[i], i);
  });
  std::string cut = "[";
  for (size_t i = 0; i < cuts_.size(); ++i) cut += (i == 0 ? "" : ",") + cuts_[i];
  cut += "]";
  std::string document;
  for (const std::string& part : metricsDocument) document += part;
  if (!document.empty() && document.back() == '\n') document.pop_back();
  const TargetDir opened(dir_);
  WriteWholeFile(opened, dir_ + "/metrics.json", metricsDocument);
  WriteWholeFile(opened, dir_ + "/metrics.js", {"glyphbakePreview.load(", ScriptSafe(document), "," + cut + ");\n"});
  WriteWholeFile(opened, dir_ + "/index.html", {kPreviewHtml});
}

}  // namespace glyphbake
