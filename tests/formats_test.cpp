// Sheet formats and pages: every format holds the default's pixels, read by
// decoders we did not write (stb_image, Debian's Pillow); row-bounded TGA
// packets end at every row end; pages under a texture limit hold the cells of
// the unpaged sheet; and the options' errors.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>

#include "charset_table.h"
#include "sheet_plan.h"
#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::DecodeWithStb;
using testing_support::DirectoryContents;
using testing_support::ParseSheetName;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// Both fonts come from system packages. The tests pass over a case whose font is absent, so a
// machine without them runs fewer cases instead of failing.
const std::string kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string kTerminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";

// Cuts at the last dot, so that a .tga and a .png of the same sheet share one map key; a name
// without a dot comes back whole.
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The decoded sheets of a run by file name without its extension.
std::map<std::string, testing_support::Decoded> Decode(const fs::path& dir) {
  std::map<std::string, testing_support::Decoded> sheets;
  for (const auto& [name, bytes] : DirectoryContents(dir)) {
    try {
      sheets[Stem(name)] = DecodeWithStb(bytes);
    } catch (const std::exception& error) {
      throw std::runtime_error((dir / name).string() + ": " + error.what());
    }
  }
  return sheets;
}

// A failed ASSERT leaves this helper alone, not the test that called it: the test goes on, and its
// later comparisons may fail as well.
void Bake(const std::vector<std::string>& args, const RunOptions& options = {}) {
  const RunResult r = RunGlyphbake(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
}

// Returns the exit status and the output, with standard error merged in so that a failure message
// carries any Python traceback. The shell gets the paths between single quotes, so they must not
// hold one themselves.
std::pair<int, std::string> Pillow(const std::string& mode, const std::string& a, const std::string& b) {
  return testing_support::RunCommand("/usr/bin/python3 " SOURCE_DIR "/tests/pillow_check.py " + mode + " '" + a + "' '" +
                                     b + "' 2>&1");
}

// Whether any packet of a type 11 file's pixels runs across a row end.
bool PacketCrossesARow(const std::vector<uint8_t>& file) {
  // TGA stores both sizes low byte first: bytes 0x90 0x01 give 400. Starting at 18 relies on a
  // header with no image ID or colour map after it.
  const size_t width = file[12] | file[13] << 8, height = file[14] | file[15] << 8;
  size_t at = 18, pixel = 0;
  while (pixel < width * height) {
    const uint8_t header = file.at(at);
    // The low seven bits hold the count less one, so 0x83 is a run of 4 equal pixels and 0x03 is 4
    // literal ones.
    const size_t count = (header & 0x7F) + 1u;
    // Compares the rows of the packet's first and last pixel. At width 10, a packet of 4 from
    // pixel 8 ends at pixel 11, rows 0 and 1, so it crosses; one of 2 ends at pixel 9 and does
    // not.
    if (pixel / width != (pixel + count - 1) / width) return true;
    at += header & 0x80 ? 2 : 1 + count;
    pixel += count;
  }
  // Also true when bytes remain after the last pixel, so a file with anything behind its packets
  // fails the check too.
  return at != file.size();
}

// Every format gives the default's pixels, at every thread count.
TEST(Formats, EveryFormatHoldsTheDefaultsPixels) {
  for (const auto& [font, height] : {std::pair{testing_support::kDejaVuSans, std::string("24")}, std::pair{kTerminus, std::string("16")}}) {
    SCOPED_TRACE(font);
    if (!fs::exists(font)) continue;
    TempDir dir;
    RunOptions one;
    one.env["GLYPHBAKE_THREADS"] = "1";
    Bake({font, dir / "tga", height});
    Bake({"--format=tga-rows", font, dir / "rows", height});
    Bake({"--format", "png", font, dir / "png", height});
    Bake({"--format=png", font, dir / "png1", height}, one);
    Bake({"--format=png", "--alpha", font, dir / "alpha", height});
    const auto tga = Decode(dir / "tga");
    // Map equality covers the names as well as the pixels, so a missing or extra sheet fails here
    // too.
    EXPECT_TRUE(Decode(dir / "rows") == tga) << "stb_image: tga-rows";
    EXPECT_TRUE(Decode(dir / "png") == tga) << "stb_image: png";
    EXPECT_TRUE(DirectoryContents(dir / "png1") == DirectoryContents(dir / "png")) << "png at one thread";
    for (const auto& [name, bytes] : DirectoryContents(dir / "rows")) {
      EXPECT_TRUE(name.ends_with(".tga"));
      EXPECT_FALSE(PacketCrossesARow(bytes)) << name;
      // The same header as the default's.
      const std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 18);
      const std::vector<uint8_t> defaults = testing_support::ReadBytes(dir / ("tga/" + name));
      EXPECT_EQ(header, std::vector<uint8_t>(defaults.begin(), defaults.begin() + 18));
    }
    for (const auto& [name, bytes] : DirectoryContents(dir / "png")) EXPECT_TRUE(name.ends_with(".png")) << name;
    // Pillow reads the PNG and the row-bounded TGA sheets, and agrees.
    auto [status, out] = Pillow("same", dir / "png", dir / "rows");
    EXPECT_EQ(status, 0) << out;
    // The count is taken from the default run, so a comparison that passed over some sheets would
    // not match.
    EXPECT_EQ(out, "same " + std::to_string(tga.size()) + "\n");
    std::tie(status, out) = Pillow("alpha", dir / "png", dir / "alpha");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "alpha " + std::to_string(tga.size()) + "\n");
  }
}

