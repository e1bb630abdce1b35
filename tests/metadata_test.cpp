// The metadata files of a run, --metrics and --fnt, read by readers we did not
// write and held against FreeType's own glyphs and the decoded sheets.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "charset_table.h"
#include "test_support.h"
#include "unknown_placeholder.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::DecodeWithStb;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// An installed system font rather than one of test_support's constants; on a machine without it
// MetricsOfFont skips the case instead of failing.
const std::string kTerminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";

// A file that is missing or malformed makes json::parse throw, so the calling test fails there
// rather than going on with an empty document.
json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Validates a document against docs/metrics.schema.json with Debian's python3-jsonschema.
void ExpectValidAgainstSchema(const std::string& document) {
  // check_schema runs first, so a malformed schema is an error of its own and not a document that
  // happens to pass. The document's path stands in single quotes for the shell and so must not
  // contain one. With 2>&1 a Python traceback ends up in the output, which the status check
  // prints.
  const std::string command = "/usr/bin/python3 -c 'import json, sys, jsonschema; "
                              "schema = json.load(open(sys.argv[1])); "
                              "jsonschema.Draft202012Validator.check_schema(schema); "
                              "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2]))); "
                              "print(\"valid\")' " SOURCE_DIR "/docs/metrics.schema.json '" + document + "' 2>&1";
  const auto [status, out] = testing_support::RunCommand(command);
  EXPECT_EQ(status, 0) << out;
  // The comparison is exact, so a warning printed next to the verdict fails the test too, even
  // with exit status 0.
  EXPECT_EQ(out, "valid\n");
}

// A FreeType face of the font, opened and sized by the test from what the document says.
struct Face {
  // The face belongs to the library, and this object releases both; a raw FT_Face taken from it is
  // valid only while the object lives.
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // Takes the document's "font" object. The checks are EXPECT because gtest's ASSERT macros return
  // from the function, which a constructor does not allow.
  Face(const std::string& font, const json& sizing) {
    FT_Init_FreeType(&library);
    EXPECT_EQ(FT_New_Face(library, font.c_str(), 0, &face), 0);
    // Makes FT_Get_Char_Index and FT_Load_Char take Unicode code points, which is what the tests
    // pass them.
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    // A null strike means a scalable font, sized by pixel size, where width 0 tells FreeType to
    // use the height for both. Otherwise the strike's index in the face's own list of sizes is
    // selected.
    if (sizing["strike"].is_null())
      EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, sizing["pixelSize"].get<FT_UInt>()), 0);
    else
      EXPECT_EQ(FT_Select_Size(face, sizing["strike"]["index"].get<int>()), 0);
  }
  ~Face() {
    // The face goes first: FT_Done_FreeType also destroys the faces of its library, so the other
    // order would release this one twice.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

// A glyph as FreeType renders it at the run's sub-pixel offset: its advance and its
// bitmap's box in the cell, clipped to the cell, and whether the clip cut it.
struct FreeTypeGlyph {
  // In 26.6 fixed point, 64 units to the pixel, as FreeType's slot gives it.
  int32_t advance;
  // Either [x, y, width, height] in pixels from the cell's top left corner, or null when no part
  // of the bitmap lies in the cell. It has the document's own form, so the two compare directly.
  json ink;
  bool clipped;
};

// Repeats the placement of a glyph from the document's pen and offset alone, so that a wrong pen,
// offset or box in the document shows up as a difference. The face must already be sized.
FreeTypeGlyph RenderWithFreeType(FT_Face face, int32_t codePoint, const json& run) {
  FT_Vector delta{run["subpixelDelta"]["x"].get<FT_Pos>(), run["subpixelDelta"]["y"].get<FT_Pos>()};
  // A null matrix means no scaling or rotation, only the shift. The transform stays set on the
  // face for later loads, so it is set again on each call.
  FT_Set_Transform(face, nullptr, &delta);
  EXPECT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(codePoint), FT_LOAD_RENDER), 0);
  // The slot belongs to the face and the next load overwrites it, so the values needed are copied
  // into the result before returning.
  const FT_GlyphSlot slot = face->glyph;
  const int w = run["cellWidth"], h = run["cellHeight"];
  // bitmap_top counts upwards from the baseline while rows count downwards, hence the subtraction:
  // with penY 30 and bitmap_top 22 the bitmap starts at row 8.
  const int left = run["penX"].get<int>() + slot->bitmap_left, top = run["penY"].get<int>() - slot->bitmap_top;
  const int right = left + static_cast<int>(slot->bitmap.width), bottom = top + static_cast<int>(slot->bitmap.rows);
  // Right and bottom are exclusive. With penX 1, bitmap_left -3 and a width of 10 in a cell 20
  // wide, left is -2 and right is 8; the clipped box runs from 0 to 8, so its width is 8 and the
  // glyph counts as clipped.
  const int x0 = std::max(left, 0), y0 = std::max(top, 0), x1 = std::min(right, w), y1 = std::min(bottom, h);
  FreeTypeGlyph glyph{static_cast<int32_t>(slot->advance.x), nullptr, false};
  if (x0 < x1 && y0 < y1) glyph.ink = json{x0, y0, x1 - x0, y1 - y0};
  // A bitmap without pixels, such as a space's, is never clipped, wherever its origin lies.
  glyph.clipped = slot->bitmap.width > 0 && slot->bitmap.rows > 0 && (left < 0 || top < 0 || right > w || bottom > h);
  return glyph;
}

