// --hinting, --render and --sdf-spread: the cells hold what FreeType renders
// in each mode, the sheets are the same on every number of threads, the
// metadata says the mode, and bad values create nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DecodeWithStb;
using testing_support::DirectoryContents;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using Json = nlohmann::json;

// A missing or malformed file makes the parse throw, which ends the calling test as a failure
// instead of handing it an empty document.
Json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// The sheet of BasicLatin that a run wrote, decoded.
testing_support::Decoded BasicLatin(const fs::path& dir) {
  // The prefix is the block's code point range; the rest of the name is left open, so that the
  // same search serves every font, size and mode.
  for (const auto& [name, bytes] : DirectoryContents(dir))
    if (name.starts_with("00020-0007F_")) return DecodeWithStb(bytes);
  ADD_FAILURE() << "no BasicLatin sheet in " << dir;
  return {};
}

// How FreeType is asked for a glyph: the load flags, then FT_Render_Glyph in
// `render` unless the flags render it, with the SDF renderer's spread.
struct FreeTypeCall {
  // With FT_LOAD_RENDER among these flags, FT_Load_Glyph itself renders, in the mode that the
  // flags' FT_LOAD_TARGET_ value names.
  FT_Int32 loadFlags;
  bool thenRender;
  // Read only when `thenRender` is set; otherwise the load flags alone decide the mode.
  FT_Render_Mode render;
  FT_Int spread;
};

// Cell k of a BasicLatin sheet as FreeType renders its glyph with these calls
// at the run's size and sub-pixel offset, placed at the run's pen and clipped
// to the cell, each MONO bit 0 or 255.
std::vector<uint8_t> FreeTypeCell(const std::string& font, const Json& doc, char32_t c, const FreeTypeCall& call) {
  // Size, pen and offset come from the metadata of the run under test, so the comparison is of the
  // pixels at that place; the metadata's own numbers are checked in MetadataSaysTheMode.
  const Json& run = doc["run"];
  const int w = run["cellWidth"], h = run["cellHeight"], penX = run["penX"], penY = run["penY"];
  FT_Library library;
  // EXPECT and not ASSERT, here and below: a fatal assertion returns without a value, which a
  // function that returns a vector cannot do.
  EXPECT_EQ(FT_Init_FreeType(&library), 0);
  // FreeType has two distance field renderers, "sdf" for outlines and "bsdf" for bitmaps, and
  // which one works depends on the glyph, so both get the spread. The property belongs to the
  // library, which is made anew for each call, so no spread carries over to the next case.
  for (const char* renderer : {"sdf", "bsdf"}) EXPECT_EQ(FT_Property_Set(library, renderer, "spread", &call.spread), 0);
  FT_Face face;
  EXPECT_EQ(FT_New_Face(library, font.c_str(), 0, &face), 0);
  // A null strike means a scalable font, set to a pixel size, where width 0 stands for "same as
  // the height". Otherwise the bitmap strike is chosen by its index.
  if (doc["font"]["strike"].is_null())
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, doc["font"]["pixelSize"].get<FT_UInt>()), 0);
  else
    EXPECT_EQ(FT_Select_Size(face, doc["font"]["strike"]["index"].get<FT_Int>()), 0);
  // The offset is in 1/64 pixel. It must be set before the glyph is loaded, because FreeType
  // applies it during the load, and with FT_LOAD_RENDER the load already makes the bitmap.
  FT_Vector delta{run["subpixelDelta"]["x"].get<FT_Pos>(), run["subpixelDelta"]["y"].get<FT_Pos>()};
  FT_Set_Transform(face, nullptr, &delta);
  EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, c), call.loadFlags), 0);
  // A separate step is needed where hinting and rendering want different targets, as light hinting
  // with mono pixels does, and for distance fields, which are asked for by render mode.
  if (call.thenRender) {
    EXPECT_EQ(FT_Render_Glyph(face->glyph, call.render), 0);
  }
  const FT_Bitmap& b = face->glyph->bitmap;
  // Pixels that the bitmap does not reach stay 0, the background.
  std::vector<uint8_t> cell(static_cast<size_t>(w * h), 0);
  // `bitmap_top` counts upward from the baseline while rows count downward, hence the subtraction:
  // with penY 25 and bitmap_top 20, the bitmap begins at row 5 of the cell.
  const int left = penX + face->glyph->bitmap_left, top = penY - face->glyph->bitmap_top;
  for (int r = 0; r < static_cast<int>(b.rows); ++r)
    for (int x = 0; x < static_cast<int>(b.width); ++x) {
      // The bitmap may reach over the cell's edges; without this test its pixels would land in a
      // neighbouring row or outside the vector.
      if (left + x < 0 || left + x >= w || top + r < 0 || top + r >= h) continue;
      // The step from row to row is `pitch`, in bytes, not the width: rows can be padded, and a
      // MONO row holds eight pixels to the byte.
      const uint8_t* row = b.buffer + r * b.pitch;
      // MONO bits run from the most significant down: pixel 10 is in byte 1, shifted right by 7 -
      // 2 = 5. The bit times 255 gives the sheet's full value.
      const uint8_t v = b.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x / 8] >> (7 - x % 8)) & 1) * 255 : row[x];
      cell[static_cast<size_t>((top + r) * w + left + x)] = v;
    }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return cell;
}

