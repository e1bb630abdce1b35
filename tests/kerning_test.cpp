// The kerning pairs of --fnt and --metrics: from GPOS as HarfBuzz's own
// hb-shape shapes each pair, from the kern table where there is no GPOS, and
// the options that choose the source and the blocks.

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bake_results.h"
#include "kerning.h"
#include "test_support.h"

namespace glyphbake {
namespace {

using json = nlohmann::json;
using testing_support::RunGlyphbake;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kInter = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";

// The kerning lines of a text descriptor: (first, second) to amount.
std::map<std::pair<int32_t, int32_t>, int32_t> DescriptorPairs(const std::string& path, size_t* chars = nullptr) {
  std::map<std::pair<int32_t, int32_t>, int32_t> pairs;
  std::ifstream in(path);
  std::string line;
  int64_t count = -1;
  size_t charLines = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag, word;
    words >> tag;
    std::map<std::string, std::string> values;
    while (words >> word)
      if (const size_t equals = word.find('='); equals != std::string::npos)
        values[word.substr(0, equals)] = word.substr(equals + 1);
    if (tag == "char") ++charLines;
    if (tag == "kernings") count = std::stoll(values["count"]);
    if (tag == "kerning")
      pairs[{std::stoi(values["first"]), std::stoi(values["second"])}] = std::stoi(values["amount"]);
  }
  EXPECT_EQ(count, pairs.empty() ? -1 : static_cast<int64_t>(pairs.size()));
  if (chars != nullptr) *chars = charLines;
  return pairs;
}

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The code points of a text descriptor's chars.
std::vector<int32_t> DescriptorChars(const std::string& path) {
  std::vector<int32_t> ids;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("char id=", 0) == 0) ids.push_back(std::stoi(line.substr(8)));
  return ids;
}