// The pixels of cell k of a decoded sheet.
std::vector<uint8_t> CellPixels(const testing_support::Decoded& sheet, const json& described, int64_t k, int w, int h) {
  // Cells fill the sheet row by row. With 16 columns and cells of 10 by 20, cell 18 is column 2 of
  // row 1, so its corner is at x 20, y 20; the operators apply from left to right, so the division
  // comes before the scaling.
  const int64_t columns = described["columns"];
  const int64_t x0 = k % columns * w, y0 = k / columns * h;
  std::vector<uint8_t> cell;
  // Expects one byte per pixel and rows from the top down. The result is w * h bytes in the same
  // order, so pixel (x, y) of the cell is at y * w + x.
  for (int64_t y = y0; y < y0 + h; ++y)
    for (int64_t x = x0; x < x0 + w; ++x) cell.push_back(sheet.pixels[static_cast<size_t>(y * sheet.width + x)]);
  return cell;
}

struct MetricsCase {
  std::string font;
  int32_t height;
  std::vector<int32_t> codePoints;  // compared with FreeType's own glyph
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter, which it would
// otherwise show as raw bytes.
void PrintTo(const MetricsCase& c, std::ostream* out) { *out << fs::path(c.font).filename().string() << " at " << c.height; }

class MetricsOfFont : public testing::TestWithParam<MetricsCase> {};

// Scalable, strike and MONO fonts: every cell's state, advance and ink box.
TEST_P(MetricsOfFont, CellsAgreeWithFreeTypeAndWithTheSheets) {
  const MetricsCase& c = GetParam();
  if (!fs::exists(c.font)) GTEST_SKIP() << c.font << " is not installed";
  TempDir dir;
  // The slash binds tighter than the plus, so the path is built first and then appended to the
  // option's name.
  const RunResult r = RunGlyphbake({"--metrics=" + dir / "m.json", c.font, dir / "out", std::to_string(c.height)});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectValidAgainstSchema(dir / "m.json");
  const json doc = ReadJson(dir / "m.json");
  EXPECT_EQ(doc["font"]["path"], c.font);
  EXPECT_EQ(doc["run"]["desiredHeight"], c.height);
  const json& run = doc["run"];
  const int w = run["cellWidth"], h = run["cellHeight"];
  // Sized by what the document says of itself, so the ascender and line height below also check
  // that the recorded size or strike is the one that was used.
  const Face face(c.font, doc["font"]);
  EXPECT_EQ(doc["metrics"]["ascender"]["f26dot6"], face.face->size->metrics.ascender);
  EXPECT_EQ(doc["metrics"]["lineHeight"]["f26dot6"], face.face->size->metrics.height);
  // A font without a family name must give JSON null; the test avoids building a json string from
  // a null pointer.
  EXPECT_EQ(doc["font"]["family"], face.face->family_name ? json(face.face->family_name) : json());
  // The expected picture of an unmapped cell, drawn once into a buffer of exactly one cell and
  // compared byte for byte with each placeholder cell.
  std::vector<uint8_t> placeholder(static_cast<size_t>(w * h), 0);
  PutUnknown(w, h, placeholder.data(), 0, 0, w, h);

  // Starts as the names found in the target directory. Each listed sheet takes its name out, so
  // what is left at the end is a file the document leaves out.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir / "out")) files.insert(entry.path().filename().string());
  // The pointers lead into doc, which is const and outlives the map, so they stay valid after the
  // loop over the sheets.
  std::map<int32_t, const json*> sheetOf;
  for (const json& sheet : doc["sheets"]) {
    const std::string file = sheet["file"];
    SCOPED_TRACE(file);
    // erase returns 0 both for a file that does not exist and for one listed a second time, so
    // either fails here.
    EXPECT_EQ(files.erase(file), 1u);
    const testing_support::Decoded decoded = DecodeWithStb(ReadBytes(dir / "out/" + file));
    EXPECT_EQ(decoded.width, sheet["width"]);
    EXPECT_EQ(decoded.height, sheet["height"]);
    const json& cells = sheet["cells"];
    // Both ends belong to the sheet: 32 to 127 makes 96 cells.
    const int64_t n = sheet["last"].get<int64_t>() - sheet["first"].get<int64_t>() + 1;
    // Has to stop the test, since the loop below indexes the arrays up to n, and reading past the
    // end of a const json array is undefined.
    ASSERT_EQ(cells["state"].size(), static_cast<size_t>(n));
    int64_t glyphs = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int32_t codePoint = sheet["first"].get<int32_t>() + static_cast<int32_t>(k);
      sheetOf[codePoint] = &sheet;
      const std::string state = cells["state"][k];
      // Glyph index 0 is FreeType's answer for a code point the charmap lacks.
      const bool mapped = FT_Get_Char_Index(face.face, static_cast<FT_ULong>(codePoint)) != 0;
      EXPECT_EQ(state, mapped ? "glyph" : "placeholder") << codePoint;
      const std::vector<uint8_t> pixels = CellPixels(decoded, sheet, k, w, h);
      if (state != "glyph") {
        EXPECT_EQ(pixels, placeholder) << codePoint;
        EXPECT_TRUE(cells["advance"][k].is_null() && cells["ink"][k].is_null());
        continue;
      }
      ++glyphs;
      // Every pixel with ink lies in the ink box.
      const json& ink = cells["ink"][k];
      // This works in one direction: ink outside the box fails, but a box that is too large
      // passes. The exact box is compared further down, for the code points of the case.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (pixels[static_cast<size_t>(y * w + x)] != 0) {
            // The null test comes first so that a null box is never indexed. A box [2, 3, 5, 4]
            // covers columns 2 to 6 and rows 3 to 6.
            ASSERT_TRUE(!ink.is_null() && x >= ink[0] && x < ink[0].get<int>() + ink[2].get<int>() && y >= ink[1] &&
                        y < ink[1].get<int>() + ink[3].get<int>())
                << codePoint << " has ink at " << x << "," << y << " outside " << ink;
          }
    }
    EXPECT_EQ(sheet["counts"]["glyphs"], glyphs);
  }
  EXPECT_TRUE(files.empty()) << "a sheet the document does not list";
  for (const int32_t codePoint : c.codePoints) {
    SCOPED_TRACE(codePoint);
    // at() throws if no sheet covers the code point, so a case cannot pass by being left out.
    const json& sheet = *sheetOf.at(codePoint);
    const size_t k = static_cast<size_t>(codePoint - sheet["first"].get<int32_t>());
    const FreeTypeGlyph glyph = RenderWithFreeType(face.face, codePoint, run);
    EXPECT_EQ(sheet["cells"]["advance"][k], glyph.advance);
    // Adding half a pixel before the shift rounds to the nearest pixel: 1000 becomes 1032 >> 6 =
    // 16, for 15.625 pixels.
    EXPECT_EQ(sheet["cells"]["advancePixels"][k], (glyph.advance + 32) >> 6);
    EXPECT_EQ(sheet["cells"]["ink"][k], glyph.ink);
    EXPECT_EQ(sheet["cells"]["clipped"][k], glyph.clipped);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, MetricsOfFont,
    testing::Values(MetricsCase{testing_support::kDejaVuSans, 40, {' ', 'A', 'g', 'j', 0xE9, 0x416, 0x2603}},
                    MetricsCase{testing_support::kDejaVuSans, 9, {'A', 'W', 0x2603}},
                    MetricsCase{kTerminus, 18, {' ', 'A', 'g', 0x416}},
                    MetricsCase{testing_support::kFFont, 8, {'F'}}),
    [](const testing::TestParamInfo<MetricsCase>& info) {
      // The height is part of the name because DejaVu Sans appears twice and gtest needs distinct
      // names within a suite.
      return testing_support::FontCaseName(info.param.font, info.param.height);
    });

