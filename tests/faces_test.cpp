// Faces of a collection and instances of a variable font: what --face,
// --instance and --var bake, held against FreeType's own rendering of the same
// face, instance and coordinates; what --list-faces says; and their errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "fatal_error.h"
#include "test_support.h"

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

const std::string kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string kInter = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
const std::string kTerminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";

// A face of a font opened by the test with FreeType alone.
struct Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  Face(const std::string& font, long index) {
    FT_Init_FreeType(&library);
    EXPECT_EQ(FT_New_Face(library, font.c_str(), index, &face), 0);
    if (face != nullptr) FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  }
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// A run with its metrics document, the target directory put before the
// height that ends args; the run must succeed.
struct Baked {
  json doc;
  std::map<std::string, std::vector<uint8_t>> files;
};
Baked Bake(const TempDir& dir, const std::string& name, std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), "--metrics=" + dir / (name + ".json"));
  args.insert(args.end() - 1, dir / name);
  const RunResult r = RunGlyphbake(args, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return {ReadJson(dir / (name + ".json")), testing_support::DirectoryContents(dir / name)};
}

// The cell of a code point in a run's sheets.
std::vector<uint8_t> CellOf(const Baked& baked, int32_t codePoint) {
  const json& run = baked.doc["run"];
  const int w = run["cellWidth"], h = run["cellHeight"];
  for (const json& sheet : baked.doc["sheets"]) {
    if (codePoint < sheet["first"] || codePoint > sheet["last"]) continue;
    const testing_support::Decoded image = DecodeWithStb(baked.files.at(sheet["file"]));
    const int k = codePoint - sheet["first"].get<int>(), columns = sheet["columns"];
    std::vector<uint8_t> cell;
    for (int y = k / columns * h; y < (k / columns + 1) * h; ++y)
      for (int x = k % columns * w; x < (k % columns + 1) * w; ++x)
        cell.push_back(image.pixels[static_cast<size_t>(y * image.width + x)]);
    return cell;
  }
  ADD_FAILURE() << "no sheet holds " << codePoint;
  return {};
}

// The cell as FreeType renders the glyph of this face, set to the run's pixel
// size and sub-pixel offset from its metrics document, placed by hand.
std::vector<uint8_t> FreeTypeCell(FT_Face face, int32_t codePoint, const json& doc) {
  const json& run = doc["run"];
  const int w = run["cellWidth"], h = run["cellHeight"];
  EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, doc["font"]["pixelSize"].get<FT_UInt>()), 0);
  FT_Vector delta{run["subpixelDelta"]["x"].get<FT_Pos>(), run["subpixelDelta"]["y"].get<FT_Pos>()};
  FT_Set_Transform(face, nullptr, &delta);
  EXPECT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(codePoint), FT_LOAD_RENDER), 0);
  const FT_Bitmap& b = face->glyph->bitmap;
  std::vector<uint8_t> cell(static_cast<size_t>(w * h), 0);
  for (int r = 0; r < static_cast<int>(b.rows); ++r)
    for (int c = 0; c < static_cast<int>(b.width); ++c) {
      const int x = run["penX"].get<int>() + face->glyph->bitmap_left + c;
      const int y = run["penY"].get<int>() - face->glyph->bitmap_top + r;
      if (x >= 0 && x < w && y >= 0 && y < h) cell[static_cast<size_t>(y * w + x)] = b.buffer[r * b.pitch + c];
    }
  return cell;
}

uint32_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint32_t>(b[at] << 8 | b[at + 1]) : 0;
}
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }

// The offset of an SFNT table of the font; 0 if it has none.
size_t TableAt(const std::vector<uint8_t>& font, const std::string& tag) {
  for (size_t i = 0, n = Be16(font, 4); i < n; ++i) {
    const size_t record = 12 + 16 * i;
    if (record + 16 <= font.size() &&
        std::string(font.begin() + static_cast<long>(record), font.begin() + static_cast<long>(record + 4)) == tag)
      return Be32(font, record + 8);
  }
  return 0;
}
bool HasTable(const std::vector<uint8_t>& font, const std::string& tag) { return TableAt(font, tag) != 0; }

