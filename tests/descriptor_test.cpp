// The BMFont descriptor of --fnt: chars placed as FreeType places glyphs,
// pages of one size that every loader can name and draw, and names from the
// font made safe in the text and XML forms.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>

#include "block_list.h"
#include "bmfont_descriptor.h"
#include "fatal_error.h"
#include "font_face.h"
#include "sheet_plan.h"
#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kTerminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";
const std::string kLongName = testing_support::kFixtureDir + "/long_name.bdf";

// One line of a text descriptor: its tag and its values, quotes taken off.
struct Line {
  std::string tag;
  std::map<std::string, std::string> values;
  int Number(const std::string& key) const { return std::stoi(values.at(key)); }
};

std::vector<Line> ReadText(const std::string& path) {
  std::ifstream in(path);
  std::vector<Line> lines;
  for (std::string text; std::getline(in, text);) {
    Line& line = lines.emplace_back();
    size_t at = text.find(' ');
    line.tag = text.substr(0, at);
    while (at != std::string::npos && at < text.size()) {
      const size_t equals = text.find('=', at);
      const std::string key = text.substr(at + 1, equals - at - 1);
      size_t end;
      if (text[equals + 1] == '"') {
        end = text.find('"', equals + 2);
        line.values[key] = text.substr(equals + 2, end - equals - 2);
        ++end;
      } else {
        end = std::min(text.find(' ', equals), text.size());
        line.values[key] = text.substr(equals + 1, end - equals - 1);
      }
      at = end;
    }
  }
  return lines;
}

std::vector<Line> Tagged(const std::vector<Line>& lines, const std::string& tag) {
  std::vector<Line> found;
  for (const Line& line : lines)
    if (line.tag == tag) found.push_back(line);
  return found;
}

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Bakes with a descriptor in dir/f.fnt, sheets in dir/s, and a metrics document in dir/m.json.
void Bake(const TempDir& dir, const std::string& font, int height, std::vector<std::string> options = {}) {
  options.insert(options.end(), {"--fnt=" + dir / "f.fnt", "--metrics=" + dir / "m.json", font, dir / "s",
                                 std::to_string(height)});
  const RunResult r = RunGlyphbake(options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The sheets of a document that a descriptor without astral chars has as pages.
json BmpSheets(const json& doc) {
  json sheets = json::array();
  for (const json& sheet : doc["sheets"])
    if (sheet["last"] <= 0xFFFF) sheets.push_back(sheet);
  return sheets;
}

struct PlacementCase {
  std::string font;
  int height;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << fs::path(c.font).filename().string() << " at " << c.height; }

class DescriptorOfFont : public testing::TestWithParam<PlacementCase> {};

// A loader that draws each char at pen + xoffset and line top + yoffset, with
// the baseline `base` below the line's top, puts its ink where FreeType puts
// the glyph (bitmap_left right of the pen, bitmap_top above the baseline).
TEST_P(DescriptorOfFont, CharsArePlacedWhereFreeTypePlacesTheGlyphs) {
  const PlacementCase& c = GetParam();
  if (!fs::exists(c.font)) GTEST_SKIP() << c.font << " is not installed";
  TempDir dir;
  Bake(dir, c.font, c.height);
  const std::vector<Line> fnt = ReadText(dir / "f.fnt");
  const json doc = ReadJson(dir / "m.json");
  const json& run = doc["run"];
  const json sheets = BmpSheets(doc);
  FT_Library library;
  FT_Face face;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  ASSERT_EQ(FT_New_Face(library, c.font.c_str(), 0, &face), 0);
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (doc["font"]["strike"].is_null())
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, doc["font"]["pixelSize"].get<FT_UInt>()), 0);
  else
    ASSERT_EQ(FT_Select_Size(face, doc["font"]["strike"]["index"].get<int>()), 0);
  const Line common = Tagged(fnt, "common").at(0);
  const int base = common.Number("base");
  EXPECT_EQ(base, (face->size->metrics.ascender + 32) >> 6);
  EXPECT_EQ(common.Number("lineHeight"), (face->size->metrics.height + 32) >> 6);
  const int w = run["cellWidth"], h = run["cellHeight"], penX = run["penX"], penY = run["penY"];
  size_t placed = 0;
  for (const Line& ch : Tagged(fnt, "char")) {
    const int id = ch.Number("id");
    if (id >= 0x250) continue;  // the Latin blocks are enough, and quick at large sizes
    SCOPED_TRACE("char " + std::to_string(id));
    const json& sheet = sheets.at(static_cast<size_t>(ch.Number("page")));
    ASSERT_TRUE(sheet["first"] <= id && id <= sheet["last"]);
    const int k = id - sheet["first"].get<int>(), columns = sheet["columns"];
    FT_Vector delta{run["subpixelDelta"]["x"].get<FT_Pos>(), run["subpixelDelta"]["y"].get<FT_Pos>()};
    FT_Set_Transform(face, nullptr, &delta);
    ASSERT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(id), FT_LOAD_RENDER), 0);
    const FT_GlyphSlot slot = face->glyph;
    EXPECT_EQ(ch.Number("xadvance"), (slot->advance.x + 32) >> 6);
    if (slot->bitmap.width == 0 || slot->bitmap.rows == 0 || sheet["cells"]["clipped"][k]) continue;
    EXPECT_EQ(ch.Number("width"), static_cast<int>(slot->bitmap.width));
    EXPECT_EQ(ch.Number("height"), static_cast<int>(slot->bitmap.rows));
    EXPECT_EQ(ch.Number("xoffset"), slot->bitmap_left);
    EXPECT_EQ(ch.Number("yoffset"), base - slot->bitmap_top);
    EXPECT_EQ(ch.Number("x"), k % columns * w + penX + slot->bitmap_left);
    EXPECT_EQ(ch.Number("y"), k / columns * h + penY - slot->bitmap_top);
    ++placed;
  }
  EXPECT_GT(placed, 0u);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

