#include "preview_page.h"


#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <memory>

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
// A sheet is read in chunks of rows of about this many pixels: where the next
// is found while some are read and the tiles take the one before.
constexpr int64_t kChunkPixels = 1 << 19;
constexpr size_t kChunksInFlight = 4;

// The overview keeps the largest pixel of each scale x scale square.
class Overview {
 public:
  Overview(int64_t width, int64_t height, int64_t scale)
      : scale_(scale), width_((width + scale - 1) / scale), height_((height + scale - 1) / scale),
        pixels_(static_cast<size_t>(width_ * height_), 0) {}

  // Rows of spans from firstRow, the overview's columns [from, to) of them.
  void Add(const RowSpans& rows, int64_t firstRow, int64_t from, int64_t to) {
    const auto x0 = static_cast<uint32_t>(from * scale_), x1 = static_cast<uint32_t>(to * scale_);
    for (size_t r = 0; r < rows.Rows(); ++r) {
      uint8_t* row = &pixels_[static_cast<size_t>((firstRow + static_cast<int64_t>(r)) / scale_ * width_)];
      SpansIn(rows, r, x0, x1, [&](const RowSpan& span, uint32_t at, uint32_t n) {
        if (span.raw) {
          // Pixel by pixel within each square of the overview.
          const uint8_t* pixels = rows.Pixels(span) + (at - span.x);
          for (uint32_t i = 0; i < n;) {
            const int64_t x = (at + i) / scale_;
            const uint32_t end = std::min<uint32_t>(n, static_cast<uint32_t>((x + 1) * scale_ - at));
            uint8_t largest = row[x];
            for (; i < end; ++i) largest = std::max(largest, pixels[i]);
            row[x] = largest;
          }
        } else if (span.value != 0) {
          for (int64_t x = at / scale_; x <= (at + n - 1) / scale_; ++x) row[x] = std::max(row[x], span.value);
        }
      });
    }
  }
  int64_t Width() const { return width_; }
  bool Ink() const { return std::any_of(pixels_.begin(), pixels_.end(), [](uint8_t p) { return p != 0; }); }
  std::string Png() const {
    RunPng png(width_, height_);
    for (int64_t y = 0; y < height_; ++y) {
      png.Row();
      png.Raw(&pixels_[static_cast<size_t>(y * width_)], static_cast<size_t>(width_));
    }
    return png.Finish();
  }

 private:
  int64_t scale_, width_, height_;
  std::vector<uint8_t> pixels_;
};

// An image file of the page, written at once under its name: the page that
// loads it, index.html, is written last, after every image.
void WriteImage(const TargetDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Path() + "/" + name;
  if (dir.Fd() < 0) throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(dir.Error()));
  const int fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw FatalError("Failed to write " + Quoted(path) + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw FatalError("Failed to write " + Quoted(path) + ": " + std::strerror(errno));
}

// Rows of a sheet read as spans, a power of two of them, so that a tile's rows
// are whole chunks.
struct Chunk {
  int64_t row = 0;  // of pixels
  SpansToRead part;
  RowSpans spans;
};

int64_t ChunkRows(int64_t width) {
  int64_t rows = kTileSide;
  while (rows > 1 && rows * width > kChunkPixels) rows /= 2;
  return rows;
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
    Overview small(width, height, scale);
    // Each sheet's tiles in a directory of their own, so that files are created in several at once.
    const std::string tilesPath = dir + "/tiles/" + std::to_string(i);
    CreateDirectory(tilesPath);
    const TargetDir tiles(tilesPath);
    const int64_t chunkRows = ChunkRows(width);
    // The row of tiles being made: each column's PNG so far, and whether it has ink.
    struct alignas(64) Column {  // a line of cache of its own: each is changed at every byte
      RunPng png;
      bool ink = false;
    };
    std::vector<Column> made(static_cast<size_t>(columns));
    // The chunks in flight, each used again by the one kChunksInFlight later, which the pipeline starts only then.
    std::array<Chunk, kChunksInFlight> chunks;
    size_t taken = 0;
    int64_t next = 0;
    // Adds the chunk to column c of the row of tiles and to the overview's columns that start in it;
    // the tile is written after its last chunk, if it has ink.
    const auto addToColumn = [&](const Chunk& chunk, int64_t c) {
      const int64_t tileRow = chunk.row / kTileSide, tileHeight = std::min(kTileSide, height - tileRow * kTileSide);
      const int64_t x0 = c * kTileSide, x1 = std::min(width, x0 + kTileSide);
      small.Add(chunk.spans, chunk.row, (x0 + scale - 1) / scale, std::min(small.Width(), (x1 + scale - 1) / scale));
      Column& column = made[static_cast<size_t>(c)];
      if (chunk.row % kTileSide == 0) {
        column.png.Start(x1 - x0, tileHeight);
        column.ink = false;
      }
      AddToTile(column.png, chunk.spans, static_cast<uint32_t>(x0), static_cast<uint32_t>(x1), column.ink);
      if (chunk.row + chunkRows < std::min(height, (tileRow + 1) * kTileSide) || !column.ink) return;
      WriteImage(tiles, std::to_string(tileRow) + "-" + std::to_string(c) + ".png", column.png.Finish());
      written[static_cast<size_t>(tileRow * columns + c)] = '1';
    };
    // Chunks are found in order, read at the same time, and taken by the columns in order.
    work.stages(
        kChunksInFlight,
        [&]() -> void* {
          if (next >= height) return nullptr;
          Chunk* chunk = &chunks[taken++ % kChunksInFlight];
          chunk->row = next;
          reader.Take(static_cast<size_t>(std::min(chunkRows, height - next)), chunk->part, chunk->spans);
          next += chunkRows;
          return chunk;
        },
        [&](void* item) {
          Chunk* chunk = static_cast<Chunk*>(item);
          if (!reader.Png()) reader.Read(chunk->part, chunk->spans);
        },
        [&](void* item) {
          // Isolated, so that the thread waiting for the columns does not take up another sheet's work.
          work.forEachIsolated(static_cast<size_t>(columns),
                               [&](size_t c) { addToColumn(*static_cast<Chunk*>(item), static_cast<int64_t>(c)); });
        });
    overview = small.Ink();
    if (overview) {
      const TargetDir sheets(dir + "/sheets");
      WriteImage(sheets, std::to_string(i) + ".png", small.Png());
    }
  }
  return "{\"scale\":" + std::to_string(scale) + ",\"tile\":" + std::to_string(kTileSide) +
         ",\"columns\":" + std::to_string(columns) + ",\"overview\":" + (overview ? "true" : "false") +
         ",\"tiles\":\"" + written + "\"}";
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