// The bytes compressed as compress(1) does: LZW codes from 9 to 16 bits, LSB
// first, in groups of eight codes that end early where the code width changes.
std::vector<uint8_t> LzwCompressed(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out{0x1F, 0x9D, 0x90};  // block mode, at most 16 bits
  int bits = 9, inGroup = 0;
  uint32_t pending = 0, pendingBits = 0, entries = 257;  // entries the decoder has
  bool first = true;
  const auto put = [&](uint32_t code) {
    if (entries >= (1u << bits) && bits < 16) {
      // The decoder drops the rest of the group when the width grows.
      while (inGroup != 0) {
        pendingBits += static_cast<uint32_t>(bits);
        while (pendingBits >= 8) out.push_back(static_cast<uint8_t>(pending)), pending >>= 8, pendingBits -= 8;
        inGroup = (inGroup + 1) % 8;
      }
      ++bits;
    }
    pending |= code << pendingBits;
    pendingBits += static_cast<uint32_t>(bits);
    while (pendingBits >= 8) out.push_back(static_cast<uint8_t>(pending)), pending >>= 8, pendingBits -= 8;
    inGroup = (inGroup + 1) % 8;
    // The decoder adds an entry for every code after the first.
    if (!first && entries < 65536) ++entries;
    first = false;
  };
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
  uint32_t next = 257;
  std::optional<uint32_t> prefix;
  for (const uint8_t byte : data) {
    if (!prefix) {
      prefix = byte;
      continue;
    }
    const auto found = table.find({*prefix, byte});
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    put(*prefix);
    if (next < 65536) table[{*prefix, byte}] = next++;
    prefix = byte;
  }
  if (prefix) put(*prefix);
  if (pendingBits > 0) out.push_back(static_cast<uint8_t>(pending));
  return out;
}

int64_t Ink(const std::vector<uint8_t>& pixels) {
  int64_t sum = 0;
  for (uint8_t p : pixels) sum += p;
  return sum;
}

// The bitmap of a glyph at a pixel size, for finding glyphs that differ between faces.
std::vector<uint8_t> Rendered(FT_Face face, int32_t codePoint) {
  FT_Set_Pixel_Sizes(face, 0, 24);
  if (FT_Load_Char(face, static_cast<FT_ULong>(codePoint), FT_LOAD_RENDER) != 0) return {};
  const FT_Bitmap& b = face->glyph->bitmap;
  std::vector<uint8_t> pixels(b.buffer, b.buffer + b.rows * static_cast<unsigned>(std::abs(b.pitch)));
  pixels.push_back(static_cast<uint8_t>(b.width));
  return pixels;
}

// The faces of a collection draw a code point in their own forms; each run
// bakes the face it is asked for.
TEST(Faces, EachFaceOfACollectionIsBakedAsFreeTypeDrawsIt) {
  if (!fs::exists(kNotoCjk)) GTEST_SKIP() << kNotoCjk << " is not installed";
  Face japanese(kNotoCjk, 0), korean(kNotoCjk, 1);
  int32_t differs = 0;
  for (int32_t cp = 0x4E00; cp < 0x9FA6 && differs == 0; ++cp)
    if (FT_Get_Char_Index(japanese.face, cp) != 0 && FT_Get_Char_Index(korean.face, cp) != 0 &&
        Rendered(japanese.face, cp) != Rendered(korean.face, cp))
      differs = cp;
  ASSERT_NE(differs, 0) << "no code point looks different in the two faces";
  TempDir dir;
  const Baked first = Bake(dir, "jp", {"--face=0", kNotoCjk, "20"});
  const Baked second = Bake(dir, "kr", {"--face", "1", kNotoCjk, "20"});
  EXPECT_EQ(first.doc["font"]["faceIndex"], 0);
  EXPECT_EQ(second.doc["font"]["faceIndex"], 1);
  EXPECT_EQ(second.doc["font"]["family"], "Noto Sans CJK KR");
  const std::vector<uint8_t> jp = CellOf(first, differs), kr = CellOf(second, differs);
  EXPECT_NE(jp, kr) << "U+" << std::hex << differs;
  EXPECT_EQ(jp, FreeTypeCell(japanese.face, differs, first.doc));
  EXPECT_EQ(kr, FreeTypeCell(korean.face, differs, second.doc));
  // The sheets keep their names: the same blocks, the same files.
  std::set<std::string> jpNames, krNames;
  for (const auto& [name, bytes] : first.files) jpNames.insert(name);
  for (const auto& [name, bytes] : second.files) krNames.insert(name);
  EXPECT_EQ(jpNames, krNames);
}