INSTANTIATE_TEST_SUITE_P(Fonts, DescriptorOfFont,
                         testing::Values(PlacementCase{testing_support::kDejaVuSans, 112},
                                         PlacementCase{testing_support::kDejaVuSans, 21},
                                         PlacementCase{kTerminus, 18}, PlacementCase{testing_support::kFFont, 8}),
                         [](const testing::TestParamInfo<PlacementCase>& info) {
                           return testing_support::FontCaseName(info.param.font, info.param.height);
                         });

// Every page is scaleW x scaleH, as loaders that bind pages as textures of
// that size need, and holds the cells of the sheet a run without --fnt
// writes in its top-left corner, zeros around them; the metrics document has
// the pages' real sizes.
TEST(Descriptor, PagesAreOfOneSizeAndHoldThePlainSheets) {
  TempDir dir;
  Bake(dir, testing_support::kDejaVuSans, 24, {"--fnt-astral"});
  ASSERT_EQ(RunGlyphbake({"--format=png", testing_support::kDejaVuSans, dir / "plain", "24"}).status, 0);
  const std::vector<Line> fnt = ReadText(dir / "f.fnt");
  const json doc = ReadJson(dir / "m.json");
  const Line common = Tagged(fnt, "common").at(0);
  const int scaleW = common.Number("scaleW"), scaleH = common.Number("scaleH");
  const std::vector<Line> pages = Tagged(fnt, "page");
  ASSERT_EQ(pages.size(), doc["sheets"].size());
  size_t compared = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    const json& sheet = doc["sheets"][page];
    SCOPED_TRACE(sheet["file"].get<std::string>());
    const std::vector<uint8_t> file = ReadBytes(dir / pages[page].values.at("file"));
    ASSERT_GT(file.size(), 26u);
    EXPECT_EQ(file[25], 4) << "grey and alpha";
    const testing_support::Decoded decoded = testing_support::DecodeCoverageWithStb(file);
    EXPECT_EQ(decoded.width, scaleW);
    EXPECT_EQ(decoded.height, scaleH);
    EXPECT_EQ(sheet["width"], decoded.width);
    EXPECT_EQ(sheet["height"], decoded.height);
    EXPECT_EQ(sheet["columns"], 16);
    const std::string plainFile = dir / ("plain/" + sheet["file"].get<std::string>());
    if (!fs::exists(plainFile)) continue;  // a page of a larger block
    const testing_support::Decoded plain = testing_support::DecodeWithStb(ReadBytes(plainFile));
    ASSERT_LE(plain.height, decoded.height);
    ASSERT_LE(plain.width, decoded.width);
    // A block of fewer than 16 code points has one row, so its cells keep their places.
    for (int y = 0; y < decoded.height; ++y)
      for (int x = 0; x < decoded.width; ++x) {
        const uint8_t expected = x < plain.width && y < plain.height ? plain.pixels[static_cast<size_t>(y * plain.width + x)] : 0;
        ASSERT_EQ(decoded.pixels[static_cast<size_t>(y * decoded.width + x)], expected) << x << "," << y;
      }
    ++compared;
  }
  EXPECT_GT(compared, 10u);
}

