// Colour glyphs: --color writes RGBA PNG sheets (read by stb_image and by
// Debian's Pillow) with colour emoji scaled to the asked height, grey glyphs
// white over the grey run's coverage, straight alpha or premultiplied, the
// same at every thread count; the area scaling and the scaled strike's cell;
// and the combinations refused.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cell_metrics.h"
#include "color_cells.h"
#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::DirectoryContents;
using testing_support::ParseSheetName;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const std::string kEmojiBlocks = "--blocks=unicode:Emoticons,MiscellaneousSymbols,BasicLatin";

struct Rgba {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // 4 bytes each
  // Rows from the top, four bytes a pixel. The cast comes before the product so that it is
  // computed as size_t and not int; x and y are not checked.
  const uint8_t* At(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// stb_image is asked for four channels and converts a file of another kind to RGBA without a word,
// so the tests check ColorType for what the file itself holds.
Rgba DecodeRgba(const std::vector<uint8_t>& file) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, 4);
  if (data == nullptr) throw std::runtime_error(std::string("stb_image: ") + stbi_failure_reason());
  Rgba decoded{width, height, std::vector<uint8_t>(data, data + static_cast<size_t>(width) * height * 4)};
  stbi_image_free(data);
  return decoded;
}

// A run must succeed and leave standard error empty, so a mere warning fails it too. A failed
// ASSERT returns from this helper alone: the calling test goes on with what the run left behind.
void Bake(const std::vector<std::string>& args, const RunOptions& options = {}) {
  const RunResult r = RunGlyphbake(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
}

// The colour type in a PNG file's IHDR.
int ColorType(const std::vector<uint8_t>& file) { return file.at(25); }

TEST(Color, EmojiAreRgbaInCellsOfTheAskedHeight) {
  if (!fs::exists(kEmoji)) GTEST_SKIP() << kEmoji << " is not installed (fonts-noto-color-emoji)";
  TempDir dir;
  Bake({"--color", kEmojiBlocks, kEmoji, dir / "s", "32"});
  const auto sheets = DirectoryContents(dir / "s");
  ASSERT_EQ(sheets.size(), 3u);
  for (const auto& [name, bytes] : sheets) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.ends_with(".png"));
    // 6 is truecolour with alpha. It sits at offset 25: 8 bytes of signature, 8 of chunk length
    // and type, 4 each of width and height, and 1 of bit depth come before it.
    EXPECT_EQ(ColorType(bytes), 6);
    const auto parsed = ParseSheetName(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->cellHeight, 32);
    EXPECT_EQ(parsed->cellWidth, 34);  // the strike's 136 x 128, scaled by 32 / 128
    const Rgba sheet = DecodeRgba(bytes);
    EXPECT_EQ(sheet.height % 32, 0);
    if (parsed->block != "Emoticons") continue;
    // Coloured, not grey: some opaque pixels have three different channels.
    size_t coloured = 0;
    for (int y = 0; y < sheet.height; ++y)
      for (int x = 0; x < sheet.width; ++x) {
        const uint8_t* p = sheet.At(x, y);
        // Counts a pixel when its channels differ pairwise, which grey cannot do. Opaque ones are
        // taken because there straight and premultiplied colour are the same.
        coloured += p[3] == 255 && p[0] != p[1] && p[1] != p[2] && p[0] != p[2];
      }
    EXPECT_GT(coloured, 1000u);
    // U+1F600 fills its cell: its 136 x 128 bitmap is scaled to 34 x 32.
    EXPECT_GT(sheet.At(17, 16)[3], 0);
  }
  // Pillow reads them as RGBA too.
  const auto [status, out] = testing_support::RunCommand(
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
      "print(im.mode, im.size[1] % 32)' '" + dir / "s/1F600-1F64F_34x32_Emoticons_converted.png' 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "RGBA 0\n");
}