// Weights of a variable font: each is FreeType's rendering at those
// coordinates, the same at every thread count, and a named instance is the
// coordinates it names.
TEST(Faces, InstancesOfAVariableFontAreBakedAsFreeTypeDrawsThem) {
  if (!fs::exists(kInter)) GTEST_SKIP() << kInter << " is not installed";
  TempDir dir;
  RunOptions one;
  one.env["GLYPHBAKE_THREADS"] = "1";
  const Baked light = Bake(dir, "light", {"--var=wght=300", kInter, "32"});
  const Baked heavy = Bake(dir, "heavy", {"--var", "wght=800", kInter, "32"});
  const Baked heavyOne = Bake(dir, "heavy1", {"--var=wght=800", kInter, "32"}, one);
  EXPECT_TRUE(heavy.files == heavyOne.files) << "the sheets differ between thread counts";
  EXPECT_EQ(heavy.doc["font"]["coordinates"], json::parse(R"({"wght": 800.0})"));
  for (const int32_t cp : {0x41, 0x67, 0xE9}) {
    SCOPED_TRACE(cp);
    EXPECT_LT(Ink(CellOf(light, cp)), Ink(CellOf(heavy, cp)));
    for (const auto& [baked, weight] : {std::pair{&light, 300}, std::pair{&heavy, 800}}) {
      Face face(kInter, 0);
      FT_Fixed coordinate = weight * 65536;
      ASSERT_EQ(FT_Set_Var_Design_Coordinates(face.face, 1, &coordinate), 0);
      EXPECT_EQ(CellOf(*baked, cp), FreeTypeCell(face.face, cp, baked->doc)) << weight;
    }
  }
  // The coordinates of named instance 7, as FreeType reads them.
  Face face(kInter, 0);
  FT_MM_Var* variation = nullptr;
  ASSERT_EQ(FT_Get_MM_Var(face.face, &variation), 0);
  ASSERT_GE(variation->num_namedstyles, 7u);
  const FT_Fixed bold = variation->namedstyle[6].coords[0];
  FT_Done_MM_Var(face.library, variation);
  const Baked byName = Bake(dir, "bold", {"--instance=Bold", kInter, "32"});
  const Baked byNumber = Bake(dir, "seven", {"--instance=7", kInter, "32"});
  const Baked byCoordinates =
      Bake(dir, "coords", {"--var=wght=" + std::to_string(static_cast<double>(bold) / 65536), kInter, "32"});
  EXPECT_EQ(byName.doc["font"]["namedInstance"], 7);
  EXPECT_TRUE(byName.files == byNumber.files);
  EXPECT_TRUE(byName.files == byCoordinates.files);
  // The coordinates go on top of the instance.
  const Baked both = Bake(dir, "both", {"--instance=Bold", "--var=wght=800", kInter, "32"});
  EXPECT_TRUE(both.files == heavy.files);
  EXPECT_EQ(both.doc["font"]["namedInstance"], 7);
}