// With --fnt every sheet is a page of 16 columns and at most 32 rows, all of
// one size, which together hold the code points of the sheets without it, for
// the built-in table and for blocks chosen from the Unicode list and as ranges.
TEST(Descriptor, PlanOfPagesOfOneSize) {
  const std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  const BlockList unicode = ParseBlockList("unicode");
  const BlockList chosen = ParseBlockList("U+41-45,unicode:CJKUnifiedIdeographs,U+20000-20010,Specials");
  for (const CharsetEntry* table : {CharsetTable, unicode.Table(), chosen.Table()}) {
    for (const std::string& font : {testing_support::kDejaVuSans, cjk}) {
      if (!fs::exists(font)) continue;
      SCOPED_TRACE(font);
      SCOPED_TRACE(table->name);
      std::set<const CharsetEntry*> entries;
      for (const CharsetEntry* e = table; e->name != nullptr; ++e) entries.insert(e);
      for (const int32_t height : {16, 112, 4000}) {
        SCOPED_TRACE(height);
        const SizedFace sized = SetupFace(font, height);
        const auto noProblem = [](const char*, int64_t, int64_t) { return std::optional<std::string>(); };
        const std::vector<SheetPlan> plain = PlanSheets(sized.face.get(), sized.metrics, noProblem, 0, false, table);
        const std::vector<SheetPlan> pages = PlanSheets(sized.face.get(), sized.metrics, noProblem, 0, true, table);
        std::set<int32_t> inPlain, inPages;
        for (const SheetPlan& plan : plain)
          for (int32_t c = plan.first; c <= plan.last; ++c)
            if (FT_Get_Char_Index(sized.face.get(), static_cast<FT_ULong>(c)) != 0) inPlain.insert(c);
        for (const SheetPlan& plan : pages) {
          EXPECT_EQ(entries.count(plan.entry), 1u);
          EXPECT_TRUE(plan.entry->first <= plan.first && plan.last <= plan.entry->last);
          EXPECT_EQ(plan.grid.columns, 16);
          EXPECT_EQ(plan.width, pages[0].width);
          EXPECT_EQ(plan.height, pages[0].height);
          EXPECT_EQ(plan.height, plan.grid.rows * sized.metrics.cellHeight);
          EXPECT_LE(plan.height, 65535);
          EXPECT_LE(plan.CodePoints(), 16 * plan.grid.rows);
          EXPECT_GT(plan.bands, 0);
          for (int32_t c = plan.first; c <= plan.last; ++c)
            if (FT_Get_Char_Index(sized.face.get(), static_cast<FT_ULong>(c)) != 0) inPages.insert(c);
        }
        EXPECT_EQ(inPages, inPlain);
      }
    }
  }
}