// Pages under a texture limit: their names, sizes and cells, and no empty page.
TEST(Formats, PagesHoldTheCellsOfTheUnpagedSheet) {
  struct Case {
    std::string font;
    int32_t height;
    int32_t limit;
    bool paged;  // whether a block is paged
  };
  const std::vector<Case> cases{{testing_support::kDejaVuSans, 16, 400, true},
                                {testing_support::kDejaVuSans, 16, 1000, false},
                                {kNotoCjk, 24, 2048, true},
                                {kNotoCjk, 24, 800, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font + " at " + std::to_string(c.height) + ", limit " + std::to_string(c.limit));
    if (!fs::exists(c.font)) continue;
    TempDir dir;
    Bake({c.font, dir / "whole", std::to_string(c.height)});
    Bake({"--max-texture=" + std::to_string(c.limit), "--format=png", c.font, dir / "pages", std::to_string(c.height)});
    // FreeType is asked directly which code points have a glyph, so the expected pages do not come
    // from the program under test. The Unicode charmap makes the lookups below take code points;
    // index 0 is the first face of a collection such as the Noto file.
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(library, c.font.c_str(), 0, &face), 0);
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    const auto whole = Decode(dir / "whole");
    const auto pages = Decode(dir / "pages");
    std::set<std::string> expected;
    size_t paged = 0;
    for (const auto& [name, sheet] : whole) {
      // Decode cut the extension off the keys, so one is put back for the parser. The result is
      // dereferenced unchecked: each name must parse.
      const testing_support::SheetName block = *ParseSheetName(name + ".tga");
      const int32_t w = block.cellWidth, h = block.cellHeight;
      if (sheet.width <= c.limit && sheet.height <= c.limit) {
        expected.insert(name);
        EXPECT_TRUE(pages.at(name) == sheet) << name;
        continue;
      }
      ++paged;
      // A page has 16 columns and at most 32 rows, fewer when the limit holds fewer cells. Limit
      // 400 with cells 16 high gives 25 rows, or 400 code points; limit 2048 with cells 24 high
      // has room for 85 rows and is held to 32, or 512 code points.
      const int32_t pageCodePoints = 16 * std::min(32, c.limit / h);
      const Grid blockGrid = GridFor(block.last - block.first + 1);
      for (int32_t first = block.first; first <= block.last; first += pageCodePoints) {
        const int32_t last = std::min(block.last, first + pageCodePoints - 1);
        bool covered = false;
        // Glyph index 0 means that the font has no glyph. One covered code point is enough for the
        // page to be expected.
        for (int32_t cp = first; cp <= last; ++cp) covered = covered || FT_Get_Char_Index(face, cp) != 0;
        char pageName[128];
        std::snprintf(pageName, sizeof pageName, "%05X-%05X_%dx%d_%s_converted", first, last, w, h, block.block.c_str());
        if (!covered) {
          EXPECT_EQ(pages.count(pageName), 0u) << pageName << " has no glyph";
          continue;
        }
        expected.insert(pageName);
        ASSERT_EQ(pages.count(pageName), 1u) << pageName;
        const testing_support::Decoded& page = pages.at(pageName);
        const Grid grid = GridFor(last - first + 1);
        EXPECT_EQ(grid.columns, 16);
        EXPECT_EQ(page.width, grid.columns * w);
        EXPECT_EQ(page.height, grid.rows * h);
        EXPECT_LE(page.width, c.limit);
        EXPECT_LE(page.height, c.limit);
        // Each cell of the page is the same code point's cell of the whole sheet.
        for (int32_t k = 0; k <= last - first; ++k) {
          // The cell's place counted from the block's start. On a page that begins 400 code points
          // into the block, k = 5 is row 0, column 5, and K = 405; in a whole sheet of 32 columns
          // that is row 12, column 21.
          const int32_t K = first - block.first + k;
          for (int32_t y = 0; y < h; ++y) {
            const uint8_t* inPage = &page.pixels[static_cast<size_t>((k / 16 * h + y) * page.width + k % 16 * w)];
            const uint8_t* inWhole =
                &sheet.pixels[static_cast<size_t>((K / blockGrid.columns * h + y) * sheet.width + K % blockGrid.columns * w)];
            ASSERT_TRUE(std::equal(inPage, inPage + w, inWhole)) << pageName << " cell " << k << " row " << y;
          }
        }
      }
    }
    std::set<std::string> written;
    for (const auto& [name, page] : pages) written.insert(name);
    // Comparing the sets both ways also catches files that were not expected, such as an empty
    // page or a whole sheet left beside its pages.
    EXPECT_EQ(written, expected);
    // Keeps a case from passing without the paging it is there to test, or from paging when every
    // sheet fits.
    EXPECT_EQ(paged > 0, c.paged);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
}