// What --list-faces prints is what FreeType reports of each face.
TEST(Faces, ListFacesSaysWhatFreeTypeReports) {
  struct Case {
    std::string font;
    std::vector<std::string> lines;  // patterns, one per face
  };
  const std::vector<Case> cases{
      {kNotoCjk, {R"(0: "Noto Sans CJK JP" "Regular", 65535 glyphs, scalable)",
                  R"(1: "Noto Sans CJK KR" "Regular", 65535 glyphs, scalable)",
                  R"(2: "Noto Sans CJK SC" "Regular", 65535 glyphs, scalable)",
                  R"(3: "Noto Sans CJK TC" "Regular", 65535 glyphs, scalable)",
                  R"(4: "Noto Sans CJK HK" "Regular", 65535 glyphs, scalable)",
                  R"(5: "Noto Sans Mono CJK JP" "Regular", 65535 glyphs, scalable)",
                  R"(6: "Noto Sans Mono CJK KR" "Regular", 65535 glyphs, scalable)",
                  R"(7: "Noto Sans Mono CJK SC" "Regular", 65535 glyphs, scalable)",
                  R"(8: "Noto Sans Mono CJK TC" "Regular", 65535 glyphs, scalable)",
                  R"(9: "Noto Sans Mono CJK HK" "Regular", 65535 glyphs, scalable)"}},
      {kTerminus, {R"(0: "Terminus" "Medium", [0-9]+ glyphs, not scalable, strikes 6x12, 7x14, 8x16, 9x18, 10x20, )"
                   R"(11x22, 12x24, 14x28, 16x32)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    if (!fs::exists(c.font)) continue;
    const RunResult r = RunGlyphbake({"--list-faces", c.font});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (const std::string& pattern : c.lines) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
  }
  if (fs::exists(kInter)) {
    // The axes and named instances as FreeType reads them.
    Face face(kInter, 0);
    FT_MM_Var* variation = nullptr;
    ASSERT_EQ(FT_Get_MM_Var(face.face, &variation), 0);
    ASSERT_EQ(variation->num_axis, 1u);
    const FT_Var_Axis& axis = variation->axis[0];
    std::string expected = "0: \"Inter\" \"Regular\", " + std::to_string(face.face->num_glyphs) +
                           " glyphs, scalable, axes wght \"" + axis.name + "\" " + std::to_string(axis.minimum >> 16) +
                           " to " + std::to_string(axis.maximum >> 16) + " default " + std::to_string(axis.def >> 16) +
                           ", named instances 1 \"Thin\", ";
    FT_Done_MM_Var(face.library, variation);
    const RunResult r = RunGlyphbake({"--list-faces", kInter});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
    EXPECT_TRUE(r.out.find(", 7 \"Bold\", ") != std::string::npos) << r.out;
  }
  TempDir dir;
  testing_support::WriteBytes(dir / "broken.ttf", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
  const RunResult broken = RunGlyphbake({"--list-faces", dir / "broken.ttf"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "FT_New_Face failed: 2\n");
  EXPECT_EQ(broken.out, "");
  const RunResult extra = RunGlyphbake({"--list-faces", testing_support::kDejaVuSans, dir / "out"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, std::string("Usage: ") + GLYPHBAKE_BINARY + " --list-faces <font file>\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A face, instance or coordinates the font cannot give: one line that says
// what it has, exit 1, and no target directory.
TEST(Faces, ChoicesTheFontCannotTakeAreOneLineAndCreateNothing) {
  TempDir dir;
  const std::string dejavu = testing_support::kDejaVuSans;
  const std::string interAxes = "the axes of face 0 of \"" + kInter + "\": wght 100 to 900 (default 400)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--face=10", kNotoCjk}, "--face=10: \"" + kNotoCjk + "\" has 10 faces, 0 to 9"},
      {{"--face=1", dejavu}, "--face=1: \"" + dejavu + "\" has 1 face, 0"},
      {{"--face=x", dejavu}, "Option \"--face\" needs a face number from 0 to 65535, not \"x\""},
      {{"--face=-1", dejavu}, "Option \"--face\" needs a face number from 0 to 65535, not \"-1\""},
      {{"--var=wght=700", dejavu}, "--var=wght=700: face 0 of \"" + dejavu + "\" is not variable; it has no axes"},
      {{"--instance=Bold", dejavu},
       "--instance=Bold: face 0 of \"" + dejavu + "\" is not variable; it has no axes and no named instances"},
      {{"--var=wdth=90", kInter}, "--var=wdth=90: face 0 of \"" + kInter +
                                      "\" has no axis \"wdth\"; its axes: wght 100 to 900 (default 400)"},
      {{"--var=wght=950", kInter}, "--var=wght=950: the value 950 of axis \"wght\" is outside 100 to 900; " + interAxes},
      {{"--var=wght=99.5", kInter}, "--var=wght=99.5: the value 99.5 of axis \"wght\" is outside 100 to 900; " + interAxes},
      {{"--var=wght", kInter}, "--var=wght: it needs TAG=VALUE[,TAG=VALUE...], such as wght=700; " + interAxes},
      {{"--var=wght=700,", kInter}, "--var=wght=700,: it needs TAG=VALUE[,TAG=VALUE...], such as wght=700; " + interAxes},
      {{"--var=wght=7e2", kInter}, "--var=wght=7e2: it needs TAG=VALUE[,TAG=VALUE...], such as wght=700; " + interAxes},
      {{"--instance=10", kInter}, "^--instance=10: face 0 of \"" + kInter +
                                      "\" has no such named instance; its named instances: 1 \"Thin\", .*9 \"Black\"; "
                                      "its axes: wght 100 to 900 \\(default 400\\)"},
      {{"--var=", kInter}, "Option \"--var\" needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    if (!fs::exists(c.args[1])) continue;
    std::vector<std::string> args = c.args;
    args.push_back(dir / "out");
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    if (c.message.starts_with("^"))
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.message + "\n"))) << r.err;
    else
      EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// A compressed font is baked as its decompressed form, at every thread count:
// every thread's face reads the file's bytes, not a decompressing stream.
TEST(Faces, CompressedFontsAreBakedAsTheirDecompressedForm) {
  TempDir dir;
  const std::string gzipped = std::string(FIXTURE_DIR) + "/f_font.pcf.gz";
  const std::string plain = dir / "f_font.pcf";
  ASSERT_EQ(testing_support::RunCommand("gzip -dc '" + gzipped + "' > '" + plain + "'").first, 0);
  const std::vector<uint8_t> decompressed = ReadBytes(plain);
  const std::string lzw = dir / "f_font.pcf.Z";
  testing_support::WriteBytes(lzw, LzwCompressed(decompressed));
  ASSERT_EQ(testing_support::RunCommand("gzip -dc < '" + lzw + "' | cmp - '" + plain + "'").first, 0)
      << "the LZW stream does not decompress to the font";
  RunOptions one;
  one.env["GLYPHBAKE_THREADS"] = "1";
  const Baked expected = Bake(dir, "plain", {plain, "8"}, one);
  ASSERT_FALSE(expected.files.empty());
  for (const std::string& font : {gzipped, lzw})
    for (const char* threads : {"1", "2", "4", "8"}) {
      SCOPED_TRACE(font + " at " + threads + " threads");
      RunOptions options;
      options.env["GLYPHBAKE_THREADS"] = threads;
      const Baked baked = Bake(dir, std::string("z") + threads, {font, "8"}, options);
      EXPECT_TRUE(baked.files == expected.files);
      EXPECT_EQ(baked.doc["sheets"], expected.doc["sheets"]);
    }
}

// The named instances of a variable font, read from its fvar table.
struct FvarInstance {
  int index = 0;  // from 1
  std::vector<std::pair<std::string, double>> coordinates;
};
std::vector<FvarInstance> FvarInstancesOf(const std::vector<uint8_t>& font) {
  std::vector<FvarInstance> instances;
  const size_t fvar = TableAt(font, "fvar");
  if (fvar == 0) return instances;
  const size_t axesAt = fvar + Be16(font, fvar + 4), axes = Be16(font, fvar + 8), axisSize = Be16(font, fvar + 10);
  const size_t count = Be16(font, fvar + 12), instanceSize = Be16(font, fvar + 14);
  std::vector<std::string> tags;
  for (size_t a = 0; a < axes; ++a) {
    std::string tag(font.begin() + static_cast<long>(axesAt + a * axisSize),
                    font.begin() + static_cast<long>(axesAt + a * axisSize + 4));
    while (!tag.empty() && tag.back() == ' ') tag.pop_back();
    tags.push_back(tag);
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t at = axesAt + axes * axisSize + i * instanceSize;
    FvarInstance instance{static_cast<int>(i + 1), {}};
    for (size_t a = 0; a < axes; ++a)
      instance.coordinates.emplace_back(tags[a], static_cast<int32_t>(Be32(font, at + 4 + 4 * a)) / 65536.0);
    instances.push_back(instance);
  }
  return instances;
}

// Every named instance of every installed variable font is baked at its own
// fvar coordinates, italic ones included, and the metrics document says so.
TEST(Faces, EveryNamedInstanceIsBakedAtItsFvarCoordinates) {
  std::vector<std::string> fonts;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator("/usr/share/fonts", error)) {
    const std::string extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".ttf" || extension == ".otf")) {
      std::vector<uint8_t> head(4096);
      std::ifstream in(entry.path(), std::ios::binary);
      in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(in.gcount()));
      if (HasTable(head, "fvar")) fonts.push_back(entry.path());
    }
  }
  if (fonts.empty()) GTEST_SKIP() << "no variable font is installed";
  TempDir dir;
  int italic = 0;
  for (const std::string& font : fonts) {
    for (const FvarInstance& instance : FvarInstancesOf(ReadBytes(font))) {
      SCOPED_TRACE(font + " instance " + std::to_string(instance.index));
      std::string var;
      json coordinates = json::object();
      for (const auto& [tag, value] : instance.coordinates) {
        char number[32];
        std::snprintf(number, sizeof number, "%.6f", value);
        var += (var.empty() ? "" : ",") + tag + "=" + number;
        coordinates[tag] = value;
        if (tag == "slnt" && value != 0) ++italic;
      }
      const Baked named = Bake(dir, "named", {"--instance=" + std::to_string(instance.index), font, "8"});
      const Baked byHand = Bake(dir, "byHand", {"--var=" + var, font, "8"});
      EXPECT_TRUE(named.files == byHand.files) << var;
      EXPECT_EQ(named.doc["font"]["coordinates"], coordinates);
      EXPECT_EQ(named.doc["font"]["namedInstance"], instance.index);
      fs::remove_all(dir / "named");
      fs::remove_all(dir / "byHand");
    }
  }
  if (fs::exists("/usr/share/fonts/truetype/inter-vf/Inter.var.ttf")) {
    EXPECT_GT(italic, 0);
  }
}