// Page names have no "./" or "../" part (LÖVE refuses them) and do not begin
// as a number does (parse-bmfont-ascii and pixi.js read those as numbers).
TEST(Descriptor, PageNamesThatEveryLoaderReads) {
  TempDir dir;
  struct Case {
    std::string target;  // in dir, where the descriptor is
    std::string prefix;  // or the end of the message
  };
  const std::vector<Case> cases{
      {"s", "s/"},
      {"a/b", "a/b/"},
      {"sheets 1", "sheets 1/"},
      {".", "the target directory \"" + dir / "." + "\" must be a folder inside the descriptor's folder"},
      {"../" + dir.path().filename().string() + "-other", ""},
      {"0sheets", "the path \"0sheets\" begins as a number does, which loaders misread"},
      {"-s", "the path \"-s\" begins as a number does, which loaders misread"},
      {".s", "the path \".s\" begins as a number does, which loaders misread"},
      {"Infinity", "the path \"Infinity\" begins as a number does, which loaders misread"},
      {"a=b", "the path \"a=b\" holds a quote, an \"=\" or a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::create_directories(dir / c.target);
    if (c.prefix.empty()) {
      EXPECT_THROW(PagePrefix(dir / "f.fnt", dir / c.target), FatalError);
      continue;
    }
    if (c.prefix.back() == '/') {
      EXPECT_EQ(PagePrefix(dir / "f.fnt", dir / c.target), c.prefix);
      continue;
    }
    try {
      PagePrefix(dir / "f.fnt", dir / c.target);
      ADD_FAILURE() << "no failure";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot name the sheets in \"" + dir / "f.fnt" + "\": " + c.prefix);
    }
  }
  fs::remove_all(dir.path().string() + "-other");
  // The run stops before it bakes.
  const RunResult r = RunGlyphbake({"--fnt=" + dir / "f.fnt", testing_support::kFFont, dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot name the sheets in \"" + dir / "f.fnt" + "\": the target directory \"" + dir.path().string() +
                       "\" must be a folder inside the descriptor's folder\n");
  EXPECT_FALSE(fs::exists(dir / "f.fnt"));
}

// Kerning pairs name only chars the descriptor has: not a glyph that failed to load.
TEST(Descriptor, KerningOnlyBetweenCharsItHas) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, broken, {'A'});
  Bake(dir, broken, 32);
  const std::vector<Line> fnt = ReadText(dir / "f.fnt");
  std::set<int> ids;
  for (const Line& ch : Tagged(fnt, "char")) ids.insert(ch.Number("id"));
  EXPECT_FALSE(ids.count('A'));
  const std::vector<Line> kernings = Tagged(fnt, "kerning");
  EXPECT_GT(kernings.size(), 100u);
  EXPECT_EQ(Tagged(fnt, "kernings").at(0).Number("count"), static_cast<int>(kernings.size()));
  for (const Line& pair : kernings) {
    EXPECT_TRUE(ids.count(pair.Number("first"))) << pair.Number("first");
    EXPECT_TRUE(ids.count(pair.Number("second"))) << pair.Number("second");
  }
}

// Loaders that key chars by a UTF-16 code unit let a char above U+FFFF
// replace the BMP char of the same low 16 bits: those chars, and their pages,
// come only with --fnt-astral.
TEST(Descriptor, AstralCharsOnlyWhenAsked) {
  for (const bool astral : {false, true}) {
    SCOPED_TRACE(astral);
    TempDir dir;
    Bake(dir, testing_support::kDejaVuSans, 16, astral ? std::vector<std::string>{"--fnt-astral"} : std::vector<std::string>{});
    const std::vector<Line> fnt = ReadText(dir / "f.fnt");
    const json doc = ReadJson(dir / "m.json");
    const json sheets = astral ? doc["sheets"] : BmpSheets(doc);
    EXPECT_EQ(Tagged(fnt, "page").size(), sheets.size());
    EXPECT_EQ(Tagged(fnt, "common").at(0).Number("pages"), static_cast<int>(sheets.size()));
    int64_t glyphs = 0;
    for (const json& sheet : sheets) glyphs += sheet["counts"]["glyphs"].get<int64_t>();
    const std::vector<Line> chars = Tagged(fnt, "char");
    EXPECT_EQ(static_cast<int64_t>(chars.size()), glyphs);
    std::set<int> units;
    size_t above = 0;
    for (const Line& ch : chars) {
      above += ch.Number("id") > 0xFFFF;
      units.insert(ch.Number("id") & 0xFFFF);
    }
    EXPECT_EQ(above > 0, astral);
    if (!astral) {
      EXPECT_EQ(units.size(), chars.size());
    }
  }
}