// Cuts one cell out of a sheet, row by row, in the order that FreeTypeCell fills its own, so that
// the two vectors compare directly.
std::vector<uint8_t> SheetCell(const testing_support::Decoded& sheet, const Json& doc, char32_t c) {
  const int w = doc["run"]["cellWidth"], h = doc["run"]["cellHeight"];
  // Cells lie 16 to a row, beginning with U+0020. 'A' (0x41) is cell 33, so row 2, column 1; with
  // cells of 20 by 40 its first pixel is at x 20, y 80.
  const int k = static_cast<int>(c) - 0x20;
  std::vector<uint8_t> cell;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      cell.push_back(sheet.pixels[static_cast<size_t>((k / 16 * h + y) * sheet.width + k % 16 * w + x)]);
  return cell;
}

// A set of command line options and the FreeType calls whose bitmap they must reproduce.
struct ModeCase {
  std::vector<std::string> options;
  FreeTypeCall call;
};

TEST(RenderModes, CellsHoldFreeTypesBitmapOfTheMode) {
  const std::string font = testing_support::kDejaVuSans;
  // A target in the flags selects both the hinting and the mode of FT_LOAD_RENDER. So mono without
  // hinting still names FT_LOAD_TARGET_MONO, to get one-bit pixels, while mono with light hinting
  // loads for LIGHT and renders to MONO afterwards. Spread 8 stands in the cases that do not pass
  // --sdf-spread, and matters only to the distance field among them.
  const ModeCase cases[] = {
      {{"--hinting=normal"}, {FT_LOAD_RENDER, false, FT_RENDER_MODE_NORMAL, 8}},
      {{"--hinting=light"}, {FT_LOAD_TARGET_LIGHT | FT_LOAD_RENDER, false, FT_RENDER_MODE_NORMAL, 8}},
      {{"--hinting=none"}, {FT_LOAD_NO_HINTING | FT_LOAD_RENDER, false, FT_RENDER_MODE_NORMAL, 8}},
      {{"--render=mono"}, {FT_LOAD_TARGET_MONO | FT_LOAD_RENDER, false, FT_RENDER_MODE_MONO, 8}},
      {{"--render=mono", "--hinting=light"}, {FT_LOAD_TARGET_LIGHT, true, FT_RENDER_MODE_MONO, 8}},
      {{"--render=mono", "--hinting=none"},
       {FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO | FT_LOAD_RENDER, false, FT_RENDER_MODE_MONO, 8}},
      {{"--render=sdf"}, {FT_LOAD_DEFAULT, true, FT_RENDER_MODE_SDF, 8}},
      {{"--render=sdf", "--sdf-spread=3", "--hinting=none"}, {FT_LOAD_NO_HINTING, true, FT_RENDER_MODE_SDF, 3}},
      {{"--render=sdf", "--sdf-spread=32", "--hinting=light"}, {FT_LOAD_TARGET_LIGHT, true, FT_RENDER_MODE_SDF, 32}},
  };
  TempDir dir;
  for (const ModeCase& c : cases) {
    std::string name;
    for (const std::string& option : c.options) name += option + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.options;
    for (const char* arg : {"--format=png", "--blocks=BasicLatin"}) args.push_back(arg);
    // `/` binds tighter than `+`: the path is joined first, then put behind the option's name.
    args.push_back("--metrics=" + dir / "m.json");
    for (const std::string& arg : {font, dir / "out", std::string("32")}) args.push_back(arg);
    const RunResult r = RunGlyphbake(args);
    // Fatal, since the files read next exist only after a successful run.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = ReadJson(dir / "m.json");
    const testing_support::Decoded sheet = BasicLatin(dir / "out");
    for (const char32_t glyph : {U'A', U'g', U'&', U'.'}) {
      // The cast makes the trace show the letter; a char32_t would not print as one.
      SCOPED_TRACE(static_cast<char>(glyph));
      EXPECT_EQ(SheetCell(sheet, doc, glyph), FreeTypeCell(font, doc, glyph, c.call));
    }
    // Removed so that the sheet the next case finds can only be from its own run.
    fs::remove_all(dir / "out");
  }
}