// The name table entries of this ID of a Unicode or Windows platform set to
// this text in UTF-16BE, which must be no longer than theirs.
void SetName(std::vector<uint8_t>& font, uint32_t nameId, const std::u16string& text) {
  const size_t name = TableAt(font, "name"), storage = name + Be16(font, name + 4);
  int set = 0;
  for (size_t i = 0, n = Be16(font, name + 2); i < n; ++i) {
    const size_t record = name + 6 + 12 * i;
    const uint32_t platform = Be16(font, record);
    if (Be16(font, record + 6) != nameId || (platform != 0 && platform != 3)) continue;
    ASSERT_LE(text.size() * 2, Be16(font, record + 8));
    const size_t at = storage + Be16(font, record + 10);
    for (size_t k = 0; k < text.size(); ++k) {
      font[at + 2 * k] = static_cast<uint8_t>(text[k] >> 8);
      font[at + 2 * k + 1] = static_cast<uint8_t>(text[k] & 0xFF);
    }
    font[record + 8] = static_cast<uint8_t>(text.size() * 2 >> 8);
    font[record + 9] = static_cast<uint8_t>(text.size() * 2 & 0xFF);
    ++set;
  }
  ASSERT_GT(set, 0) << "no name " << nameId;
}

// The name ID of named instance `index` (from 1) in the fvar table.
uint32_t InstanceNameId(const std::vector<uint8_t>& font, int index) {
  const size_t fvar = TableAt(font, "fvar");
  const size_t axesAt = fvar + Be16(font, fvar + 4), axes = Be16(font, fvar + 8), axisSize = Be16(font, fvar + 10);
  return Be16(font, axesAt + axes * axisSize + static_cast<size_t>(index - 1) * Be16(font, fvar + 14));
}