// The metadata files list the pages written, each by its own range.
TEST(Formats, MetadataListsThePages) {
  TempDir dir;
  Bake({"--max-texture=400", "--format=png", "--metrics=" + dir / "m.json", "--fnt=" + dir / "f.fnt", "--fnt-astral",
        testing_support::kDejaVuSans, dir / "out", "16"});
  std::set<std::string> files;
  for (const auto& [name, bytes] : DirectoryContents(dir / "out")) files.insert(name);
  std::ifstream in(dir / "m.json");
  std::stringstream document;
  document << in.rdbuf();
  std::set<std::string> listed;
  // Relies on these four keys standing in this order with no spaces between them. The raw string
  // needs its own delimiter because the pattern holds a closing parenthesis followed by a quote.
  const std::regex sheet(R"re("file":"([^"]+)","block":"(\w+)","first":([0-9]+),"last":([0-9]+))re");
  const std::string text = document.str();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sheet); it != std::sregex_iterator(); ++it) {
    const testing_support::SheetName name = *ParseSheetName((*it)[1]);
    // The file name holds the range in hex and the JSON holds it in decimal: 1D400 is listed as
    // 119808.
    EXPECT_EQ(name.first, std::stoi((*it)[3]));
    EXPECT_EQ(name.last, std::stoi((*it)[4]));
    listed.insert((*it)[1]);
  }
  EXPECT_EQ(listed, files);
  EXPECT_TRUE(files.count("1D400-1D58F_25x16_MathematicalAlphanumericSymbols_converted.png")) << "a page";
  const std::vector<uint8_t> fnt = testing_support::ReadBytes(dir / "f.fnt");
  const std::string descriptor(fnt.begin(), fnt.end());
  size_t pages = 0;
  for (const std::string& file : files) {
    // The descriptor lies beside the out directory, so its entries carry that directory before the
    // file name.
    EXPECT_NE(descriptor.find("file=\"out/" + file + "\"\n"), std::string::npos) << file;
    ++pages;
  }
  // The spaces on both sides keep a count of 12 from matching 120.
  EXPECT_NE(descriptor.find(" pages=" + std::to_string(pages) + " "), std::string::npos);
}

// Bad values and combinations: one line, exit 1, nothing created. A limit
// below a page of 16 cells refuses those blocks, and the run goes on.
TEST(Formats, ErrorsAreOneLine) {
  TempDir dir;
  const std::string font = testing_support::kDejaVuSans;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--alpha"}, "Option \"--alpha\" needs --format=png"},
      {{"--alpha", "--format=tga-rows"}, "Option \"--alpha\" needs --format=png"},
      {{"--format=jpg"}, "Option \"--format\" needs tga, tga-rows or png, not \"jpg\""},
      {{"--format="}, "Option \"--format\" needs tga, tga-rows or png, not \"\""},
      {{"--max-texture=15"}, "Option \"--max-texture\" needs a number of pixels from 16 to 65535, not \"15\""},
      {{"--max-texture=65536"}, "Option \"--max-texture\" needs a number of pixels from 16 to 65535, not \"65536\""},
      {{"--max-texture=1k"}, "Option \"--max-texture\" needs a number of pixels from 16 to 65535, not \"1k\""},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options[0]);
    std::vector<std::string> args = options;
    args.insert(args.end(), {font, dir / "out"});
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + "\n");
    // Even the output directory must be absent, so the options have to be checked before it is
    // made.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // At 16 DejaVu Sans's cells are 25 pixels wide: a page of 16 is 400. Every
  // block is refused, one line each, and the run goes on to the last.
  const RunResult r = RunGlyphbake({"--max-texture=300", font, dir / "out", "16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("(Block \\w+ does not fit the texture limit 300 even in pages: a page "
                                                 "of 16 cells is 400 x 16 pixels, so it is not written\n)+")))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Block Specials does not fit the texture limit 300 even in pages: a page of 16 cells is "
                              "400 x 16 pixels, so it is not written\n") ||
              r.err.find("Block MathematicalAlphanumericSymbols") != std::string::npos);
  // Here the directory must exist, unlike in the cases above: the options are valid and the blocks
  // are refused one by one. For a missing path is_empty would throw.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace glyphbake
