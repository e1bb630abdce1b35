// Fallback fonts: the cells a font has no glyph for drawn from the fonts after
// it, each as that font alone draws it in the run's cell; what the metadata
// says of them; and the options refused before anything is created.

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cell_metrics.h"
#include "glyph_cells.h"
#include "strike_scaling.h"
#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::DirectoryContents;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string kNotoEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

bool Installed(std::initializer_list<std::string> fonts) {
  for (const std::string& font : fonts)
    if (!fs::exists(font)) return false;
  return true;
}

// Validates a document against docs/metrics.schema.json with Debian's python3-jsonschema.
void ExpectValidAgainstSchema(const std::string& document) {
  const std::string command = "/usr/bin/python3 -c 'import json, sys, jsonschema; "
                              "schema = json.load(open(sys.argv[1])); "
                              "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2]))); "
                              "print(\"valid\")' " SOURCE_DIR "/docs/metrics.schema.json '" + document + "' 2>&1";
  const auto [status, out] = testing_support::RunCommand(command);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "valid\n");
}

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The area filter worked out the plain way: each result pixel split into
// den x den parts, each part the source pixel it lies in, a source pixel num
// parts long; the mean of the parts, rounded to the nearest.
std::vector<uint8_t> SupersampledPixel(const std::vector<uint8_t>& source, int width, int rows, int left, int top,
                                       int num, int den, int resultLeft, int resultTop, int resultWidth,
                                       int resultRows) {
  std::vector<uint8_t> result(static_cast<size_t>(resultWidth * resultRows));
  const auto sourceIndex = [&](int64_t part, int64_t origin) {
    // The source pixel (from the origin) holding this part; floor division.
    const int64_t p = part >= 0 ? part / num : -((-part + num - 1) / num);
    return p - origin;
  };
  for (int y = 0; y < resultRows; ++y)
    for (int x = 0; x < resultWidth; ++x) {
      int64_t sum = 0;
      for (int64_t py = int64_t{resultTop + y} * den; py < int64_t{resultTop + y + 1} * den; ++py)
        for (int64_t px = int64_t{resultLeft + x} * den; px < int64_t{resultLeft + x + 1} * den; ++px) {
          const int64_t r = sourceIndex(py, -top), c = sourceIndex(px, left);
          if (r >= 0 && r < rows && c >= 0 && c < width) sum += source[static_cast<size_t>(r * width + c)];
        }
      result[static_cast<size_t>(y * resultWidth + x)] =
          static_cast<uint8_t>((sum + int64_t{den} * den / 2) / (int64_t{den} * den));
    }
  return result;
}

TEST(StrikeScaling, FitsTheStrikesCellIntoTheRunsCell) {
  struct Case {
    int32_t cellWidth, cellHeight, strikeWidth, strikeHeight;
    StrikeScale expected;
  };
  const Case cases[] = {
      {73, 48, 136, 128, {3, 8}},    // the height binds
      {40, 112, 136, 128, {5, 17}},  // the width binds
      {200, 200, 136, 128, {1, 1}},  // never made larger
      {136, 128, 136, 128, {1, 1}},
      {73, 0, 136, 128, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cellWidth) + "x" + std::to_string(c.cellHeight));
    CellMetrics cell, strike;
    cell.cellWidth = c.cellWidth;
    cell.cellHeight = c.cellHeight;
    strike.cellWidth = c.strikeWidth;
    strike.cellHeight = c.strikeHeight;
    EXPECT_EQ(ScaleToFit(cell, strike), c.expected);
  }
}