// Whether a text holds no C0 or C1 control or DEL, but for the newlines that
// end its lines.
bool TerminalSafe(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Texts of a font reach the terminal escaped, whatever they hold: axis tags
// with escape sequences, C1 controls, newlines and bytes that are not UTF-8,
// and instance names of any code point, including those beyond U+FFFF and
// lone surrogates. A number always chooses an instance by index, and a name
// that is a number is chosen with "name:".
TEST(Faces, TextsOfAFontArePrintedEscapedAndChosenAsWritten) {
  const std::string inter = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";
  if (!fs::exists(inter)) GTEST_SKIP() << inter << " is not installed";
  std::vector<uint8_t> font = ReadBytes(inter);
  const size_t fvar = TableAt(font, "fvar"), axesAt = fvar + Be16(font, fvar + 4), axisSize = Be16(font, fvar + 10);
  ASSERT_EQ(Be16(font, fvar + 8), 2u);
  const std::string tags[] = {"\x1B[2J", "\n\x9B\xC2\x85"};
  for (size_t a = 0; a < 2; ++a)
    std::copy(tags[a].begin(), tags[a].end(), font.begin() + static_cast<long>(axesAt + a * axisSize));
  SetName(font, InstanceNameId(font, 1), u"\u009B2J\n");
  SetName(font, InstanceNameId(font, 5), u"L\U0001F600\u001Bt");
  SetName(font, InstanceNameId(font, 9), u"M\U0001F600diu");
  SetName(font, InstanceNameId(font, 13), std::u16string{u'B', char16_t{0xD800}, u'l', u'd'});
  SetName(font, InstanceNameId(font, 18), u"1");
  TempDir dir;
  const std::string crafted = dir / "crafted.ttf";
  testing_support::WriteBytes(crafted, font);
  const std::string shownAxes = "\\x1B[2J 100 to 900 (default 400), \\n\\x9B\\xC2\\x85 -10 to 0 (default 0)";

  const RunResult list = RunGlyphbake({"--list-faces", crafted});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(TerminalSafe(list.out)) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
  for (const char* part :
       {"axes \\x1B[2J \"\\x1B[2J\" 100 to 900 default 400, \\n\\x9B\\xC2\\x85 \"\\n\\x9B\\xC2\\x85\" -10 to 0",
        "named instances 1 \"\\xC2\\x9B2J\\n\", ", ", 5 \"L\U0001F600\\x1Bt\", ", ", 9 \"M\U0001F600diu\", ",
        ", 13 \"B\uFFFDld\", ", ", 18 \"1\"\n"}) {
    EXPECT_NE(list.out.find(part), std::string::npos) << part << " in " << list.out;
  }

  struct Refusal {
    std::string option;
    std::string message;
  };
  const std::string where = "face 0 of \"" + crafted + "\"";
  const std::vector<Refusal> refusals{
      {"--var=wdth=90", "--var=wdth=90: " + where + " has no axis \"wdth\"; its axes: " + shownAxes},
      {"--var=wght",
       "--var=wght: it needs TAG=VALUE[,TAG=VALUE...], such as wght=700; the axes of " + where + ": " + shownAxes},
      {"--instance=19",
       "--instance=19: " + where + " has no such named instance; its named instances: 1 \"\\xC2\\x9B2J\\n\""},
      {"--instance=name:x\x1B",
       "--instance=name:x\\x1B: " + where + " has no such named instance; its named instances: "},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.option);
    const RunResult r = RunGlyphbake({refusal.option, crafted, dir / "out", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(refusal.message)) << r.err;
    EXPECT_TRUE(TerminalSafe(r.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  struct Choice {
    std::string instance;
    int chosen;
  };
  const std::vector<Choice> choices{
      {"1", 1},         {"01", 1}, {"18", 18}, {"name:1", 18}, {"M\U0001F600diu", 9}, {"name:M\U0001F600diu", 9},
      {"B\uFFFDld", 13}};
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.instance);
    const Baked baked = Bake(dir, "chosen", {"--instance=" + choice.instance, crafted, "8"});
    EXPECT_EQ(baked.doc["font"]["namedInstance"], choice.chosen);
    fs::remove_all(dir / "chosen");
  }
}

// A range refusal shows the value as given, and a variable face whose
// variation data FreeType cannot read refuses either option in one line that
// names it.
TEST(Faces, VariationsAFaceCannotTakeAreNamedInOneLine) {
  const std::string inter = kInter;
  if (!fs::exists(inter)) GTEST_SKIP() << inter << " is not installed";
  TempDir dir;
  std::vector<uint8_t> font = ReadBytes(inter);
  const size_t gvar = TableAt(font, "gvar");
  ASSERT_NE(gvar, 0u);
  font[gvar + 1] = 9;  // a gvar version FreeType does not read
  const std::string broken = dir / "broken-gvar.ttf";
  testing_support::WriteBytes(broken, font);
  const std::string interAxes = "the axes of face 0 of \"" + inter + "\": wght 100 to 900 (default 400)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--var=wght=900.4", inter},
       "--var=wght=900.4: the value 900.4 of axis \"wght\" is outside 100 to 900; " + interAxes},
      {{"--var=wght=+99.99999", inter},
       "--var=wght=+99.99999: the value +99.99999 of axis \"wght\" is outside 100 to 900; " + interAxes},
      {{"--instance=2", broken},
       "--instance=2: FreeType cannot set face 0 of \"" + broken + "\" to its named instance 2 (error 8)"},
      {{"--var=wght=300", broken},
       "--var=wght=300: FreeType cannot set face 0 of \"" + broken + "\" to these coordinates (error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.push_back(dir / "out");
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // Without options the face is baked at its defaults, as FreeType opens it.
  const RunResult plain = RunGlyphbake({broken, dir / "plain", "8"});
  EXPECT_EQ(plain.status, 0) << plain.err;
}

// What a message quotes keeps its printable UTF-8 and escapes every byte a
// terminal could act on or that is not UTF-8.
TEST(Faces, PrintableEscapesControlsAndInvalidUtf8ByteByByte) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x1B[2J\n\r\t\x7F", "\\x1B[2J\\n\\r\\t\\x7F"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9B\\xC2\\x9F\xC2\xA0"},  // C1 controls, then NBSP
      {"\x9B"
       "2J",
       "\\x9B2J"},                                            // a lone continuation byte
      {"\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},  // overlong forms
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                    // a surrogate
      {"\xF4\x90\x80\x80\xFF", "\\xF4\\x90\\x80\\x80\\xFF"},  // beyond U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},                             // cut short
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(Printable(text), shown);
  }
}

// A font file larger than memory, a font followed by holes (and bytes past the
// first 4 GiB, which no font offset reaches), is baked as the font alone.
TEST(Faces, FontsInFilesLargerThanMemoryAreBakedAsTheFontAlone) {
  TempDir dir;
  const std::string dejavu = testing_support::kDejaVuSans;
  const Baked expected = Bake(dir, "expected", {dejavu, "16"});
  struct Case {
    const char* name;
    uintmax_t holes;
    std::string tail;  // written after the holes
  };
  const std::vector<Case> cases{{"64 GiB of holes", uintmax_t{64} << 30, ""},
                                {"5 GiB of holes, then bytes", uintmax_t{5} << 30, "not a font table"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = dir / "big.ttf";
    fs::copy_file(dejavu, big, fs::copy_options::overwrite_existing);
    std::error_code error;
    fs::resize_file(big, fs::file_size(big) + c.holes, error);
    struct stat info {};
    if (error || ::stat(big.c_str(), &info) != 0 || info.st_blocks * 512 > (off_t{1} << 30)) {
      fs::remove(big);
      GTEST_SKIP() << "the file system of " << dir.path() << " has no sparse files";
    }
    if (!c.tail.empty()) std::ofstream(big, std::ios::app | std::ios::binary) << c.tail;
    const Baked baked = Bake(dir, "big", {big, "16"});
    EXPECT_TRUE(baked.files == expected.files);
    fs::remove(big);
    fs::remove_all(dir / "big");
  }
}

}  // namespace
}  // namespace glyphbake