TEST(Color, StraightAlphaIsThePremultipliedColourDividedByAlpha) {
  if (!fs::exists(kEmoji)) GTEST_SKIP() << kEmoji << " is not installed (fonts-noto-color-emoji)";
  TempDir dir;
  Bake({"--color", kEmojiBlocks, kEmoji, dir / "straight", "20"});
  Bake({"--color", "--premultiplied", kEmojiBlocks, kEmoji, dir / "multiplied", "20"});
  const auto straight = DirectoryContents(dir / "straight"), multiplied = DirectoryContents(dir / "multiplied");
  ASSERT_EQ(straight.size(), multiplied.size());
  size_t partial = 0;
  for (const auto& [name, bytes] : straight) {
    SCOPED_TRACE(name);
    const Rgba s = DecodeRgba(bytes), p = DecodeRgba(multiplied.at(name));
    ASSERT_EQ(s.pixels.size(), p.pixels.size());
    for (size_t i = 0; i < s.pixels.size(); i += 4) {
      const unsigned a = s.pixels[i + 3];
      ASSERT_EQ(a, p.pixels[i + 3]) << "pixel " << i / 4;
      for (size_t c = 0; c < 3; ++c) {
        if (a == 0) {
          // Nothing there: white in straight alpha, as grey glyphs are; 0 premultiplied.
          ASSERT_EQ(s.pixels[i + c], 255) << "pixel " << i / 4;
          ASSERT_EQ(p.pixels[i + c], 0) << "pixel " << i / 4;
          continue;
        }
        // Multiplies the straight value back, with 127 added to round to the nearest: 200 at alpha
        // 128 gives (25600 + 127) / 255 = 100.
        const int back = static_cast<int>((s.pixels[i + c] * a + 127) / 255);
        // The straight value is held in 8 bits and so is already rounded, and this product is
        // rounded again, so the way back may miss by one level.
        ASSERT_LE(std::abs(back - p.pixels[i + c]), 1) << "pixel " << i / 4 << " channel " << c;
      }
      // At alpha 255 the two forms are equal and at 0 the colours are fixed, so it is the pixels
      // between, with red unlike green, that put the division to the test.
      partial += a > 0 && a < 255 && s.pixels[i] != s.pixels[i + 1];
    }
  }
  EXPECT_GT(partial, 100u) << "coloured pixels of partial alpha, where the two differ";
}

// A grey font, and a 1-bit strike behind a smaller font, made smaller to a
// quarter: its levels of grey as alpha are those of the grey run.
TEST(Color, GreyGlyphsAreWhiteOverTheGreyRunsCoverage) {
  const std::string terminus = "/usr/share/fonts/X11/misc/ter-u32n_unicode.pcf.gz";
  struct Case {
    std::string font;
    std::vector<std::string> options;
    std::string height;
  };
  const std::vector<Case> cases{
      {testing_support::kDejaVuSans, {}, "24"},
      {testing_support::kFFont, {"--fallback=" + terminus, "--blocks=BasicLatin,Cyrillic"}, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    // Without the strike the second case is passed over while the first still runs; GTEST_SKIP
    // would end the whole test.
    if (c.font == testing_support::kFFont && !fs::exists(terminus)) continue;
    TempDir dir;
    // Runs the program into a directory of its own and returns its files by name. The lambda gives
    // back a value, so it cannot hold a gtest ASSERT itself; Bake, which returns void, does the
    // checking.
    const auto bake = [&](const std::string& name, std::vector<std::string> args) {
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {c.font, dir / name, c.height});
      Bake(args);
      return DirectoryContents(dir / name);
    };
    const auto grey = bake("grey", {"--format=png"}), color = bake("color", {"--color"}),
               multiplied = bake("multiplied", {"--color", "--premultiplied"});
    ASSERT_EQ(grey.size(), color.size());
    size_t between = 0;
    for (const auto& [name, bytes] : grey) {
      SCOPED_TRACE(name);
      ASSERT_EQ(ColorType(color.at(name)), 6);
      const testing_support::Decoded coverage = testing_support::DecodeWithStb(bytes);
      const Rgba s = DecodeRgba(color.at(name)), p = DecodeRgba(multiplied.at(name));
      ASSERT_EQ(s.width, coverage.width);
      ASSERT_EQ(s.height, coverage.height);
      // Glyphs and placeholders alike.
      for (size_t i = 0; i < coverage.pixels.size(); ++i) {
        const uint8_t v = coverage.pixels[i];
        between += v != 0 && v != 255;
        // A coverage of 128 must read 255, 255, 255, 128 in straight alpha and 128 four times
        // premultiplied, since 255 * v / 255 is v. Where v is 0 the colour stays white in the
        // first and is 0 in the second.
        ASSERT_EQ(std::vector<uint8_t>(s.pixels.begin() + 4 * i, s.pixels.begin() + 4 * i + 4),
                  (std::vector<uint8_t>{255, 255, 255, v}))
            << "pixel " << i;
        ASSERT_EQ(std::vector<uint8_t>(p.pixels.begin() + 4 * i, p.pixels.begin() + 4 * i + 4),
                  (std::vector<uint8_t>{v, v, v, v}))
            << "pixel " << i;
      }
    }
    // Sheets of just 0 and 255 would not show that partial coverage is carried over.
    EXPECT_GT(between, 1000u) << "levels between 0 and 255";
  }
}