// The channels say where the glyphs are, and 1-bit strikes are not smooth.
TEST(Descriptor, ChannelsAndSmoothingSayWhatThePagesHold) {
  struct Case {
    std::string font;
    std::vector<std::string> options;
    std::string extension;
    int alphaChnl, colourChnl, chnl, aa;
  };
  const std::vector<Case> cases{
      {testing_support::kDejaVuSans, {}, ".png", 0, 4, 8, 1},
      {testing_support::kDejaVuSans, {"--format=png", "--alpha"}, ".png", 0, 4, 8, 1},
      {testing_support::kDejaVuSans, {"--format=png"}, ".png", 4, 0, 7, 1},
      {testing_support::kDejaVuSans, {"--format=tga"}, ".tga", 4, 0, 7, 1},
      {testing_support::kFFont, {}, ".png", 0, 4, 8, 0},
      {kTerminus, {"--format=tga-rows"}, ".tga", 4, 0, 7, 0},
      // RGBA pages: white glyphs over straight alpha, or colour in every channel.
      {testing_support::kDejaVuSans, {"--color"}, ".png", 0, 4, 8, 1},
      {testing_support::kDejaVuSans, {"--color", "--premultiplied"}, ".png", 0, 0, 15, 1},
      {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", {"--color"}, ".png", 0, 0, 15, 1},
      // Colour when any font of the list has colour glyphs.
      {testing_support::kDejaVuSans, {"--color", "--fallback=/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"}, ".png", 0, 0, 15, 1},
      {testing_support::kDejaVuSans, {"--color", "--fallback=" + testing_support::kFFont}, ".png", 0, 4, 8, 1},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.font)) continue;
    if (std::any_of(c.options.begin(), c.options.end(), [](const std::string& option) {
          return option.starts_with("--fallback=") && !fs::exists(option.substr(11));
        }))
      continue;
    SCOPED_TRACE(std::accumulate(c.options.begin(), c.options.end(), c.font,
                                 [](const std::string& all, const std::string& option) { return all + " " + option; }));
    TempDir dir;
    Bake(dir, c.font, 16, c.options);
    const std::vector<Line> fnt = ReadText(dir / "f.fnt");
    const Line info = Tagged(fnt, "info").at(0), common = Tagged(fnt, "common").at(0);
    EXPECT_EQ(info.Number("aa"), c.aa);
    EXPECT_EQ(info.Number("smooth"), c.aa);
    EXPECT_EQ(common.Number("alphaChnl"), c.alphaChnl);
    for (const char* colour : {"redChnl", "greenChnl", "blueChnl"}) EXPECT_EQ(common.Number(colour), c.colourChnl);
    for (const Line& ch : Tagged(fnt, "char")) ASSERT_EQ(ch.Number("chnl"), c.chnl);
    for (const Line& page : Tagged(fnt, "page"))
      EXPECT_EQ(fs::path(page.values.at("file")).extension(), c.extension) << page.values.at("file");
  }
}

// What a name of the font becomes in each form: control characters a space;
// in text, a quote an apostrophe and no "=".
std::string Safe(const std::string& name, bool xml) {
  std::string safe;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) safe += ' ';
    else if (c == '"' && !xml) safe += '\'';
    else if (c != '=' || xml) safe += c;
  }
  return safe;
}

const std::string kLongFamily = "Long " + [] {
  std::string names;
  for (int i = 0; i < 80; ++i) names += "Name ";
  return names;
}() + "with \"\"quotes\"\", a tab\there, an escape \x1B[31m and = signs <&> end";