TEST(StrikeScaling, IsTheMeanOverEachPixelsArea) {
  struct Case {
    int width, rows, left, top;
    StrikeScale scale;
  };
  // Odd sizes and offsets on either side of the pen, so that result pixels
  // straddle source pixels and the pen.
  const Case cases[] = {
      {8, 8, 0, 8, {1, 2}}, {7, 5, 1, 4, {3, 8}}, {9, 11, -3, 2, {2, 3}}, {5, 6, 2, -1, {5, 17}}, {1, 1, 0, 1, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.rows) + " at " + std::to_string(c.left) + "," +
                 std::to_string(c.top) + " by " + std::to_string(c.scale.num) + "/" + std::to_string(c.scale.den));
    std::vector<uint8_t> source(static_cast<size_t>(c.width * c.rows));
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>((i * 97 + 13) % 256);
    GlyphBitmap bitmap;
    bitmap.width = c.width;
    bitmap.rows = c.rows;
    bitmap.pitch = c.width;
    bitmap.buffer = source.data();
    bitmap.pixelMode = FT_PIXEL_MODE_GRAY;
    bitmap.left = c.left;
    bitmap.top = c.top;
    bitmap.advance = 64 * 17;
    std::vector<uint8_t> pixels;
    const GlyphBitmap scaled = ScaleGlyphBitmap(bitmap, c.scale, pixels);
    EXPECT_EQ(scaled.pixelMode, FT_PIXEL_MODE_GRAY);
    EXPECT_EQ(scaled.advance, 64 * 17 * c.scale.num / c.scale.den);
    // Every source pixel lies in the result, and no row or column of it is wholly outside.
    const int64_t num = c.scale.num, den = c.scale.den;
    EXPECT_LE(int64_t{scaled.left} * den, int64_t{c.left} * num);
    EXPECT_GT(int64_t{scaled.left + 1} * den, int64_t{c.left} * num);
    EXPECT_GE(int64_t{scaled.left + scaled.width} * den, int64_t{c.left + c.width} * num);
    EXPECT_LT(int64_t{scaled.left + scaled.width - 1} * den, int64_t{c.left + c.width} * num);
    EXPECT_LE(int64_t{-scaled.top} * den, int64_t{-c.top} * num);
    EXPECT_GE(int64_t{scaled.rows - scaled.top} * den, int64_t{c.rows - c.top} * num);
    const std::vector<uint8_t> expected = SupersampledPixel(source, c.width, c.rows, c.left, c.top, c.scale.num,
                                                            c.scale.den, scaled.left, -scaled.top, scaled.width,
                                                            scaled.rows);
    EXPECT_EQ(std::vector<uint8_t>(scaled.buffer, scaled.buffer + expected.size()), expected);
  }
}

