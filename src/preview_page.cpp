#include "preview_page.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fatal_error.h"
#include "png_encoding.h"
#include "sheet_files.h"
#include "sheet_reader.h"

namespace glyphbake {

namespace {

// Overviews are at most this wide, and tiles about this many pixels.
constexpr int64_t kOverviewWidth = 1024;
constexpr int64_t kOverviewHeight = 4096;
constexpr int64_t kTilePixels = 4 << 20;

// How a sheet's images are cut: the overview is scaled down by `scale` (the
// largest pixel of each scale x scale square); each tile is `tileRows` rows of cells.
struct SheetImages {
  int64_t scale = 1;
  int64_t tileRows = 1;
  int64_t tiles = 1;
};

SheetImages ImagesOf(const SheetWritten& sheet, const CellMetrics& m) {
  SheetImages images;
  images.scale = std::max<int64_t>({1, (sheet.width + kOverviewWidth - 1) / kOverviewWidth,
                                    (sheet.height + kOverviewHeight - 1) / kOverviewHeight});
  const int64_t rowPixels = std::max<int64_t>(1, int64_t{sheet.width} * m.cellHeight);
  images.tileRows = std::max<int64_t>(1, kTilePixels / rowPixels);
  images.tiles = (sheet.grid.rows + images.tileRows - 1) / images.tileRows;
  return images;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kDigits[n >> 18 & 63];
    text += kDigits[n >> 12 & 63];
    text += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return text;
}

// A grey PNG file of these rows.
std::vector<uint8_t> Png(const uint8_t* pixels, int64_t width, int64_t rows) {
  VectorSink sink;
  PngEncoder encoder(sink, static_cast<int32_t>(width), static_cast<int32_t>(rows), false);
  DeflatedRows deflated;
  DeflateRows(pixels, static_cast<size_t>(width), static_cast<size_t>(rows), static_cast<size_t>(width), false,
              deflated);
  encoder.Feed(deflated);
  encoder.Finish();
  return sink.bytes;
}

// A script that hands an image to the page.
void WriteImageScript(const TargetDir& dir, const std::string& path, const std::string& call,
                      const std::vector<uint8_t>& png) {
  WriteWholeFile(dir, path, {call + ",\"data:image/png;base64,", Base64(png), "\");\n"});
}

// The tiles and the overview of sheet i, read back from its file.
void WriteSheetImages(const std::string& dir, const std::string& targetDir, const BakeResult& result, size_t i) {
  const SheetWritten& sheet = result.sheets[i];
  const SheetImages images = ImagesOf(sheet, result.metrics);
  SheetReader reader(targetDir + "/" + sheet.fileName);
  if (reader.Width() != sheet.width || reader.Height() != sheet.height)
    throw FatalError("Failed to read " + Quoted(targetDir + "/" + sheet.fileName) + ": it changed during the run");
  const int64_t width = sheet.width, cellHeight = result.metrics.cellHeight;
  const int64_t overviewWidth = (width + images.scale - 1) / images.scale;
  std::vector<uint8_t> overview(static_cast<size_t>(overviewWidth * ((sheet.height + images.scale - 1) / images.scale)), 0);
  const TargetDir tiles(dir + "/tiles"), sheets(dir + "/sheets");
  struct Tile {
    int64_t t = 0, rows = 0;
    std::vector<uint8_t> pixels;
  };
  int64_t next = 0;
  // Tiles are read in order, and encoded and written at the same time.
  tbb::parallel_pipeline(
      static_cast<size_t>(2 * tbb::this_task_arena::max_concurrency()),
      tbb::make_filter<void, std::shared_ptr<Tile>>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& control) -> std::shared_ptr<Tile> {
                                                      if (next == images.tiles) {
                                                        control.stop();
                                                        return nullptr;
                                                      }
                                                      auto tile = std::make_shared<Tile>();
                                                      tile->t = next++;
                                                      const int64_t firstRow = tile->t * images.tileRows * cellHeight;
                                                      tile->rows = std::min<int64_t>(images.tileRows * cellHeight,
                                                                                     sheet.height - firstRow);
                                                      tile->pixels.resize(static_cast<size_t>(width * tile->rows));
                                                      reader.ReadRows(tile->pixels.data(), static_cast<size_t>(tile->rows));
                                                      // The overview keeps the largest pixel of each square.
                                                      for (int64_t r = 0; r < tile->rows; ++r) {
                                                        uint8_t* to = &overview[static_cast<size_t>((firstRow + r) / images.scale * overviewWidth)];
                                                        const uint8_t* from = &tile->pixels[static_cast<size_t>(r * width)];
                                                        for (int64_t x = 0; x < width; ++x)
                                                          to[x / images.scale] = std::max(to[x / images.scale], from[x]);
                                                      }
                                                      return tile;
                                                    }) &
          tbb::make_filter<std::shared_ptr<Tile>, void>(tbb::filter_mode::parallel, [&](std::shared_ptr<Tile> tile) {
            const std::string name = std::to_string(i) + "-" + std::to_string(tile->t) + ".js";
            WriteImageScript(tiles, dir + "/tiles/" + name,
                             "glyphbakePreview.tile(" + std::to_string(i) + "," + std::to_string(tile->t),
                             Png(tile->pixels.data(), width, tile->rows));
          }));
  WriteImageScript(sheets, dir + "/sheets/" + std::to_string(i) + ".js",
                   "glyphbakePreview.overview(" + std::to_string(i),
                   Png(overview.data(), overviewWidth, static_cast<int64_t>(overview.size()) / std::max<int64_t>(overviewWidth, 1)));
}

}  // namespace

void WritePreview(const std::string& dir, const std::string& targetDir, const BakeResult& result,
                  const std::vector<std::string>& metricsDocument) {
  CreateDirectory(dir + "/sheets");
  CreateDirectory(dir + "/tiles");
  tbb::parallel_for(size_t{0}, result.sheets.size(), [&](size_t i) {
    if (result.sheets[i].width > 0 && result.sheets[i].height > 0) WriteSheetImages(dir, targetDir, result, i);
  });
  std::string cut = "[";
  for (size_t i = 0; i < result.sheets.size(); ++i) {
    const SheetImages images = ImagesOf(result.sheets[i], result.metrics);
    cut += (i == 0 ? "{\"scale\":" : ",{\"scale\":") + std::to_string(images.scale) +
           ",\"tileRows\":" + std::to_string(images.tileRows) + ",\"tiles\":" + std::to_string(images.tiles) + "}";
  }
  cut += "]";
  std::vector<std::string> metrics{"glyphbakePreview.load("};
  metrics.insert(metrics.end(), metricsDocument.begin(), metricsDocument.end());
  metrics.back().pop_back();  // the document's newline
  metrics.push_back("," + cut + ");\n");
  const TargetDir opened(dir);
  WriteWholeFile(opened, dir + "/metrics.json", metricsDocument);
  WriteWholeFile(opened, dir + "/metrics.js", metrics);
  WriteWholeFile(opened, dir + "/index.html", {kPreviewHtml});
}

}  // namespace glyphbake