// A strike's glyphs become distance fields of their bitmaps (FreeType's bsdf).
TEST(RenderModes, StrikesBecomeFieldsOfTheirBitmaps) {
  TempDir dir;
  const std::string font = testing_support::kFixtureDir + "/f_font.pcf.gz";
  for (const int spread : {2, 5}) {
    SCOPED_TRACE(spread);
    // No --blocks here: the font's own characters decide which sheets are written, and the
    // BasicLatin one is picked out below.
    const RunResult r = RunGlyphbake({"--render=sdf", "--sdf-spread=" + std::to_string(spread), "--format=png",
                                      "--metrics=" + dir / "m.json", font, dir / "out", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = ReadJson(dir / "m.json");
    // The field needs room for the spread above and below the strike's 8 rows: 12 rows for spread
    // 2, 18 for spread 5.
    EXPECT_EQ(doc["run"]["cellHeight"].get<int>(), 8 + 2 * spread);
    // FT_LOAD_DEFAULT loads the strike's bitmap, so rendering it in SDF mode goes to the "bsdf"
    // renderer, with the spread set there.
    EXPECT_EQ(SheetCell(BasicLatin(dir / "out"), doc, U'F'),
              FreeTypeCell(font, doc, U'F', {FT_LOAD_DEFAULT, true, FT_RENDER_MODE_SDF, spread}));
    fs::remove_all(dir / "out");
  }
}

// Each hinting changes the outlines, and so the sheets, of a hinted font.
TEST(RenderModes, EveryHintingGivesOtherSheets) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> sheets;
  for (const char* hinting : {"normal", "light", "none"}) {
    const RunResult r = RunGlyphbake({std::string("--hinting=") + hinting, "--format=png", "--blocks=BasicLatin",
                                      testing_support::kDejaVuSans, dir / hinting, "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    sheets.push_back(BasicLatin(dir / hinting).pixels);
  }
  // All three pairs are compared, since two sheets that both differ from the third may still be
  // equal to each other. One boolean keeps a failure from printing whole sheets.
  EXPECT_TRUE(sheets[0] != sheets[1] && sheets[1] != sheets[2] && sheets[0] != sheets[2]);
}

// Under mono every pixel is 0 or 255, the placeholder's and a grey strike's too.
TEST(RenderModes, MonoSheetsHoldOnlyZeroAndFull) {
  const std::pair<std::string, std::string> cases[] = {
      {testing_support::kDejaVuSans, "24"},
      {testing_support::kFFont, "8"},
      {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", "32"},
  };
  TempDir dir;
  for (const auto& [font, height] : cases) {
    // Leaves out only the font that is not installed; the other cases still run.
    if (!fs::exists(font)) continue;
    SCOPED_TRACE(font);
    for (const char* hinting : {"--hinting=normal", "--hinting=light", "--hinting=none"}) {
      SCOPED_TRACE(hinting);
      const RunResult r = RunGlyphbake({"--render=mono", hinting, "--format=png", font, dir / "out", height});
      ASSERT_EQ(r.status, 0) << r.err;
      // Counts the full pixels over all sheets of the run, because blank sheets would pass the
      // check of each pixel.
      size_t full = 0;
      for (const auto& [name, bytes] : DirectoryContents(dir / "out")) {
        SCOPED_TRACE(name);
        for (const uint8_t pixel : DecodeWithStb(bytes).pixels) {
          // Fatal, so that a wrong sheet gives one failure and not one for each pixel. The braces
          // make the value print as a number, not as a character.
          ASSERT_TRUE(pixel == 0 || pixel == 255) << int{pixel};
          full += pixel == 255;
        }
      }
      EXPECT_GT(full, 0u);
      fs::remove_all(dir / "out");
    }
  }
}

// The files and messages of every mode are the same on any number of threads:
// bands made by one thread each, or distance fields shared out cell by cell.
TEST(RenderModes, OutputIsTheSameForEveryThreadCount) {
  struct Case {
    std::vector<std::string> options;
    std::string font, height;
    // The thread counts whose output is compared with that of a run on one thread.
    std::vector<const char*> threads;
  };
  const std::string dejavu = testing_support::kDejaVuSans, pcf = testing_support::kFixtureDir + "/f_font.pcf.gz";
  const Case cases[] = {
      {{"--render=sdf", "--blocks=BasicLatin,Latin1Supplement,GreekAndCoptic"}, dejavu, "112", {"3", "8"}},
      {{"--render=sdf", "--sdf-spread=5", "--hinting=none", "--blocks=CyrillicSupplement,Arrows"}, dejavu, "48", {"4"}},
      {{"--render=mono", "--hinting=light"}, dejavu, "24", {"2", "7"}},
      {{"--hinting=none"}, dejavu, "40", {"2", "7"}},
      {{"--render=sdf", "--sdf-spread=2"}, pcf, "8", {"3"}},
      // Fields of large cells, a band of which holds 21 million pixels.
      {{"--render=sdf", "--blocks=U+41-5A"}, dejavu, "640", {"7"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& option : c.options) name += option + " ";
    SCOPED_TRACE(name + c.font + " at " + c.height);
    // Every run writes its metadata to the same m.json, whatever its target, so the one-thread
    // document has to be read before the next run replaces it.
    auto run = [&](const char* threads, const std::string& target) {
      std::vector<std::string> args = c.options;
      for (const std::string& arg : {"--metrics=" + dir / "m.json", c.font, target, c.height}) args.push_back(arg);
      return RunGlyphbake(args, RunOptions{{{"GLYPHBAKE_THREADS", threads}}});
    };
    const RunResult one = run("1", dir / "t1");
    ASSERT_EQ(one.status, 0) << one.err;
    const auto expected = DirectoryContents(dir / "t1");
    const auto document = ReadBytes(dir / "m.json");
    // Two empty directories would compare equal and prove nothing.
    EXPECT_FALSE(expected.empty());
    for (const char* threads : c.threads) {
      SCOPED_TRACE(threads);
      const RunResult r = run(threads, dir / "tn");
      EXPECT_EQ(r.status, one.status);
      // The targets, t1 and tn, have different names, so equal messages and metadata also show
      // that neither depends on the target's name.
      EXPECT_EQ(r.err, one.err);
      EXPECT_TRUE(DirectoryContents(dir / "tn") == expected) << "the sheets differ";
      EXPECT_EQ(ReadBytes(dir / "m.json"), document);
      fs::remove_all(dir / "tn");
    }
    fs::remove_all(dir / "t1");
  }
}

// A refused command line exits with status 1 and writes exactly one line to standard error,
// nothing to standard output, and no target directory.
TEST(RenderModes, BadValuesAreOneLineAndCreateNothing) {
  TempDir dir;
  const std::string font = testing_support::kFFont, target = dir / "out";
  // The values lie just beyond what is accepted: 1 and 33 next to the range's ends, "SDF" for the
  // case of letters, "+8" for a sign before a number in range. --sdf-spread=8 is refused without
  // --render=sdf although 8 is the default. Values are given both after "=" and as an argument of
  // their own.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--hinting=full", font, target}, "Option \"--hinting\" needs normal, light or none, not \"full\""},
      {{"--hinting=", font, target}, "Option \"--hinting\" needs normal, light or none, not \"\""},
      {{"--render=gray", font, target}, "Option \"--render\" needs grey, mono or sdf, not \"gray\""},
      {{"--render", "SDF", font, target}, "Option \"--render\" needs grey, mono or sdf, not \"SDF\""},
      {{"--render=sdf", "--sdf-spread=1", font, target},
       "Option \"--sdf-spread\" needs a number of pixels from 2 to 32, not \"1\""},
      {{"--render=sdf", "--sdf-spread=33", font, target},
       "Option \"--sdf-spread\" needs a number of pixels from 2 to 32, not \"33\""},
      {{"--render=sdf", "--sdf-spread=+8", font, target},
       "Option \"--sdf-spread\" needs a number of pixels from 2 to 32, not \"+8\""},
      {{"--sdf-spread=8", font, target}, "Option \"--sdf-spread\" needs --render=sdf"},
      {{"--render=mono", "--sdf-spread=8", font, target}, "Option \"--sdf-spread\" needs --render=sdf"},
      {{font, target, "--render"}, "Option \"--render\" needs a value"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
    // The cases share one target and never remove it, so a case that creates it makes those after
    // it fail here too.
    EXPECT_FALSE(fs::exists(target));
  }
}

// The metadata files of a run with its options, by name: "m.json" and "d.fnt".
std::map<std::string, std::string> Metadata(const TempDir& dir, const std::vector<std::string>& options,
                                            const std::string& font, const std::string& height) {
  std::vector<std::string> args = options;
  // The strings are spelled out as std::string because all elements of the braced list must have
  // one type.
  for (const std::string& arg : {"--metrics=" + dir / "m.json", "--fnt=" + dir / "d.fnt", std::string("--blocks=BasicLatin"), font,
                                 dir / "s", height})
    args.push_back(arg);
  const RunResult r = RunGlyphbake(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> files;
  for (const char* name : {"m.json", "d.fnt"}) {
    const std::vector<uint8_t> bytes = ReadBytes(dir / name);
    files[name].assign(bytes.begin(), bytes.end());
  }
  // Only the sheets are removed. The next call writes m.json and d.fnt again in the same
  // directory, so callers compare the returned contents, not the files.
  fs::remove_all(dir / "s");
  return files;
}

// FreeType's default is --hinting=normal --render=grey: those options change
// nothing, not even the metadata.
TEST(RenderModes, NormalGreyIsTheDefault) {
  TempDir dir;
  const auto plain = Metadata(dir, {}, testing_support::kDejaVuSans, "32");
  // The default run leaves the "render" key out altogether, so spelling out the defaults must not
  // add it either.
  EXPECT_EQ(plain.at("m.json").find("\"render\""), std::string::npos);
  EXPECT_EQ(Metadata(dir, {"--hinting=normal", "--render=grey"}, testing_support::kDejaVuSans, "32"), plain);
}

// The document and the descriptor say the mode; a distance field's cells are
// larger by the spread on every side, the pen moved by as much.
TEST(RenderModes, MetadataSaysTheMode) {
  // What one set of options must change against a run without options: `render` is the whole
  // expected object, so a key too many fails as well, and `margin` is the pixels added on each
  // side of a cell.
  struct Case {
    std::vector<std::string> options;
    Json render;
    int margin;
    const char* smooth;          // the descriptor's smooth and aa
    const char* distanceField;   // its line, if any
  };
  // The distance range spans both sides of the outline, twice the spread: 16 for spread 8, 6 for
  // spread 3.
  const Case cases[] = {
      {{"--hinting=light"}, {{"hinting", "light"}, {"mode", "grey"}, {"sdfSpread", nullptr}, {"margin", 0}}, 0,
       "smooth=1 aa=1", nullptr},
      {{"--render=mono", "--hinting=none"},
       {{"hinting", "none"}, {"mode", "mono"}, {"sdfSpread", nullptr}, {"margin", 0}}, 0, "smooth=0 aa=0", nullptr},
      {{"--render=sdf"}, {{"hinting", "normal"}, {"mode", "sdf"}, {"sdfSpread", 8}, {"margin", 8}}, 8, "smooth=1 aa=1",
       "distanceField fieldType=\"sdf\" distanceRange=16\n"},
      {{"--render=sdf", "--sdf-spread=3"}, {{"hinting", "normal"}, {"mode", "sdf"}, {"sdfSpread", 3}, {"margin", 3}},
       3, "smooth=1 aa=1", "distanceField fieldType=\"sdf\" distanceRange=6\n"},
  };
  TempDir dir;
  const Json plain = Json::parse(Metadata(dir, {}, testing_support::kDejaVuSans, "32").at("m.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render.dump());
    const auto files = Metadata(dir, c.options, testing_support::kDejaVuSans, "32");
    const Json doc = Json::parse(files.at("m.json"));
    EXPECT_EQ(doc["run"]["render"], c.render);
    // Both sides grow, so a margin of 3 makes a cell 6 pixels wider and 6 higher, while the pen
    // below moves by 3 only.
    for (const char* size : {"cellWidth", "cellHeight"})
      EXPECT_EQ(doc["run"][size].get<int>(), plain["run"][size].get<int>() + 2 * c.margin) << size;
    for (const char* pen : {"penX", "penY"})
      EXPECT_EQ(doc["run"][pen].get<int>(), plain["run"][pen].get<int>() + c.margin) << pen;
    // The origin is in 1/64 pixel: a margin of 3 moves it by 192. The sub-pixel offset stays as it
    // was, since the margin is whole pixels.
    for (const char* origin : {"originX", "originY"})
      EXPECT_EQ(doc["run"][origin].get<int>(), plain["run"][origin].get<int>() + 64 * c.margin) << origin;
    EXPECT_EQ(doc["run"]["subpixelDelta"], plain["run"]["subpixelDelta"]);
    const std::string& fnt = files.at("d.fnt");
    EXPECT_NE(fnt.find(c.smooth), std::string::npos) << fnt.substr(0, 300);
    // The expected text includes the line break before and the start of the page line after, so
    // the line must stand whole and directly before the first page.
    if (c.distanceField != nullptr)
      EXPECT_NE(fnt.find(std::string("\n") + c.distanceField + "page id=0 "), std::string::npos) << fnt.substr(0, 400);
    else
      EXPECT_EQ(fnt.find("distanceField"), std::string::npos);
    // validate() raises on a document that breaks the schema, so "valid" is printed only when it
    // conforms. With 2>&1 the Python error becomes part of the compared output, and a failure
    // shows the reason.
    const std::string schema = "/usr/bin/python3 -c 'import json, sys, jsonschema; "
                               "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                               ".validate(json.load(open(sys.argv[2]))); print(\"valid\")' " SOURCE_DIR
                               "/docs/metrics.schema.json '" + dir / "m.json" + "' 2>&1";
    EXPECT_EQ(testing_support::RunCommand(schema), std::make_pair(0, std::string("valid\n")));
  }
}

}  // namespace