// A glyph that fails to load is a failed cell with FreeType's error, and a
// block too large for a sheet is listed with the reason it was refused.
TEST(MetricsDocument, FailedGlyphsAndRefusedBlocksAreListed) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, broken, {'g', 'A'});
  RunResult r = RunGlyphbake({"--metrics", dir / "m.json", broken, dir / "out", "32"});
  // Glyphs that fail to load do not fail the run; they show up in the messages and in the
  // document.
  EXPECT_EQ(r.status, 0) << r.err;
  json doc = ReadJson(dir / "m.json");
  // Refers into doc, so it must not be used after doc is assigned again for the wide font.
  const json& latin = doc["sheets"][0];
  ASSERT_EQ(latin["block"], "BasicLatin");
  std::string lines;
  std::vector<int64_t> failedCodePoints;
  for (const json& sheet : doc["sheets"]) {
    for (const json& failed : sheet["failed"]) {
      // Rebuilds the program's messages from the document over all sheets, so the comparison with
      // r.err catches an extra line, a lost one or a different order.
      lines += "FT_Load_Char failed: " + std::to_string(failed["error"].get<int>()) + "\n";
      failedCodePoints.push_back(failed["codePoint"]);
      // FreeType's text for its error 0x14, Invalid_Outline.
      EXPECT_EQ(failed["error"], 20);
      EXPECT_EQ(failed["message"], "invalid outline");
      const size_t k = static_cast<size_t>(failed["codePoint"].get<int64_t>() - sheet["first"].get<int64_t>());
      EXPECT_EQ(sheet["cells"]["state"][k], "failed");
      // A failed code point is one without a glyph in the sheet.
      bool inMissing = false;
      // Ranges include both ends, so a single code point is written as [65,65].
      for (const json& range : sheet["missing"]) inMissing = inMissing || (range[0] <= failed["codePoint"] && failed["codePoint"] <= range[1]);
      EXPECT_TRUE(inMissing) << failed;
    }
  }
  EXPECT_EQ(lines, r.err) << "the failed cells are those of the messages, in their order";
  // The font was damaged in the order 'g', 'A', yet 'A' comes first: failures follow the code
  // points.
  EXPECT_EQ(failedCodePoints[0], 'A');
  EXPECT_EQ(latin["counts"]["failed"], 2);
  // 65 and 103 are the two damaged glyphs. 127 was not damaged and is missing without having
  // failed, so the failed count stays at 2.
  EXPECT_EQ(latin["missing"], json::parse("[[65,65],[103,103],[127,127]]"));

  const std::string wide = dir / "wide.ttf";
  testing_support::WriteFontWithWideAdvance(testing_support::kDejaVuSans, wide);
  r = RunGlyphbake({"--metrics=" + dir / "wide.json", wide, dir / "wide", "280"});
  // A refused block does fail the run, unlike a failed glyph, but the document is still written.
  EXPECT_EQ(r.status, 1);
  doc = ReadJson(dir / "wide.json");
  ASSERT_FALSE(doc["refused"].empty());
  std::string refusals;
  for (const json& refused : doc["refused"]) refusals += refused["reason"].get<std::string>() + "\n";
  EXPECT_EQ(refusals, r.err);
  EXPECT_EQ(doc["sheets"].size() + doc["refused"].size(), testing_support::DirectoryContents(dir / "wide").size() + doc["refused"].size());
  ExpectValidAgainstSchema(dir / "wide.json");
}