// The elements of an XML descriptor, read by Python's ElementTree: tag and attributes.
json ReadXml(const std::string& path) {
  const auto [status, out] = testing_support::RunCommand(
      "/usr/bin/python3 -c 'import json, sys, xml.etree.ElementTree as ET; "
      "print(json.dumps([[e.tag, e.attrib] for e in ET.parse(sys.argv[1]).iter() if e.tag not in (\"font\", \"pages\")]))' '" +
      path + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
  return status == 0 ? json::parse(out) : json::array();
}

// A family name longer than any line buffer, with quotes and control
// characters, stays whole and cannot end its value or its line.
TEST(Descriptor, LongNamesAreWholeAndSafe) {
  TempDir dir;
  Bake(dir, kLongName, 8);
  std::ifstream in(dir / "f.fnt");
  std::string info, common;
  std::getline(in, info);
  std::getline(in, common);
  EXPECT_EQ(info.substr(0, info.find(" size=")), "info face=\"" + Safe(kLongFamily, false) + "\"");
  EXPECT_TRUE(info.ends_with(" outline=0")) << info;
  EXPECT_TRUE(common.starts_with("common lineHeight=")) << common;
  const auto [status, out] = testing_support::RunCommand("node " SOURCE_DIR "/tests/js/read_bmfont.js '" + dir / "f.fnt" + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  const json parsed = json::parse(out);
  for (const auto& [parser, font] : parsed.items()) {
    SCOPED_TRACE(parser);
    EXPECT_EQ(font["face"], Safe(kLongFamily, false));
    EXPECT_EQ(font["lineHeight"], 8);
    EXPECT_EQ(font["chars"].size(), 4u);
  }
  TempDir xmlDir;
  Bake(xmlDir, kLongName, 8, {"--fnt-format=xml"});
  const json elements = ReadXml(xmlDir / "f.fnt");
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements[0][0], "info");
  EXPECT_EQ(elements[0][1]["face"], Safe(kLongFamily, true));
  // Bytes that are not UTF-8 (a stray byte, an overlong form, a surrogate, a cut sequence) become U+FFFD.
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> texts{
      {"a\xFF" "b\xC3\xA9", "a" + bad + "b\xC3\xA9"},
      {"\xC0\x80", bad + bad},
      {"\xED\xA0\x80", bad + bad + bad},
      {"x\xE2\x82", "x" + bad + bad},
      {"\xF0\x9F\x98\x80 <'&'>", "\xF0\x9F\x98\x80 &lt;&apos;&amp;&apos;&gt;"},
  };
  for (const auto& [text, safe] : texts) EXPECT_EQ(XmlValue(text), safe);
}

// The XML form says what the text form says, element for line.
TEST(Descriptor, XmlHoldsWhatTheTextHolds) {
  TempDir text, xml;
  Bake(text, testing_support::kDejaVuSans, 20);
  Bake(xml, testing_support::kDejaVuSans, 20, {"--fnt-format=xml"});
  const std::vector<Line> lines = ReadText(text / "f.fnt");
  const json elements = ReadXml(xml / "f.fnt");
  ASSERT_EQ(elements.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(elements[i][0], lines[i].tag);
    EXPECT_EQ(elements[i][1], json(lines[i].values));
  }
  const auto sheets = [](const TempDir& dir) {
    auto files = testing_support::DirectoryContents(dir / "s");
    return files;
  };
  EXPECT_TRUE(sheets(text) == sheets(xml));
}

// Bad values and combinations: one line, exit 1, nothing created.
TEST(Descriptor, OptionErrorsAreOneLine) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--fnt=" + dir / "f.fnt", "--fnt-format=json"}, "Option \"--fnt-format\" needs text or xml, not \"json\""},
      {{"--fnt=" + dir / "f.fnt", "--fnt-format="}, "Option \"--fnt-format\" needs text or xml, not \"\""},
      {{"--fnt-format=xml"}, "Options \"--fnt-format\" and \"--fnt-astral\" need --fnt"},
      {{"--fnt-astral"}, "Options \"--fnt-format\" and \"--fnt-astral\" need --fnt"},
      {{"--fnt-astral=1", "--fnt=" + dir / "f.fnt"}, "Option \"--fnt-astral\" takes no value"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options[0]);
    std::vector<std::string> args = options;
    args.insert(args.end(), {testing_support::kDejaVuSans, dir / "out"});
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
}  // namespace glyphbake