// A face of a font opened with FreeType alone, sized as the rule says for
// cells of this height: a scalable face by the two size requests, a face of
// strikes alone at its nearest strike.
struct AloneFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  bool strike = false;
  AloneFace(const std::string& path, int32_t cellHeight) {
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0);
    EXPECT_EQ(FT_Select_Charmap(face, FT_ENCODING_UNICODE), 0);
    strike = !FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0;
    if (strike) {
      std::vector<int32_t> heights;
      for (int i = 0; i < face->num_fixed_sizes; ++i) heights.push_back(face->available_sizes[i].height);
      EXPECT_EQ(FT_Select_Size(face, NearestStrike(heights, cellHeight)), 0);
      return;
    }
    const ScalableRequest request = FirstSizeRequest(cellHeight);
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(request.pixelSize)), 0);
    const int32_t size = CorrectedPixelSize(request, static_cast<int32_t>(face->size->metrics.height));
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)), 0);
  }
  ~AloneFace() {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

// What the font alone draws in a cell of the run: its glyph at the run's pen
// position and sub-pixel offset, a strike's made smaller to fit the cell,
// clipped to the cell. In colour (FT_LOAD_COLOR) the cell is premultiplied
// RGBA, a colour glyph's BGRA reordered, a grey one white over its coverage,
// each channel made smaller alike.
std::vector<uint8_t> DrawnAlone(const AloneFace& font, const json& run, uint32_t codePoint, bool colour = false) {
  const int cellWidth = run["cellWidth"], cellHeight = run["cellHeight"];
  const size_t channels = colour ? 4 : 1;
  std::vector<uint8_t> cell(static_cast<size_t>(cellWidth * cellHeight) * channels, 0);
  FT_Vector delta{run["subpixelDelta"]["x"].get<int>(), run["subpixelDelta"]["y"].get<int>()};
  FT_Set_Transform(font.face, nullptr, &delta);
  EXPECT_EQ(FT_Load_Char(font.face, codePoint, FT_LOAD_RENDER | (colour ? FT_LOAD_COLOR : 0)), 0);
  const FT_Bitmap& b = font.face->glyph->bitmap;
  const bool bgra = b.pixel_mode == FT_PIXEL_MODE_BGRA;
  EXPECT_TRUE(b.pixel_mode == FT_PIXEL_MODE_GRAY || (colour && bgra)) << int{b.pixel_mode};
  int width = static_cast<int>(b.width), rows = static_cast<int>(b.rows);
  int left = font.face->glyph->bitmap_left, top = font.face->glyph->bitmap_top;
  // One plane per channel: R, G, B, A from BGRA; grey coverage in all four.
  std::vector<std::vector<uint8_t>> ink(channels, std::vector<uint8_t>(static_cast<size_t>(width * rows)));
  for (size_t k = 0; k < channels; ++k)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < width; ++c)
        ink[k][static_cast<size_t>(r * width + c)] =
            bgra ? b.buffer[r * b.pitch + 4 * c + (k == 3 ? 3 : 2 - static_cast<int>(k))] : b.buffer[r * b.pitch + c];
  if (font.strike) {
    // The strike's own cell: the strike's height, its advance rounded.
    int num = cellHeight, den = font.face->available_sizes[0].height;
    const int strikeWidth = static_cast<int>((font.face->size->metrics.max_advance + 32) / 64);
    if (cellWidth * den < num * strikeWidth) {
      num = cellWidth;
      den = strikeWidth;
    }
    const int g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num < den) {
      // The result covers what the source does, in whole pixels.
      const auto floorDiv = [](int a, int d) { return a >= 0 ? a / d : -((-a + d - 1) / d); };
      const int newLeft = floorDiv(left * num, den), newRight = -floorDiv(-(left + width) * num, den);
      const int newTop = floorDiv(-top * num, den), newBottom = -floorDiv(-(rows - top) * num, den);
      for (std::vector<uint8_t>& plane : ink)
        plane = SupersampledPixel(plane, width, rows, left, top, num, den, newLeft, newTop, newRight - newLeft,
                                  newBottom - newTop);
      width = newRight - newLeft;
      rows = newBottom - newTop;
      left = newLeft;
      top = -newTop;
    }
  }
  const int x0 = run["penX"].get<int>() + left, y0 = run["penY"].get<int>() - top;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c) {
      const int x = x0 + c, y = y0 + r;
      if (x >= 0 && x < cellWidth && y >= 0 && y < cellHeight)
        for (size_t k = 0; k < channels; ++k)
          cell[static_cast<size_t>(y * cellWidth + x) * channels + k] = ink[k][static_cast<size_t>(r * width + c)];
    }
  return cell;
}

// The cell of a code point in a decoded sheet of `channels` bytes a pixel.
std::vector<uint8_t> CellOf(const testing_support::Decoded& sheet, const json& described, const json& run,
                            uint32_t codePoint, size_t channels = 1) {
  const int cellWidth = run["cellWidth"], cellHeight = run["cellHeight"];
  const int k = static_cast<int>(codePoint) - described["first"].get<int>();
  const int columns = described["columns"];
  const int x0 = k % columns * cellWidth, y0 = k / columns * cellHeight;
  std::vector<uint8_t> cell;
  for (int y = y0; y < y0 + cellHeight; ++y) {
    const auto row = sheet.pixels.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(y) * sheet.width + x0) * channels);
    cell.insert(cell.end(), row, row + static_cast<ptrdiff_t>(static_cast<size_t>(cellWidth) * channels));
  }
  return cell;
}