// The documents are the same at one thread and at many, and the sheets are
// those of a run without them.
TEST(Metadata, SameForEveryThreadCountAndTheSheetsUnchanged) {
  TempDir dir;
  RunOptions one, many;
  one.env["GLYPHBAKE_THREADS"] = "1";
  many.env["GLYPHBAKE_THREADS"] = "7";
  const auto run = [&](const std::string& name, const RunOptions& options) {
    // Each run has a folder of its own with the same layout inside. Page names are relative to the
    // descriptor's folder, so the two descriptors can be equal byte for byte although the runs
    // write to different places.
    fs::create_directory(dir / name);
    const RunResult r = RunGlyphbake({"--metrics=" + dir / (name + ".json"), "--fnt=" + dir / (name + "/font.fnt"),
                                      testing_support::kDejaVuSans, dir / (name + "/sheets"), "24"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  run("one", one);
  run("many", many);
  EXPECT_EQ(ReadBytes(dir / "one.json"), ReadBytes(dir / "many.json"));
  EXPECT_EQ(ReadBytes(dir / "one/font.fnt"), ReadBytes(dir / "many/font.fnt"));
  EXPECT_TRUE(testing_support::DirectoryContents(dir / "one/sheets") ==
              testing_support::DirectoryContents(dir / "many/sheets"));
  // The descriptor's pages are sheets of their own (Descriptor tests); the document changes none.
  ASSERT_EQ(RunGlyphbake({testing_support::kDejaVuSans, dir / "plain", "24"}).status, 0);
  // Run with seven threads and the document alone, against a plain run with neither option, so a
  // difference in the sheets would come from one of those two.
  ASSERT_EQ(RunGlyphbake({"--metrics=" + dir / "only.json", testing_support::kDejaVuSans, dir / "only", "24"}, many).status, 0);
  EXPECT_TRUE(testing_support::DirectoryContents(dir / "only") == testing_support::DirectoryContents(dir / "plain"));
}

// A metadata file that cannot be written is one line and exit 1, and leaves no
// part of itself; a bad value stops the run before anything is created.
TEST(Metadata, FilesThatCannotBeWritten) {
  TempDir dir;
  // A regular file standing where a case below needs a folder, which gives the "Not a directory"
  // error.
  testing_support::WriteBytes(dir / "plain", {'x'});
  struct Case {
    std::string option;
    std::string message;
  };
  const std::vector<Case> cases{
      {"--metrics=" + dir / "missing/m.json", "Failed to create \"" + dir / "missing/m.json" + "\": No such file or directory\n"},
      {"--fnt=" + dir / "plain/f.fnt", "Failed to create \"" + dir / "plain/f.fnt" + "\": Not a directory\n"},
      {"--metrics=" + dir / "out", "Cannot write \"" + dir / "out" + "\" twice: it is both --metrics and the target directory\n"},
      {"--metrics=" + dir.path().string(), "Cannot write \"" + dir.path().string() + "\": it is a directory, not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const RunResult r = RunGlyphbake({c.option, testing_support::kDejaVuSans, dir / "out", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(testing_support::NoPartialFiles(dir.path()));
  }
  // No name at all, a name ending in a slash and the current directory: none of them names a file.
  for (const std::string value : {"", "dir/", "."}) {
    const RunResult r = RunGlyphbake({"--metrics=" + value, testing_support::kDejaVuSans, dir / "new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Option \"--metrics\" needs the path of a file, not \"" + value + "\"\n");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  // Comes last because the skip returns from the test; the checks above have run by then even
  // where the disk cannot be mounted.
  testing_support::SmallDisk disk(dir / "disk", "64k");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  // The sheets go to a folder off the small disk, so it is the document that runs out of space.
  const RunResult r = RunGlyphbake({"--metrics=" + disk / "m.json", testing_support::kDejaVuSans, dir / "big", "40"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write \"" + disk / "m.json" + "\": No space left on device\n");
  EXPECT_TRUE(fs::is_empty(dir / "disk"));
}

// The descriptor, read by two BMFont parsers of npm: its pages are the sheets,
// named relative to its folder, and each char's box holds its glyph's pixels.
TEST(Bmfont, ParsersFindEveryGlyphInItsPage) {
  TempDir dir;
  fs::create_directory(dir / "fonts");
  const RunResult r = RunGlyphbake({"--fnt=" + dir / "fonts/dejavu.fnt", "--metrics=" + dir / "m.json",
                                    testing_support::kDejaVuSans, dir / "fonts/sheets", "32"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The script prints one JSON object keyed by parser name. Its errors share the output and appear
  // in the failure message.
  const auto [status, out] = testing_support::RunCommand("node " SOURCE_DIR "/tests/js/read_bmfont.js '" + dir / "fonts/dejavu.fnt" + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  const json parsed = json::parse(out);
  const json doc = ReadJson(dir / "m.json");
  const json& run = doc["run"];
  const int w = run["cellWidth"], h = run["cellHeight"];
  // The glyph cells of the document, by code point; the pages are the sheets below U+10000.
  json sheets = json::array();
  for (const json& sheet : doc["sheets"])
    if (sheet["last"] <= 0xFFFF) sheets.push_back(sheet);
  // Without a sheet above U+FFFF the filter would have nothing to leave out and this test would
  // not exercise it.
  ASSERT_LT(sheets.size(), doc["sheets"].size()) << "DejaVu Sans has sheets above U+FFFF";
  const int base = doc["metrics"]["ascender"]["pixels"];
  std::map<int64_t, std::pair<size_t, int64_t>> glyphs;  // page, k
  for (size_t page = 0; page < sheets.size(); ++page) {
    const json& sheet = sheets[page];
    // Placeholder and failed cells are left out, so the descriptor must not have a char for them
    // either: the sizes are compared below, and at() throws for an id that is not in the map.
    for (size_t k = 0; k < sheet["cells"]["state"].size(); ++k)
      if (sheet["cells"]["state"][k] == "glyph") glyphs[sheet["first"].get<int64_t>() + static_cast<int64_t>(k)] = {page, k};
  }
  for (const auto& [parser, font] : parsed.items()) {
    SCOPED_TRACE(parser);
    ASSERT_EQ(font["pages"].size(), sheets.size());
    EXPECT_EQ(font["face"], "DejaVu Sans");
    std::vector<testing_support::Decoded> pages;
    for (size_t page = 0; page < font["pages"].size(); ++page) {
      // Checked before use because the name is read as a string to open the page.
      ASSERT_TRUE(font["pages"][page].is_string()) << font["pages"][page];
      EXPECT_EQ(font["pages"][page], "sheets/" + sheets[page]["file"].get<std::string>());
      const fs::path file = fs::path(dir / "fonts") / font["pages"][page].get<std::string>();
      pages.push_back(testing_support::DecodeCoverageWithStb(ReadBytes(file)));
    }
    EXPECT_EQ(font["lineHeight"], doc["metrics"]["lineHeight"]["pixels"]);
    ASSERT_EQ(font["chars"].size(), glyphs.size());
    for (const json& c : font["chars"]) {
      const auto [page, k] = glyphs.at(c["id"]);
      const json& sheet = sheets[page];
      ASSERT_EQ(c["page"], page);
      EXPECT_EQ(c["xadvance"], sheet["cells"]["advancePixels"][k]);
      const testing_support::Decoded& image = pages[page];
      const std::vector<uint8_t> cell = CellPixels(image, sheet, k, w, h);
      const int cellX = static_cast<int>(k % sheet["columns"].get<int64_t>()) * w;
      const int cellY = static_cast<int>(k / sheet["columns"].get<int64_t>()) * h;
      // Placed from the pen and the line's top, the box lands where the cell has it.
      if (c["width"] > 0) {
        // The offset is what a renderer adds to its pen. With cellX 40, penX 1 and the box at x 43
        // it is 2. Empty boxes are skipped, as they have nothing to place.
        EXPECT_EQ(c["x"].get<int>() - cellX - run["penX"].get<int>(), c["xoffset"]);
        // Measured from the line's top, with the baseline base pixels below it: with cellY 0, penY
        // 30, base 30 and the box at y 8 the offset is 8.
        EXPECT_EQ(c["y"].get<int>() - cellY - run["penY"].get<int>() + base, c["yoffset"]);
      }
      // The box cut from the page holds all of the cell's ink.
      int64_t inBox = 0, inCell = 0;
      // Sums coverage, not pixels. A box that cuts ink off gives a smaller sum, and one that
      // reaches into a neighbour's ink a larger one; an empty box must belong to an empty cell.
      for (uint8_t p : cell) inCell += p;
      for (int y = c["y"]; y < c["y"].get<int>() + c["height"].get<int>(); ++y)
        for (int x = c["x"]; x < c["x"].get<int>() + c["width"].get<int>(); ++x)
          inBox += image.pixels[static_cast<size_t>(y * image.width + x)];
      EXPECT_EQ(inBox, inCell) << "char " << c["id"];
    }
    // DejaVu Sans has a kern table: "AV" comes closer.
    bool av = false;
    // Searches the whole list, so the test does not depend on the order of the pairs.
    for (const json& pair : font["kernings"]) av = av || (pair["first"] == 'A' && pair["second"] == 'V' && pair["amount"] < 0);
    EXPECT_TRUE(av);
  }
  EXPECT_EQ(parsed["parse-bmfont-ascii"]["base"], base);
}

}  // namespace
}  // namespace glyphbake