// Emoji at 600 px are made by the threads together, at 32 each by one thread.
TEST(Color, SameAtEveryThreadCount) {
  if (!fs::exists(kEmoji)) GTEST_SKIP() << kEmoji << " is not installed (fonts-noto-color-emoji)";
  for (const auto& [height, blocks] : {std::pair{"32", kEmojiBlocks}, std::pair{"600", std::string("--blocks=unicode:Emoticons")}}) {
    SCOPED_TRACE(height);
    TempDir dir;
    RunOptions one, six;
    one.env["GLYPHBAKE_THREADS"] = "1";
    six.env["GLYPHBAKE_THREADS"] = "6";
    Bake({"--color", blocks, kEmoji, dir / "one", height}, one);
    Bake({"--color", blocks, kEmoji, dir / "six", height}, six);
    // Two empty directories would compare equal, so one must hold something.
    EXPECT_FALSE(DirectoryContents(dir / "one").empty());
    EXPECT_TRUE(DirectoryContents(dir / "one") == DirectoryContents(dir / "six"));
  }
}

TEST(Color, MetricsSayThePixelsAndTheScaledStrike) {
  if (!fs::exists(kEmoji)) GTEST_SKIP() << kEmoji << " is not installed (fonts-noto-color-emoji)";
  TempDir dir;
  Bake({"--color", "--premultiplied", "--metrics=" + dir / "m.json", kEmojiBlocks, kEmoji, dir / "s", "32"});
  std::ifstream in(dir / "m.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  // nlohmann::json reads a braced list of pairs that begin with strings as an object. The
  // parentheses keep the commas from splitting the macro's arguments.
  EXPECT_EQ(doc["run"]["pixels"], (nlohmann::json{{"kind", "rgba"}, {"alpha", "premultiplied"}}));
  EXPECT_EQ(doc["font"]["strike"]["height"], 128);
  EXPECT_EQ(doc["font"]["strike"]["scaledTo"], 32);
  EXPECT_EQ(doc["run"]["cellHeight"], 32);
  // The metrics scaled as the pixels are: the line height of the strike's 128 is 32.
  EXPECT_EQ(doc["metrics"]["lineHeight"]["pixels"], 32);
  for (const auto& sheet : doc["sheets"]) {
    if (sheet["block"] == "Emoticons") {
      EXPECT_EQ(sheet["cells"]["advancePixels"][0], 34);
    }
  }
  const auto [status, out] = testing_support::RunCommand(
      "/usr/bin/python3 -c 'import json, sys, jsonschema; "
      "jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(json.load(open(sys.argv[2]))); "
      "print(\"valid\")' " SOURCE_DIR "/docs/metrics.schema.json '" + dir / "m.json' 2>&1");
  EXPECT_EQ(out, "valid\n");
  EXPECT_EQ(status, 0);
}

TEST(Color, ScaledStrikeCell) {
  // Width and origin go in as 64ths of a pixel: a cell 136 wide and 128 high with an origin of
  // 101.
  CellMetrics strike = StrikeCellMetrics(128, 136 * 64, 101 * 64);
  const CellMetrics m = ScaledStrikeCellMetrics(strike, 32);
  EXPECT_EQ(m.cellWidth, 34);
  EXPECT_EQ(m.cellHeight, 32);
  EXPECT_EQ(m.originY, 1616);  // 101 x 64 / 4
  // 1616 / 64 is 25.25, and the pen stands on whole pixel 25.
  EXPECT_EQ(m.penY, 25);
  // Rounded, never 0 wide.
  EXPECT_EQ(ScaledStrikeCellMetrics(strike, 7).cellWidth, 7);
  // A strike 1 pixel wide at 1 / 128 of its size would round to 0, which is raised to 1.
  EXPECT_EQ(ScaledStrikeCellMetrics(StrikeCellMetrics(128, 64, 0), 1).cellWidth, 1);
  // With the first member true the value is scaled by 32 / 128, so -1728 becomes -432; with it
  // false it comes back unchanged.
  EXPECT_EQ(ScaleToHeight(-432 * 4, {true, strike, 32}), -432);
  EXPECT_EQ(ScaleToHeight(-432 * 4, {false, strike, 32}), -432 * 4);
}

TEST(Color, AreaScaling) {
  // The image lies with its corner at left, top on the unscaled grid, num / den is the scale, and
  // x0, y0 to x1, y1 is the part of the scaled grid asked for, with x1 and y1 themselves left out.
  struct Case {
    const char* what;
    std::vector<uint8_t> image;  // of one channel, copied to all four
    int32_t width, height;
    int64_t left, top;
    int32_t num, den;
    int64_t x0, y0, x1, y1;
    std::vector<uint8_t> expected;
  };
  // In the third case an output pixel spans 1.5 source pixels: (0 * 1 + 90 * 0.5) / 1.5 = 30 and
  // (90 * 0.5 + 180 * 1) / 1.5 = 150. In the fourth it spans 2 x 2 with one filled: 255 / 4 =
  // 63.75, rounded to 64. In the fifth the source columns run from -2 to 1, so -1 and 0 hold 100
  // and 200.
  const std::vector<Case> cases{
      {"halved: the mean of each square", {0, 100, 200, 255}, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1, {139}},
      {"doubled: each pixel four times", {10, 20}, 2, 1, 0, 0, 2, 1, 0, 0, 4, 2, {10, 10, 20, 20, 10, 10, 20, 20}},
      {"three to two: thirds of a pixel weighed", {0, 90, 180, 0, 90, 180, 0, 90, 180}, 3, 3, 0, 0, 2, 3, 0, 0, 2, 2,
       {30, 150, 30, 150}},
      {"placed off the grid: the rest of the square is empty", {255}, 1, 1, 1, 0, 1, 2, 0, 0, 1, 1, {64}},
      {"a part of the scaled grid", {0, 100, 200, 255}, 4, 1, -2, 0, 1, 1, -1, 0, 1, 1, {100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rgba;
    for (const uint8_t v : c.image) rgba.insert(rgba.end(), {v, v, v, v});
    // Filled with 7, a value no case expects, so that a byte left unwritten fails.
    std::vector<uint8_t> out(static_cast<size_t>((c.x1 - c.x0) * (c.y1 - c.y0)) * 4, 7);
    ScaleByArea(rgba.data(), c.width, c.height, c.left, c.top, c.num, c.den, c.x0, c.y0, c.x1, c.y1, out.data());
    std::vector<uint8_t> expected;
    for (const uint8_t v : c.expected) expected.insert(expected.end(), {v, v, v, v});
    EXPECT_EQ(out, expected);
  }
}

TEST(Color, BadCombinationsAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--premultiplied"}, "Option \"--premultiplied\" needs --color\n"},
      {{"--color", "--alpha"}, "Options \"--color\" and \"--alpha\" do not go together: RGBA sheets have alpha\n"},
      {{"--color", "--format=tga"}, "Option \"--color\" needs --format=png, not \"tga\"\n"},
      {{"--color", "--format=tga-rows", "--fnt=f.fnt"}, "Option \"--color\" needs --format=png, not \"tga-rows\"\n"},
      {{"--color=yes"}, "Option \"--color\" takes no value\n"},
      {{"--color", "--render=mono"},
       "Options \"--color\" and \"--render=mono\" do not go together: colour glyphs are drawn in grey levels\n"},
      {{"--color", "--render=sdf"},
       "Options \"--color\" and \"--render=sdf\" do not go together: colour glyphs are drawn in grey levels\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    TempDir dir;
    std::vector<std::string> args = c.options;
    // The font and the height are good ones, so the options are what is refused.
    args.insert(args.end(), {testing_support::kDejaVuSans, dir / "s", "16"});
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(fs::exists(dir / "s"));
  }
}

}  // namespace
}  // namespace glyphbake