// DejaVu Sans, then Noto Sans CJK, then Noto Color Emoji (strikes alone):
// each cell is what the first font that maps its code point draws alone in
// the cell of the run; the document names that font for every cell.
TEST(Fallback, EachCellIsWhatTheFirstFontThatMapsItDrawsAlone) {
  if (!Installed({kNotoCjk, kNotoEmoji})) GTEST_SKIP() << "fonts-noto-cjk and fonts-noto-color-emoji are needed";
  TempDir dir;
  const std::string fonts[] = {testing_support::kDejaVuSans, kNotoCjk, kNotoEmoji};
  const RunResult r = RunGlyphbake({"--fallback=" + fonts[1], "--fallback", fonts[2], "--blocks=unicode",
                                    "--metrics=" + dir / "m.json", fonts[0], dir / "out", "48"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectValidAgainstSchema(dir / "m.json");
  const json document = ReadJson(dir / "m.json");
  ASSERT_EQ(document["fallbacks"].size(), 2u);
  EXPECT_EQ(document["fallbacks"][0]["path"], fonts[1]);
  EXPECT_EQ(document["fallbacks"][1]["path"], fonts[2]);
  EXPECT_EQ(document["fallbacks"][1]["scale"], json({3, 8}));
  const json& run = document["run"];
  const int32_t cellHeight = run["cellHeight"];
  std::vector<std::unique_ptr<AloneFace>> alone;
  for (const std::string& font : fonts) alone.push_back(std::make_unique<AloneFace>(font, cellHeight));

  // The font of every cell, and the glyphs each font drew.
  std::map<std::string, json> sheets;
  std::vector<int64_t> drawn(3, 0);
  for (const json& sheet : document["sheets"]) {
    const std::string block = sheet["block"];
    SCOPED_TRACE(block);
    sheets[block] = sheet;
    const json& font = sheet["cells"]["font"];
    ASSERT_EQ(font.size(), sheet["cells"]["state"].size());
    std::vector<int64_t> glyphs(3, 0);
    for (size_t k = 0; k < font.size(); ++k) {
      const FT_ULong codePoint = sheet["first"].get<FT_ULong>() + k;
      int first = -1;
      for (int i = 0; i < 3 && first < 0; ++i)
        if (FT_Get_Char_Index(alone[static_cast<size_t>(i)]->face, codePoint) != 0) first = i;
      if (first < 0) {
        ASSERT_TRUE(font[k].is_null()) << codePoint;
        ASSERT_EQ(sheet["cells"]["state"][k], "placeholder") << codePoint;
      } else {
        ASSERT_EQ(font[k], first) << codePoint;
        if (sheet["cells"]["state"][k] == "glyph") ++glyphs[static_cast<size_t>(first)];
      }
    }
    EXPECT_EQ(sheet["fontGlyphs"], json(glyphs));
    for (size_t i = 0; i < 3; ++i) drawn[i] += glyphs[i];
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_GT(drawn[i], 0) << fonts[i];
  for (const char* block : {"CJKUnifiedIdeographs", "CJKUnifiedIdeographsExtensionB", "Hiragana"}) {
    ASSERT_EQ(sheets.count(block), 1u) << block;
    EXPECT_GT(sheets[block]["fontGlyphs"][1], 1000 * (std::string(block) != "Hiragana")) << block;
  }

  // Cells of each font, compared pixel by pixel.
  const std::pair<const char*, std::vector<uint32_t>> samples[] = {
      {"BasicLatin", {'A', 'g', '@'}},
      {"CJKUnifiedIdeographs", {0x4E00, 0x6C38, 0x9F8D}},
      {"Hiragana", {0x3042, 0x3093}},
      {"SupplementalSymbolsAndPictographs", {0x1F90D, 0x1F929, 0x1F9E0}},
      {"TransportAndMapSymbols", {0x1F680}},
  };
  for (const auto& [block, codePoints] : samples) {
    SCOPED_TRACE(block);
    ASSERT_EQ(sheets.count(block), 1u);
    const json& described = sheets[block];
    const testing_support::Decoded sheet =
        testing_support::DecodeWithStb(ReadBytes(dir / ("out/" + described["file"].get<std::string>())));
    for (const uint32_t codePoint : codePoints) {
      SCOPED_TRACE(codePoint);
      const int font = described["cells"]["font"][codePoint - described["first"].get<uint32_t>()];
      const std::vector<uint8_t> expected = DrawnAlone(*alone[static_cast<size_t>(font)], run, codePoint);
      EXPECT_NE(std::count(expected.begin(), expected.end(), 0), static_cast<ptrdiff_t>(expected.size()));
      EXPECT_TRUE(CellOf(sheet, described, run, codePoint) == expected) << "font " << font;
    }
  }
}

// With --color every font of the list draws in colour where it has colour
// glyphs, by the same rule: an emoji cell is what Noto Color Emoji alone
// draws in colour in the run's cell, its strike made smaller by area over
// premultiplied pixels; every other cell is white over the grey run's
// coverage; the document says the same of every cell as the grey run's.
TEST(Fallback, InColourEachCellIsWhatItsFontDrawsAloneInColour) {
  if (!Installed({kNotoCjk, kNotoEmoji})) GTEST_SKIP() << "fonts-noto-cjk and fonts-noto-color-emoji are needed";
  TempDir dir;
  const std::string fonts[] = {testing_support::kDejaVuSans, kNotoCjk, kNotoEmoji};
  const auto bake = [&](const std::string& name, std::vector<std::string> options) {
    options.insert(options.end(), {"--fallback=" + fonts[1], "--fallback=" + fonts[2],
                                   "--blocks=BasicLatin,Hiragana,Emoticons", "--metrics=" + dir / (name + ".json"),
                                   fonts[0], dir / name, "48"});
    const RunResult r = RunGlyphbake(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return ReadJson(dir / (name + ".json"));
  };
  const json grey = bake("grey", {"--format=png"});
  const json multiplied = bake("multiplied", {"--color", "--premultiplied"});
  const json straight = bake("straight", {"--color"});
  ExpectValidAgainstSchema(dir / "multiplied.json");
  EXPECT_EQ(multiplied["fallbacks"], grey["fallbacks"]);
  EXPECT_EQ(multiplied["fallbacks"][1]["scale"], json({3, 8}));
  const json& run = multiplied["run"];
  for (const char* key : {"cellWidth", "cellHeight", "penX", "penY", "subpixelDelta"}) EXPECT_EQ(run[key], grey["run"][key]);
  AloneFace emoji(fonts[2], run["cellHeight"]);
  ASSERT_EQ(multiplied["sheets"].size(), 3u);
  ASSERT_EQ(grey["sheets"].size(), 3u);
  size_t emojiCells = 0, coloured = 0;
  for (size_t i = 0; i < 3; ++i) {
    const json& described = multiplied["sheets"][i];
    SCOPED_TRACE(described["block"].get<std::string>());
    // The same fonts draw the same cells, with the same advances and ink.
    EXPECT_EQ(described["cells"], grey["sheets"][i]["cells"]);
    EXPECT_EQ(described["fontGlyphs"], grey["sheets"][i]["fontGlyphs"]);
    EXPECT_EQ(straight["sheets"][i]["cells"], described["cells"]);
    const std::string file = described["file"];
    const testing_support::Decoded coverage = testing_support::DecodeWithStb(ReadBytes(dir / ("grey/" + file)));
    const testing_support::Decoded rgba = testing_support::DecodeRgbaWithStb(ReadBytes(dir / ("multiplied/" + file)));
    const testing_support::Decoded white = testing_support::DecodeRgbaWithStb(ReadBytes(dir / ("straight/" + file)));
    const uint32_t first = described["first"], last = described["last"];
    for (uint32_t codePoint = first; codePoint <= last; ++codePoint) {
      SCOPED_TRACE(codePoint);
      const json& font = described["cells"]["font"][codePoint - first];
      const std::vector<uint8_t> cell = CellOf(rgba, described, run, codePoint, 4);
      if (font == 2) {
        ++emojiCells;
        ASSERT_TRUE(cell == DrawnAlone(emoji, run, codePoint, true));
        for (size_t p = 0; p < cell.size(); p += 4)
          coloured += cell[p] != cell[p + 1] && cell[p + 1] != cell[p + 2] && cell[p] != cell[p + 2];
        continue;
      }
      // Glyphs of the grey fonts and the placeholder alike.
      const std::vector<uint8_t> levels = CellOf(coverage, described, run, codePoint);
      const std::vector<uint8_t> shown = CellOf(white, described, run, codePoint, 4);
      for (size_t p = 0; p < levels.size(); ++p) {
        const uint8_t v = levels[p];
        ASSERT_EQ(std::vector<uint8_t>(cell.begin() + 4 * p, cell.begin() + 4 * p + 4), (std::vector<uint8_t>{v, v, v, v}))
            << "pixel " << p;
        ASSERT_EQ(std::vector<uint8_t>(shown.begin() + 4 * p, shown.begin() + 4 * p + 4),
                  (std::vector<uint8_t>{255, 255, 255, v}))
            << "pixel " << p;
      }
    }
  }
  EXPECT_GE(emojiCells, 10u);
  EXPECT_GT(coloured, 1000u);
}

// The sheets, the messages and the metadata are the same on one thread and on several.
TEST(Fallback, OutputIsTheSameForEveryThreadCount) {
  if (!Installed({kNotoCjk, kNotoEmoji})) GTEST_SKIP() << "fonts-noto-cjk and fonts-noto-color-emoji are needed";
  struct Case {
    std::vector<std::string> options;
    std::string blocks;
    // At the second height the threads make bands together, cell by cell:
    // at 300 pixels grey, at 460 RGBA, whose rows of 16 cells are 21 MB.
    std::vector<std::string> heights;
    size_t moreFilesThan;
  };
  const Case cases[] = {
      {{}, "BasicLatin,CJKUnifiedIdeographs,Hiragana,SupplementalSymbolsAndPictographs,U+1F680-1F6FF", {"24", "300"}, 5},
      {{"--color"}, "BasicLatin,Hiragana,Emoticons", {"48", "460"}, 3},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "grey" : c.options.front());
    const auto run = [&](const std::string& threads, const std::string& height) {
      const std::string out = dir / ("out" + std::to_string(c.options.size()) + "_" + threads + "_" + height);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"--fallback=" + kNotoCjk, "--fallback=" + kNotoEmoji, "--blocks=" + c.blocks,
                               "--metrics=" + out + "/m.json", testing_support::kDejaVuSans, out, height});
      const RunResult r = RunGlyphbake(args, RunOptions{{{"GLYPHBAKE_THREADS", threads}}});
      EXPECT_EQ(r.status, 0) << r.err;
      return std::make_pair(r.err, DirectoryContents(out));
    };
    for (const std::string& height : c.heights) {
      SCOPED_TRACE(height);
      const auto one = run("1", height);
      EXPECT_GT(one.second.size(), c.moreFilesThan);
      for (const char* threads : {"2", "7"}) {
        SCOPED_TRACE(threads);
        const auto several = run(threads, height);
        EXPECT_EQ(several.first, one.first);
        EXPECT_TRUE(several.second == one.second) << "the files differ";
      }
    }
  }
}

// A block that only a fallback covers is written; one that no font covers is not.
TEST(Fallback, BlocksAreThoseAnyFontCovers) {
  TempDir dir;
  const RunResult alone = RunGlyphbake({"--blocks=BasicLatin,BoxDrawing,Cyrillic", testing_support::kFFont,
                                        dir / "alone"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  const RunResult chained =
      RunGlyphbake({"--fallback", testing_support::kDejaVuSans, "--blocks=BasicLatin,BoxDrawing,Cyrillic,Tibetan", "--report",
                    testing_support::kFFont, dir / "chained"});
  ASSERT_EQ(chained.status, 0) << chained.err;
  std::set<std::string> blocks;
  for (const auto& [name, bytes] : DirectoryContents(dir / "chained"))
    blocks.insert(testing_support::ParseSheetName(name)->block);
  // F has BasicLatin and BoxDrawing, DejaVu Sans also Cyrillic; none has Tibetan.
  EXPECT_EQ(blocks, (std::set<std::string>{"BasicLatin", "BoxDrawing", "Cyrillic"}));
  EXPECT_EQ(DirectoryContents(dir / "alone").size(), 2u);
  EXPECT_NE(chained.out.find("font 0 "), std::string::npos) << chained.out;
  EXPECT_NE(chained.out.find("  " + testing_support::kDejaVuSans + "\n"), std::string::npos) << chained.out;
}

// --fallback-face and --fallback-instance choose the face of the fallback
// before them, which every thread opens alike; the document records it.
TEST(Fallback, FaceAndInstanceAreThoseOfTheFallbackBefore) {
  const std::string inter = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
  if (!Installed({kNotoCjk, inter})) GTEST_SKIP() << "fonts-noto-cjk and fonts-inter-variable are needed";
  TempDir dir;
  const auto bake = [&](const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--blocks=BasicLatin,HangulSyllables", "--metrics=" + dir / (name + ".json"),
                             testing_support::kFFont, dir / name, "24"});
    const RunResult r = RunGlyphbake(args, RunOptions{{{"GLYPHBAKE_THREADS", "3"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadJson(dir / (name + ".json"));
  };
  const json chosen = bake("chosen", {"--fallback=" + inter, "--fallback-instance=Bold", "--fallback=" + kNotoCjk,
                                      "--fallback-face=1"});
  const json plain = bake("plain", {"--fallback=" + inter, "--fallback=" + kNotoCjk});
  ASSERT_EQ(chosen["fallbacks"].size(), 2u);
  EXPECT_EQ(chosen["fallbacks"][0]["namedInstance"], 7);
  EXPECT_EQ(chosen["fallbacks"][0]["coordinates"]["wght"], 700);
  EXPECT_EQ(chosen["fallbacks"][1]["faceIndex"], 1);
  EXPECT_EQ(chosen["fallbacks"][1]["family"], "Noto Sans CJK KR");
  EXPECT_TRUE(plain["fallbacks"][0]["namedInstance"].is_null());
  EXPECT_EQ(plain["fallbacks"][1]["faceIndex"], 0);
  // Bold glyphs are drawn where the default instance's were, with more ink.
  const auto files = [&](const std::string& name) { return DirectoryContents(dir / name); };
  EXPECT_NE(files("chosen"), files("plain"));
  const json& latin = chosen["sheets"][0];
  EXPECT_EQ(latin["cells"]["font"]['A' - latin["first"].get<int>()], 1);
}

// The descriptor's advances come from the font that drew each char, and its
// kerning pairs only between chars that one font drew, from that font.
TEST(Fallback, DescriptorTakesAdvancesAndKerningFromTheFontThatDrew) {
  if (!Installed({kNotoEmoji})) GTEST_SKIP() << kNotoEmoji << " is not installed (fonts-noto-color-emoji)";
  TempDir dir;
  // Noto Color Emoji maps the space, the digits, # and * of Basic Latin; DejaVu Sans draws the rest,
  // sized for the emoji strike's cells, 128 pixels high.
  const RunResult chained = RunGlyphbake({"--fallback=" + testing_support::kDejaVuSans, "--blocks=BasicLatin",
                                          "--fnt=" + dir / "chained.fnt", kNotoEmoji, dir / "chained", "128"});
  ASSERT_EQ(chained.status, 0) << chained.err;
  const RunResult dejavu = RunGlyphbake({"--blocks=BasicLatin", "--fnt=" + dir / "dejavu.fnt",
                                         testing_support::kDejaVuSans, dir / "dejavu", "128"});
  ASSERT_EQ(dejavu.status, 0) << dejavu.err;
  AloneFace primary(kNotoEmoji, 128);
  EXPECT_NE(FT_Get_Char_Index(primary.face, '1'), 0u);
  const auto read = [](const std::string& path, std::map<int, int>& advances, std::set<std::string>& pairs) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      std::map<std::string, std::string> values;
      for (std::string word; words >> word;)
        if (const size_t equals = word.find('='); equals != std::string::npos)
          values[word.substr(0, equals)] = word.substr(equals + 1);
      if (tag == "char") advances[std::stoi(values["id"])] = std::stoi(values["xadvance"]);
      if (tag == "kerning") pairs.insert(values["first"] + " " + values["second"] + " " + values["amount"]);
    }
  };
  std::map<int, int> chainedAdvances, dejavuAdvances;
  std::set<std::string> chainedPairs, dejavuPairs;
  read(dir / "chained.fnt", chainedAdvances, chainedPairs);
  read(dir / "dejavu.fnt", dejavuAdvances, dejavuPairs);
  std::set<std::string> expected;
  for (const std::string& pair : dejavuPairs) {
    std::istringstream words(pair);
    int first = 0, second = 0;
    words >> first >> second;
    if (FT_Get_Char_Index(primary.face, static_cast<FT_ULong>(first)) == 0 &&
        FT_Get_Char_Index(primary.face, static_cast<FT_ULong>(second)) == 0)
      expected.insert(pair);
  }
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(chainedPairs, expected);
  int fromDejavu = 0, fromPrimary = 0;
  for (const auto& [id, advance] : chainedAdvances) {
    SCOPED_TRACE(id);
    if (FT_Get_Char_Index(primary.face, static_cast<FT_ULong>(id)) != 0) {
      ASSERT_EQ(FT_Load_Char(primary.face, static_cast<FT_ULong>(id), FT_LOAD_DEFAULT), 0);
      EXPECT_EQ(advance, (primary.face->glyph->advance.x + 32) / 64);
      ++fromPrimary;
    } else {
      EXPECT_EQ(advance, dejavuAdvances.at(id));
      ++fromDejavu;
    }
  }
  EXPECT_GT(fromDejavu, 70);
  EXPECT_GT(fromPrimary, 10);
}

// Every bad fallback is refused with one line naming it, before anything is created.
TEST(Fallback, BadFallbacksAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  const std::string text = dir / "notes.txt";
  std::ofstream(text) << "not a font\n";
  const std::string dejavu = testing_support::kDejaVuSans;
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--fallback=" + dir / "missing.ttf"}, "--fallback=\"" + dir / "missing.ttf" + "\": not a file that can be read"},
      {{"--fallback=" + dir.path().string()}, "--fallback=\"" + dir.path().string() + "\": not a file that can be read"},
      {{"--fallback=" + text}, "--fallback=\"" + text + "\": FreeType cannot open it as a font (error 2)"},
      {{"--fallback=" + testing_support::kFixtureDir + "/no_unicode.bdf"},
       "--fallback=\"" + testing_support::kFixtureDir + "/no_unicode.bdf\": it has no Unicode character map"},
      {{"--fallback=" + dejavu, "--fallback-face=3"}, "--fallback-face=3: \"" + dejavu + "\" has 1 face, 0"},
      {{"--fallback=" + dejavu, "--fallback-instance=Bold"},
       "--fallback-instance=Bold: face 0 of \"" + dejavu + "\" is not variable; it has no axes and no named instances"},
      {{"--fallback-face=1", "--fallback=" + dejavu}, "Option \"--fallback-face\" needs a --fallback before it"},
      {{"--fallback-instance=1"}, "Option \"--fallback-instance\" needs a --fallback before it"},
      {{"--fallback=" + dejavu, "--fallback-face=x"}, "Option \"--fallback-face\" needs a face number from 0 to 65535, not \"x\""},
      {{"--fallback="}, "Option \"--fallback\" needs a value"},
  };
  // A fallback where an output would be written: the output would replace it.
  fs::create_directory(dir / "kept");
  const std::string sheet = dir / "kept/00020-0007F_6x8_BasicLatin_converted.tga";
  fs::copy_file(dejavu, sheet);
  const RunResult named = RunGlyphbake({"--fallback=" + sheet, testing_support::kFFont, dir / "kept"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "Cannot write \"" + sheet + "\": it is the file of a fallback font\n");
  EXPECT_EQ(ReadBytes(sheet), ReadBytes(dejavu));
  const RunResult metrics = RunGlyphbake({"--fallback=" + dejavu, "--metrics=" + dejavu, testing_support::kFFont,
                                          dir / "out"});
  EXPECT_EQ(metrics.err, "Cannot write \"" + dejavu + "\": it is the file of a fallback font\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--metrics=" + dir / "out/m.json", testing_support::kFFont, dir / "out"});
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
}  // namespace glyphbake