std::string Utf8(int32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

int32_t RoundedPixels(int64_t f26dot6) { return At26Dot6(f26dot6).pixels; }

struct FreeTypeGlyphs {
  explicit FreeTypeGlyphs(const std::string& font) {
    FT_Init_FreeType(&library);
    FT_New_Face(library, font.c_str(), 0, &face);
  }
  ~FreeTypeGlyphs() {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  unsigned Glyph(int32_t c) const { return FT_Get_Char_Index(face, static_cast<FT_ULong>(c)); }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

// Each pair the descriptor has is HarfBuzz's shaping of the pair by hb-shape,
// rounded to pixels, at two weights; a sample of the pairs it does not have
// round to 0; the metrics document holds the same pairs with their 26.6.
TEST(Kerning, InterPairsAreHarfBuzzShapingAtTwoWeights) {
  const FreeTypeGlyphs nominal(kInter);
  for (const std::string weight : {"400", "700"}) {
    SCOPED_TRACE("wght=" + weight);
    TempDir dir;
    const RunResult run = RunGlyphbake({"--fnt=" + dir / "f.fnt", "--metrics=" + dir / "m.json", "--var=wght=" + weight,
                                        kInter, dir / "s", "32"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto pairs = DescriptorPairs(dir / "f.fnt");
    EXPECT_GE(pairs.size(), 10000u);
    const json doc = ReadJson(dir / "m.json");
    EXPECT_EQ(doc["kerning"]["source"], "gpos");
    std::map<std::pair<int32_t, int32_t>, json> documented;
    for (const json& pair : doc["kerning"]["pairs"]) documented[{pair[0], pair[1]}] = pair;
    EXPECT_EQ(documented.size(), pairs.size());
    const int pixelSize = doc["font"]["pixelSize"];

    // The chars of the default blocks, and pairs to shape: every pair written
    // and every 31st of all, each char alone too.
    std::set<int32_t> inBlocks;
    for (const int32_t c : DescriptorChars(dir / "f.fnt"))
      if (c < 0x250 || (c >= 0x370 && c < 0x530)) inBlocks.insert(c);
    std::vector<std::pair<int32_t, int32_t>> shaped;
    size_t n = 0;
    for (const int32_t a : inBlocks)
      for (const int32_t b : inBlocks)
        if (pairs.count({a, b}) != 0 || n++ % 31 == 0) shaped.emplace_back(a, b);
    std::string input;
    for (const int32_t c : inBlocks) input += Utf8(c) + "\n";
    for (const auto& [a, b] : shaped) input += Utf8(a) + Utf8(b) + "\n";
    testing_support::WriteBytes(dir / "in.txt", std::vector<uint8_t>(input.begin(), input.end()));
    const auto [status, out] = testing_support::RunCommand(
        "LC_ALL=C hb-shape --font-size=" + std::to_string(pixelSize * 64) + " --font-ppem=" +
        std::to_string(pixelSize) + "," + std::to_string(pixelSize) + " --variations=wght=" + weight +
        " --features=" + kKerningFeatures + " --direction=ltr --no-glyph-names -O json --text-file='" + dir / "in.txt" +
        "' " + kInter);
    ASSERT_EQ(status, 0) << out.substr(0, 500);
    std::istringstream lines(out);
    std::string line;
    std::map<int32_t, int64_t> alone;
    for (const int32_t c : inBlocks) {
      ASSERT_TRUE(std::getline(lines, line));
      const json glyphs = json::parse(line);
      if (glyphs.size() == 1 && glyphs[0]["g"] == nominal.Glyph(c)) alone[c] = glyphs[0]["ax"];
    }
    size_t compared = 0, zeros = 0;
    for (const auto& [a, b] : shaped) {
      ASSERT_TRUE(std::getline(lines, line));
      const json g = json::parse(line);
      const bool own = g.size() == 2 && g[0]["g"] == nominal.Glyph(a) && g[1]["g"] == nominal.Glyph(b) && alone.count(a);
      const auto written = pairs.find({a, b});
      if (!own) {
        EXPECT_EQ(written, pairs.end()) << a << " " << b << " is shaped into other glyphs";
        continue;
      }
      const int64_t f26dot6 = g[0]["ax"].get<int64_t>() + g[1]["dx"].get<int64_t>() - g[0]["dx"].get<int64_t>() - alone[a];
      if (written == pairs.end()) {
        EXPECT_EQ(RoundedPixels(f26dot6), 0) << a << " " << b;
        ++zeros;
        continue;
      }
      EXPECT_EQ(written->second, RoundedPixels(f26dot6)) << a << " " << b;
      const json& pair = documented[{a, b}];
      EXPECT_EQ(pair[2], written->second);
      EXPECT_EQ(pair[3], f26dot6);
      ++compared;
    }
    EXPECT_EQ(compared, pairs.size());
    EXPECT_GT(zeros, 10000u);
  }
}

// Inter's kerning changes with its weight, and is the same on any number of threads.
TEST(Kerning, InterByWeightAndAlikeOnEveryThreadCount) {
  TempDir dir;
  std::map<std::string, std::vector<uint8_t>> descriptors;
  for (const auto& [weight, threads] : std::vector<std::pair<std::string, std::string>>{{"400", "1"}, {"400", "4"}, {"900", "4"}}) {
    const std::string fnt = dir / ("f" + weight + "-" + threads + ".fnt");
    testing_support::RunOptions options;
    options.env["GLYPHBAKE_THREADS"] = threads;
    const RunResult run = RunGlyphbake({"--fnt=" + fnt, "--var=wght=" + weight, kInter, dir / "s", "32"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    descriptors[weight + "-" + threads] = testing_support::ReadBytes(fnt);
  }
  EXPECT_EQ(descriptors["400-1"], descriptors["400-4"]);
  EXPECT_NE(DescriptorPairs(dir / "f400-4.fnt"), DescriptorPairs(dir / "f900-4.fnt"));
}

// A copy of a TrueType font with one table renamed out of the way, which keeps
// the table directory sorted.
void WriteWithoutTable(const std::string& source, const std::string& target, const std::string& tag,
                       const std::string& renamed) {
  std::vector<uint8_t> bytes = testing_support::ReadBytes(source);
  const size_t tables = static_cast<size_t>(bytes[4] << 8 | bytes[5]);
  bool found = false;
  for (size_t i = 0; i < tables; ++i) {
    uint8_t* record = bytes.data() + 12 + 16 * i;
    if (std::string(record, record + 4) != tag) continue;
    std::copy(renamed.begin(), renamed.end(), record);
    found = true;
  }
  ASSERT_TRUE(found) << tag;
  testing_support::WriteBytes(target, bytes);
}

// DejaVu Sans has kerning in both GPOS and its kern table, which agree: 1,225
// pairs at 32 from either; a font with neither has none.
TEST(Kerning, SourceOfEachFont) {
  TempDir dir;
  const std::string noGpos = dir / "no-gpos.ttf", noKern = dir / "no-kern.ttf";
  WriteWithoutTable(testing_support::kDejaVuSans, noGpos, "GPOS", "GPOR");
  WriteWithoutTable(testing_support::kDejaVuSans, noKern, "kern", "kerm");
  struct Case {
    std::string font, option, source;
    size_t pairs;
  };
  const std::vector<Case> cases = {
      {testing_support::kDejaVuSans, "", "gpos", 1225},
      {testing_support::kDejaVuSans, "--kerning=auto", "gpos", 1225},
      {testing_support::kDejaVuSans, "--kerning=gpos", "gpos", 1225},
      {testing_support::kDejaVuSans, "--kerning=kern", "kern", 1225},
      {testing_support::kDejaVuSans, "--kerning=none", "none", 0},
      {noGpos, "", "kern", 1225},
      {noGpos, "--kerning=gpos", "none", 0},
      {noKern, "", "gpos", 1225},
      {noKern, "--kerning=kern", "none", 0},
      {testing_support::kFFont, "", "none", 0},
  };
  std::map<std::pair<int32_t, int32_t>, int32_t> dejaVu;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font + " " + c.option);
    std::vector<std::string> args = {"--fnt=" + dir / "f.fnt", "--metrics=" + dir / "m.json"};
    if (!c.option.empty()) args.push_back(c.option);
    args.insert(args.end(), {c.font, dir / "s", "32"});
    const RunResult run = RunGlyphbake(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto pairs = DescriptorPairs(dir / "f.fnt");
    EXPECT_EQ(pairs.size(), c.pairs);
    const json doc = ReadJson(dir / "m.json");
    EXPECT_EQ(doc["kerning"]["source"], c.source);
    EXPECT_EQ(doc["kerning"]["pairs"].size(), c.pairs);
    if (c.pairs == 0) continue;
    // The amounts of either table are the same.
    if (dejaVu.empty()) dejaVu = pairs;
    EXPECT_EQ(pairs, dejaVu);
  }
}

// From 25 pixels per em up the two tables of DejaVu Sans agree at every size;
// below, FreeType scales the kern table's amounts down, and GPOS keeps them.
TEST(Kerning, DejaVuTablesAgreeFrom25PixelsPerEm) {
  TempDir dir;
  const auto pairs = [&](const std::string& source, const std::string& height) {
    const RunResult run = RunGlyphbake(
        {"--fnt=" + dir / "f.fnt", "--kerning=" + source, testing_support::kDejaVuSans, dir / "s", height});
    EXPECT_EQ(run.status, 0) << run.err;
    return DescriptorPairs(dir / "f.fnt");
  };
  for (const std::string height : {"32", "48", "112"}) {
    SCOPED_TRACE(height);
    const auto gpos = pairs("gpos", height);
    EXPECT_GE(gpos.size(), 1225u);
    EXPECT_EQ(pairs("kern", height), gpos);
  }
  EXPECT_LT(pairs("kern", "16").size(), pairs("gpos", "16").size());
}

// --kerning-blocks chooses the code points paired: the Latin blocks up to
// U+024F give the same pairs as the default, Latin Extended Additional adds
// pairs such as A and W with grave, every block more still, alike from either
// table; pairs are only between cells that show their glyph, so a run of
// BasicLatin alone has only its pairs.
TEST(Kerning, BlocksPaired) {
  TempDir dir;
  const auto bake = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--fnt=" + dir / "f.fnt", "--metrics=" + dir / "m.json"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {testing_support::kDejaVuSans, dir / "s", "32"});
    const RunResult run = RunGlyphbake(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return DescriptorPairs(dir / "f.fnt");
  };
  const auto byDefault = bake({});
  EXPECT_EQ(bake({"--kerning-blocks=BasicLatin,Latin1Supplement,LatinExtendedA,LatinExtendedB"}), byDefault);
  const auto extended = bake({"--kerning-blocks=BasicLatin,Latin1Supplement,LatinExtendedA,LatinExtendedB,LatinExtendedAdditional"});
  EXPECT_GT(extended.size(), byDefault.size());
  EXPECT_TRUE(extended.count({'A', 0x1E80}));
  for (const auto& [pair, amount] : byDefault) EXPECT_EQ(extended.at(pair), amount);
  const auto basic = bake({"--blocks=BasicLatin"});
  EXPECT_FALSE(basic.empty());
  for (const auto& [pair, amount] : byDefault) {
    if (pair.first < 0x80 && pair.second < 0x80) {
      EXPECT_EQ(basic.at(pair), amount);
    }
  }
  for (const auto& [pair, amount] : basic) EXPECT_TRUE(pair.first < 0x80 && pair.second < 0x80);
  const json doc = ReadJson(dir / "m.json");
  EXPECT_EQ(doc["kerning"]["pairs"].size(), basic.size());
  // Every block: the kern table's glyphs are found in it, and its pairs are GPOS's.
  const auto everyGpos = bake({"--kerning-blocks=unicode", "--kerning=gpos"});
  EXPECT_GT(everyGpos.size(), extended.size());
  EXPECT_EQ(bake({"--kerning-blocks=unicode", "--kerning=kern"}), everyGpos);
}

// A bad value, or the options without a file that holds kerning, is one line
// and exit 1 before anything is created.
TEST(Kerning, OptionsRefused) {
  TempDir dir;
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--fnt=" + dir / "f.fnt", "--kerning=GPOS"}, "Option \"--kerning\" needs auto, gpos, kern or none, not \"GPOS\""},
      {{"--fnt=" + dir / "f.fnt", "--kerning="}, "Option \"--kerning\" needs auto, gpos, kern or none, not \"\""},
      {{"--kerning=gpos"}, "Options \"--kerning\" and \"--kerning-blocks\" need --fnt, --metrics or --preview"},
      {{"--kerning-blocks=Cyrillic", "--report"},
       "Options \"--kerning\" and \"--kerning-blocks\" need --fnt, --metrics or --preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {testing_support::kDejaVuSans, dir / "s", "32"});
    const RunResult run = RunGlyphbake(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  const RunResult badList = RunGlyphbake({"--metrics=" + dir / "m.json", "--kerning-blocks=NoSuchBlock",
                                          testing_support::kDejaVuSans, dir / "s", "32"});
  EXPECT_EQ(badList.status, 1);
  EXPECT_EQ(badList.err,
            "Option \"--kerning-blocks\": \"NoSuchBlock\" is neither a block name nor a range U+XXXX-YYYY\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace glyphbake
