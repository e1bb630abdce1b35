// Runs the built program as a user would and checks its files, messages and
// exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "command_line.h"
#include "font_face.h"
#include "sheet_plan.h"
#include "unknown_placeholder.h"
#include "test_support.h"
#include "sheet_files.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::DecodeWithStb;
using testing_support::DirectoryContents;
using testing_support::kFFont;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// Printed on standard error for a wrong argument count. The program's path stands in it as it was
// started, and --help words its first line differently, so the two texts are not interchangeable.
const std::string kUsage =
    std::string("Usage: ") + GLYPHBAKE_BINARY + " <font file> <target dir> [<desired height>]\nPlease read the docs!\n";

using testing_support::SheetName;

// Turns a name that does not parse into an exception, which fails the running test, so callers can
// use the result without checking. The qualified call inside reaches the shared parser rather than
// this function itself.
SheetName ParseSheetName(const std::string& name) {
  const std::optional<SheetName> parsed = testing_support::ParseSheetName(name);
  if (!parsed) throw std::runtime_error("not a sheet name: " + name);
  return *parsed;
}

// What FreeType says about a font, independently of the program.
struct FontFacts {
  // Names in the order of CharsetTable, which need not be alphabetical; pass them through Sorted
  // before comparing them with Keys.
  std::vector<std::string> coveredBlocks;
  int32_t missingCodePoint = -1;  // one without a glyph in a covered block
};

// Opens the font with FreeType alone and walks the inclusive ranges of CharsetTable up to the
// entry with a null name. A block counts as covered once one of its code points maps to a glyph
// index other than 0, which is FreeType's index for a missing glyph.
FontFacts FactsOf(const std::string& font) {
  FT_Library library;
  FT_Init_FreeType(&library);
  FT_Face face;
  EXPECT_EQ(FT_New_Face(library, font.c_str(), 0, &face), 0);
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  FontFacts facts;
  for (const CharsetEntry* e = CharsetTable; e->name != nullptr; ++e) {
    // Kept per block until the block is known to be covered: a gap in a block without glyphs has
    // no sheet in which its placeholder could be looked up.
    int32_t missing = -1;
    bool covered = false;
    for (int32_t cp = e->first; cp <= e->last; ++cp) {
      if (FT_Get_Char_Index(face, static_cast<FT_ULong>(cp)) != 0)
        covered = true;
      else if (missing < 0)
        missing = cp;
    }
    if (!covered) continue;
    facts.coveredBlocks.push_back(e->name);
    if (facts.missingCodePoint < 0) facts.missingCodePoint = missing;
  }
  // The face is released before its library, since FT_Done_FreeType would free the face as well
  // and leave the pointer dangling.
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return facts;
}

// The glyph-load messages a run must print: one per glyph of a covered block
// that FreeType fails to load at the run's size, in code-point order.
std::string ExpectedLoadFailures(const std::string& font, int32_t height) {
  SizedFace sized = SetupFace(font, height);
  FT_Face face = sized.face.get();
  FT_Vector delta{sized.metrics.subpixelDelta.x, sized.metrics.subpixelDelta.y};
  std::string text;
  for (const CharsetEntry* e = CharsetTable; e->name != nullptr; ++e) {
    for (int32_t cp = e->first; cp <= e->last; ++cp) {
      const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(cp));
      // Index 0 is a code point without a glyph, for which no message is expected. Uncovered
      // blocks need no test of their own: their code points all give 0 and drop out here.
      if (glyph == 0) continue;
      FT_Set_Transform(face, nullptr, &delta);
      if (FT_Error error = FT_Load_Glyph(face, glyph, FT_LOAD_RENDER))
        text += "FT_Load_Char failed: " + std::to_string(error) + "\n";
    }
  }
  return text;
}

// Both maps get the same keys, one for each decoded file, so a block found in one can be looked up
// in the other.
struct Baked {
  std::map<std::string, testing_support::Decoded> sheets;  // by block name
  std::map<std::string, SheetName> names;                  // by block name
};

// Decodes every file of a run; each must be a sheet of the size its name implies.
Baked DecodeSheets(const fs::path& dir) {
  Baked baked;
  for (const auto& [file, bytes] : DirectoryContents(dir)) {
    SCOPED_TRACE(file);
    const SheetName name = ParseSheetName(file);
    // The range in the name is inclusive, hence the + 1: 00020-0007F is 96 code points. The grid
    // for that count times the cell size must equal the decoded image.
    const Grid grid = GridFor(name.last - name.first + 1);
    const testing_support::Decoded decoded = DecodeWithStb(bytes);
    EXPECT_EQ(decoded.width, grid.columns * name.cellWidth);
    EXPECT_EQ(decoded.height, grid.rows * name.cellHeight);
    baked.sheets[name.block] = decoded;
    baked.names[name.block] = name;
  }
  return baked;
}

// The map yields its keys in ascending order, so expected lists must be sorted before the
// comparison.
std::vector<std::string> Keys(const Baked& baked) {
  std::vector<std::string> keys;
  for (const auto& entry : baked.sheets) keys.push_back(entry.first);
  return keys;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Returns a reference into CharsetTable, not a copy. Both ends of a range belong to the block; a
// code point outside the table throws and so fails the test.
const CharsetEntry& BlockOf(int32_t codePoint) {
  for (const CharsetEntry* e = CharsetTable; e->name != nullptr; ++e)
    if (codePoint >= e->first && codePoint <= e->last) return *e;
  throw std::runtime_error("code point in no block");
}

// The pixels of a code point's cell in its sheet.
std::vector<uint8_t> Cell(const Baked& baked, int32_t codePoint) {
  const CharsetEntry& entry = BlockOf(codePoint);
  // at() throws when the block has no sheet, so a missing sheet fails the test instead of reading
  // as an empty cell.
  const SheetName& name = baked.names.at(entry.name);
  const testing_support::Decoded& sheet = baked.sheets.at(entry.name);
  const Grid grid = GridFor(entry.last - entry.first + 1);
  const int32_t k = codePoint - entry.first;
  // Cells run left to right, then down. % and * bind equally and from the left, so this is (k %
  // columns) * cellWidth: with 32 columns, k = 40 lies in column 8 of row 1.
  const int32_t x0 = k % grid.columns * name.cellWidth, y0 = k / grid.columns * name.cellHeight;
  std::vector<uint8_t> cell;
  for (int32_t y = 0; y < name.cellHeight; ++y)
    for (int32_t x = 0; x < name.cellWidth; ++x)
      cell.push_back(sheet.pixels[static_cast<size_t>((y0 + y) * sheet.width + x0 + x)]);
  return cell;
}

// Draws the placeholder with the cell as its whole sheet, to be compared with what Cell cuts out.
// As the picture comes from PutUnknown itself, such a comparison tests where the program puts
// placeholders, not how they look.
std::vector<uint8_t> PlaceholderCell(int32_t cellWidth, int32_t cellHeight) {
  std::vector<uint8_t> cell(static_cast<size_t>(cellWidth * cellHeight), 0);
  PutUnknown(cellWidth, cellHeight, cell.data(), 0, 0, cellWidth, cellHeight);
  return cell;
}

// The cell as FreeType renders the glyph, placed at the pen position by hand.
std::vector<uint8_t> FreeTypeCell(const std::string& font, int32_t height, int32_t codePoint) {
  SizedFace sized = SetupFace(font, height);
  const CellMetrics& m = sized.metrics;
  FT_Face face = sized.face.get();
  FT_Vector delta{m.subpixelDelta.x, m.subpixelDelta.y};
  // The shift must be set before the load, because FreeType applies the transform while loading
  // the glyph.
  FT_Set_Transform(face, nullptr, &delta);
  // Without FT_LOAD_COLOR FreeType turns colour bitmaps into grey, so the copy below has to deal
  // with one bit or one byte a pixel.
  EXPECT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(codePoint), FT_LOAD_RENDER), 0);
  const FT_Bitmap& b = face->glyph->bitmap;
  std::vector<uint8_t> cell(static_cast<size_t>(m.cellWidth * m.cellHeight), 0);
  for (int r = 0; r < static_cast<int>(b.rows); ++r) {
    for (int c = 0; c < static_cast<int>(b.width); ++c) {
      // bitmap_top counts upwards from the baseline while cell rows count downwards, hence the
      // minus. With penY 20 and bitmap_top 15, bitmap row 0 lands in cell row 5.
      const int x = m.penX + face->glyph->bitmap_left + c, y = m.penY - face->glyph->bitmap_top + r;
      // Parts of the bitmap beyond the cell are cut off, the rule the sheets must follow for
      // glyphs larger than their cell.
      if (x < 0 || x >= m.cellWidth || y < 0 || y >= m.cellHeight) continue;
      // The step between rows is pitch, not width: a row can be padded, and a monochrome one packs
      // eight pixels to a byte.
      const uint8_t* row = b.buffer + r * b.pitch;
      // In monochrome rows the leftmost pixel is the high bit: column 10 is bit 5 of byte 1, and
      // the bit becomes 0 or 255.
      const uint8_t v = b.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[c / 8] >> (7 - c % 8)) & 1) * 255 : row[c];
      cell[static_cast<size_t>(y * m.cellWidth + x)] = v;
    }
  }
  return cell;
}

// Sum of the pixel values, kept in 64 bits; 0 means a blank cell.
int64_t Ink(const std::vector<uint8_t>& pixels) {
  int64_t sum = 0;
  for (uint8_t p : pixels) sum += p;
  return sum;
}

// ---- Command line ----------------------------------------------------------

TEST(CommandLine, WrongArgumentCountPrintsUsageAndCreatesNothing) {
  TempDir dir;
  const std::string target = dir / "out";
  // Two or three arguments are valid, so one, four and none are tried.
  for (const auto& args : {std::vector<std::string>{kFFont}, {kFFont, target, "16", "extra"}, {}}) {
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(CommandLine, RefusesHeightsOutsideTheSupportedRangeBeforeCreatingAnything) {
  TempDir dir;
  const std::string target = dir / "out";
  // The second value is the number the message must show, which is the one parsed from the
  // argument: "abc" reads as 0 and "7000px" as 7000. 6179 is the first height above the limit.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "0"}, {"0", "0"}, {"-20", "-20"}, {"6179", "6179"}, {"7000px", "7000"}};
  for (auto [argument, value] : cases) {
    SCOPED_TRACE(argument);
    const RunResult r = RunGlyphbake({kFFont, target, argument});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Desired height ") + value + " is outside the supported range 1 to 6178\n");
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(CommandLine, HeightIsReadLikeAtoi) {
  // Leading blanks and trailing text are accepted, and leaving the height out means 112.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 112}, {{"64"}, 64}, {{"64px"}, 64}, {{"  48"}, 48}};
  for (const auto& [height, expected] : cases) {
    TempDir dir;
    // This font scales, so the height in the sheet name follows the argument. The fixture font
    // would not do here: its cells stay 8 high whether 18 or the default is asked for.
    std::vector<std::string> args{testing_support::kDejaVuSans, dir / "out"};
    args.insert(args.end(), height.begin(), height.end());
    const RunResult r = RunGlyphbake(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = ParseSheetName(DirectoryContents(dir / "out").begin()->first).block;
    EXPECT_EQ(ParseSheetName(DirectoryContents(dir / "out").begin()->first).cellHeight, expected) << name;
  }
}

TEST(CommandLine, DirectoryFailures) {
  TempDir dir;
  // The parents are absent too, and the run must not create them; the system's own error text ends
  // the message.
  const std::string missingParent = dir / "no/such/dir";
  RunResult r = RunGlyphbake({kFFont, missingParent});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to create directory \"" + missingParent + "\": No such file or directory\n");

  // An existing directory is accepted without a word.
  fs::create_directory(dir / "existing");
  r = RunGlyphbake({kFFont, dir / "existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DirectoryContents(dir / "existing").size(), 3u);
}

// The target directory is made before the font is opened, so a font that fails leaves it behind,
// empty. The messages are regular expressions because the number of the charmap error is left
// open.
TEST(CommandLine, FontFailuresLeaveTheNewDirectoryBehind) {
  TempDir dir;
  testing_support::WriteBytes(dir / "not-a-font.ttf", {'h', 'e', 'l', 'l', 'o'});
  const struct {
    std::string font;
    std::string message;
  } cases[] = {
      {dir / "not-a-font.ttf", "^FT_New_Face failed: 2\n$"},
      {dir / "missing.ttf", "^FT_New_Face failed: 1\n$"},
      {testing_support::kFixtureDir + "/no_unicode.bdf", "^FT_Select_Charmap failed: -?[0-9]+\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.font);
    const std::string target = dir / "out";
    // Removed for each case, so that is_directory below proves that this run made it.
    fs::remove_all(target);
    const RunResult r = RunGlyphbake({c.font, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.message))) << r.err;
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST(CommandLine, BadThreadSettingIsRefused) {
  TempDir dir;
  // Decimal digits only: no sign, no blanks.
  for (const char* setting : {"0", "x", "", "-3", "2x", " 4", "+4", "4 ", "1025", "99999999999999999999"}) {
    // 1025 is one past the upper limit, and the twenty nines do not fit in 64 bits, so a parser
    // that wraps around or stops at the first non-digit would be caught.
    const RunResult r = RunGlyphbake({kFFont, dir / "out"}, RunOptions{{{"GLYPHBAKE_THREADS", setting}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("GLYPHBAKE_THREADS must be a whole number from 1 to 1024, not \"") + setting + "\"\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// Options: --help and --version answer on standard output and create nothing;
// a bad option is one line naming it; "--" makes a name that looks like an
// option an argument.
TEST(CommandLine, HelpAndVersionExitZeroAndCreateNothing) {
  TempDir dir;
  const std::string target = dir / "out";
  // A request for help or the version wins wherever it stands, even beside arguments that would be
  // enough for a run.
  const std::vector<std::vector<std::string>> calls = {
      {"--help"}, {kFFont, target, "--help"}, {"--help", kFFont}, {"--version", kFFont, target, "16"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.front());
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(target));
    if (args.front() == "--version" || args.back() == "--version") {
      EXPECT_TRUE(std::regex_match(r.out, std::regex("glyphbake [0-9]+\\.[0-9]+\\.[0-9]+\nblocks of Unicode [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    } else {
      // rfind starting at position 0 can match only there, which makes this a test of the prefix.
      EXPECT_EQ(r.out.rfind(std::string("Usage: ") + GLYPHBAKE_BINARY + " [<options>] <font file> <target dir>", 0), 0u)
          << r.out;
      for (const char* mentioned : {"--help", "--version", "GLYPHBAKE_THREADS", "1 to 6178"})
        EXPECT_NE(r.out.find(mentioned), std::string::npos) << mentioned;
    }
  }
}

TEST(CommandLine, BadOptionsAreOneLineAndCreateNothing) {
  TempDir dir;
  const std::string target = dir / "out";
  // The message names the option without its "=" part. Shortened names are not completed, so
  // "--hel" is unknown, and "--version=" counts as giving a value though nothing follows the sign.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frobnicate", kFFont, target}, "Unknown option \"--frobnicate\""},
      {{kFFont, target, "--frobnicate=3"}, "Unknown option \"--frobnicate\""},
      {{kFFont, target, "--hel"}, "Unknown option \"--hel\""},
      {{"--help=yes", kFFont, target}, "Option \"--help\" takes no value"},
      {{"--version=", kFFont, target}, "Option \"--version\" takes no value"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  TempDir dir;
  const std::string font = dir / "--font.bdf";
  fs::copy_file(kFFont, font);
  // Names after "--" are arguments, even "--help"; "-" and "-x" always are.
  const RunResult r = RunGlyphbake({"--", font, dir / "--help", "16"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_empty(dir / "--help"));
  // "-x" is taken as the font's name. As no such file exists, opening it gives error 1, by which
  // time the target named "-" has been created.
  const RunResult single = RunGlyphbake({"-x", dir / "-"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, "FT_New_Face failed: 1\n");
  EXPECT_TRUE(fs::is_directory(dir / "-"));
  // A second "--" is an argument too, here one too many.
  const RunResult extra = RunGlyphbake({"--", font, dir / "out", "16", "--"});
  // The first "--" is not counted, which leaves font, target, height and the second "--": four
  // arguments where three are the limit.
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, kUsage);
}

// ---- Sheets ----------------------------------------------------------------

TEST(Sheets, FixtureFontGivesOneSheetPerCoveredBlock) {
  TempDir dir;
  const RunResult r = RunGlyphbake({kFFont, dir / "out", "18"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Baked baked = DecodeSheets(dir / "out");
  // GreekAndCoptic holds only the block's last code point.
  EXPECT_EQ(Keys(baked), Sorted({"BasicLatin", "GreekAndCoptic", "BoxDrawing"}));
  EXPECT_EQ(baked.names.at("BasicLatin").cellWidth, 6);
  EXPECT_EQ(baked.names.at("BasicLatin").cellHeight, 8) << "the strike's height, not the desired one";

  // The "F": 5 x 6 bits with its top row at the ascent line (row 0 of the cell).
  const std::vector<std::string> f = {"#####.", "#.....", "####..", "#.....", "#.....", "#.....", "......", "......"};
  // '#' becomes 255 and '.' becomes 0, giving the 48 bytes of a 6 x 8 cell in row order.
  std::vector<uint8_t> expectedF;
  for (const std::string& row : f)
    for (char ch : row) expectedF.push_back(ch == '#' ? 255 : 0);
  EXPECT_EQ(Cell(baked, 'F'), expectedF);
  EXPECT_EQ(Cell(baked, ' '), std::vector<uint8_t>(48, 0)) << "an empty glyph leaves its cell empty";
  EXPECT_EQ(Cell(baked, 'G'), PlaceholderCell(6, 8));
  // The first code point of a block in which the last alone has a glyph: that one glyph is enough
  // for a sheet, and the others show the placeholder.
  EXPECT_EQ(Cell(baked, 0x370), PlaceholderCell(6, 8));
  EXPECT_EQ(Cell(baked, 0x2500), std::vector<uint8_t>(48, 255));
}

TEST(Sheets, TargetThatIsAPlainFileStopsAtTheFirstSheet) {
  TempDir dir;
  const std::string target = dir / "plain";
  testing_support::WriteBytes(target, {'x'});
  // The path exists, so no directory error comes. The run stops when the first sheet's file is to
  // be created beneath it.
  const RunResult r = RunGlyphbake({kFFont, target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to create \"" + target + "/00020-0007F_6x8_BasicLatin_converted.tga\": Not a directory\n");
}

// The block's glyph messages come before the failure to create its file, as
// if the file were opened once the sheet is drawn.
TEST(Sheets, GlyphMessagesComeBeforeTheCreateFailure) {
  TempDir dir;
  const std::string font = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, font, {'g', 'A'});
  const std::string target = dir / "plain";
  testing_support::WriteBytes(target, {'x'});
  // With four threads, later blocks may be in work when the first file fails. Messages for their
  // glyphs, such as composites built on A, must not appear: the two lines expected belong to A and
  // g of BasicLatin.
  for (const char* threads : {"1", "4"}) {
    const RunResult r = RunGlyphbake({font, target, "24"}, RunOptions{{{"GLYPHBAKE_THREADS", threads}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FT_Load_Char failed: 20\nFT_Load_Char failed: 20\nFailed to create \"" + target +
                         "/00020-0007F_37x24_BasicLatin_converted.tga\": Not a directory\n");
  }
}

TEST(Sheets, TrailingSlashGivesTwoSlashesAndTheSameFiles) {
  TempDir dir;
  const RunResult r = RunGlyphbake({kFFont, dir / "out/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(DirectoryContents(dir / "out").size(), 3u);
  const std::string target = dir / "plain";
  testing_support::WriteBytes(target, {'x'});
  // The message shows the path as joined: the slash given here is kept and the program adds its
  // own.
  EXPECT_EQ(RunGlyphbake({kFFont, target + "/"}).err,
            "Failed to create \"" + target + "//00020-0007F_6x8_BasicLatin_converted.tga\": Not a directory\n");
}

TEST(Sheets, StaleFilesAreReplacedAndOthersLeftAlone) {
  TempDir fresh, reused;
  ASSERT_EQ(RunGlyphbake({kFFont, fresh / "out"}).status, 0);
  fs::create_directory(reused / "out");
  const std::string sheet = reused / "out/00020-0007F_6x8_BasicLatin_converted.tga";
  // The new sheet has 96 cells of 48 pixels, 4608 in all, far below this length. An old file
  // overwritten without being cut would keep a tail and fail the comparison.
  testing_support::WriteBytes(sheet, std::vector<uint8_t>(100000, 0x5A));
  testing_support::WriteBytes(reused / "out/notes.txt", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(RunGlyphbake({kFFont, reused / "out"}).status, 0);
  auto files = DirectoryContents(reused / "out");
  EXPECT_EQ(files["notes.txt"], std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  // Taken out after its own check, so that what is left can be compared with a run into a new
  // directory.
  files.erase("notes.txt");
  EXPECT_EQ(files, DirectoryContents(fresh / "out"));
}

TEST(Sheets, OverWideSheetIsRefusedAndTheRunGoesOn) {
  TempDir dir;
  // Cells 3000 pixels wide in 32 columns make 96000, more than the 16-bit size fields of a TGA
  // header hold. The refusal drops that sheet alone, yet the exit status becomes 1.
  const RunResult r = RunGlyphbake({testing_support::kFixtureDir + "/wide_cells.bdf", dir / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Sheet of block CJKCompatibilityIdeographsSupplement would be 96000 x 136 pixels; a TGA sheet is "
            "at most 65535 x 65535, so it is not written\n");
  const Baked baked = DecodeSheets(dir / "out");
  EXPECT_EQ(Keys(baked), std::vector<std::string>{"BasicLatin"});
  EXPECT_EQ(baked.names.at("BasicLatin").cellWidth, 3000);
}

// A write that fails part-way (here at a file size limit) ends the run with a
// message naming the sheet, and leaves no file under its name.
TEST(Sheets, WriteFailureLeavesNoPartialSheet) {
  TempDir dir;
  RunOptions options;
  options.fileSizeLimit = 20000;
  const RunResult r = RunGlyphbake({testing_support::kDejaVuSans, dir / "out", "40"}, options);
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  // The pattern must match the whole of standard error, so a second message would fail here. The
  // captured path points into r.err, which therefore has to outlive m.
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex("Failed to write \"(.*)\": File too large\n"))) << r.err;
  EXPECT_FALSE(fs::exists(m[1].str()));
  for (const auto& [file, bytes] : DirectoryContents(dir / "out")) {
    SCOPED_TRACE(file);
    // Sheets finished before the failure may stay, but they have to be whole: within the limit and
    // decodable to the size in their name.
    EXPECT_LE(bytes.size(), 20000u);
    DecodeSheets(dir / "out");
  }
}

// A sheet whose first write fails still reports the glyphs of its block that
// come after that write, before the failure, as if written once drawn.
TEST(Sheets, GlyphMessagesComeBeforeTheWriteFailure) {
  TempDir dir;
  const std::string font = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, font, {'g', 'A'});
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    RunOptions options{{{"GLYPHBAKE_THREADS", threads}}};
    options.fileSizeLimit = 600;  // stderr, a file here, stays below it
    const RunResult r = RunGlyphbake({font, dir / "out", "24"}, options);
    EXPECT_EQ(r.status, 1);
    // / binds tighter than +, so dir / "out" is formed first and then joined to the text.
    EXPECT_EQ(r.err, "FT_Load_Char failed: 20\nFT_Load_Char failed: 20\nFailed to write \"" + dir / "out" +
                         "/00020-0007F_37x24_BasicLatin_converted.tga\": File too large\n");
  }
}

// ---- Coverage report -------------------------------------------------------

// --report adds a summary on standard output and changes nothing else: each
// sheet's counts agree with FreeType's character map and the glyphs that fail,
// its bytes with the file, and the total with the sum.
TEST(Report, SummarisesEachSheetAndChangesNothingElse) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, broken, {'g', 'A', 0x416});
  // The reference run without --report, whose messages and files the reporting run must repeat
  // exactly.
  const RunResult plain = RunGlyphbake({broken, dir / "plain", "24"});
  const RunResult r = RunGlyphbake({"--report", broken, dir / "out", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, plain.err);
  EXPECT_EQ(plain.out, "");
  const auto files = DirectoryContents(dir / "out");
  EXPECT_TRUE(files == DirectoryContents(dir / "plain")) << "the sheets differ";

  // Report rows name blocks while the directory holds file names; this map leads from a row to the
  // file whose size it must state.
  std::map<std::string, std::string> fileOfBlock;
  for (const auto& [file, bytes] : files) fileOfBlock[ParseSheetName(file).block] = file;
  // The expected counts are worked out afresh with FreeType rather than taken from the program's
  // messages.
  SizedFace sized = SetupFace(broken, 24);
  FT_Face face = sized.face.get();
  const FT_Vector delta{sized.metrics.subpixelDelta.x, sized.metrics.subpixelDelta.y};
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(std::regex_match(line, std::regex("block +range +glyphs +placeholders +failed +bytes"))) << line;
  // The groups are block, first and last code point, then glyphs, placeholders, failed and bytes
  // as 4 to 7.
  const std::regex row("(\\w+) +U\\+([0-9A-F]{4,5})-U\\+([0-9A-F]{4,5}) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)");
  const std::regex totalRow("([0-9]+) sheets +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)");
  int64_t glyphs = 0, placeholders = 0, failed = 0, bytes = 0;
  size_t sheets = 0;
  std::string failures;  // the lines after the total, one per glyph that failed
  // The loop ends with the total still held in line, where it is matched again below. If no total
  // comes, the loop runs to the end of the output and that later match fails.
  while (std::getline(lines, line) && !std::regex_match(line, totalRow)) {
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row));
    // The block is found by its code point, not by its printed name, so the name can then be
    // tested against the table.
    const CharsetEntry& entry = BlockOf(std::stoi(m[2], nullptr, 16));
    EXPECT_EQ(m[1].str(), entry.name);
    int64_t mapped = 0, failing = 0;
    for (int32_t cp = entry.first; cp <= entry.last; ++cp) {
      const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(cp));
      if (glyph == 0) continue;
      ++mapped;
      // FT_Set_Transform takes a pointer to a non-const vector, so the constant delta is copied.
      FT_Vector shift = delta;
      FT_Set_Transform(face, nullptr, &shift);
      const FT_Error error = FT_Load_Glyph(face, glyph, FT_LOAD_RENDER);
      failing += error != 0;
      char name[16];
      // %04X pads to four digits but lets larger code points have more: U+0041, U+1F600.
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      if (error != 0)
        failures += "failed " + std::string(name) + " in " + entry.name + ": " + FreeTypeErrorText(error) +
                    " (FreeType error " + std::to_string(error) + ")\n";
    }
    // The three counts divide the block between them. With 94 of 96 code points mapped and 2 of
    // those failing, the row must show 92 glyphs, 2 failed and 2 placeholders: a failed glyph is
    // not counted as a placeholder although its cell shows one.
    EXPECT_EQ(std::stoll(m[4]), mapped - failing);
    EXPECT_EQ(std::stoll(m[6]), failing);
    EXPECT_EQ(std::stoll(m[5]), entry.last - entry.first + 1 - mapped);
    EXPECT_EQ(std::stoll(m[7]), static_cast<int64_t>(files.at(fileOfBlock.at(entry.name)).size()));
    glyphs += std::stoll(m[4]);
    placeholders += std::stoll(m[5]);
    failed += std::stoll(m[6]);
    bytes += std::stoll(m[7]);
    ++sheets;
  }
  EXPECT_EQ(sheets, files.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, totalRow)) << line;
  EXPECT_EQ(std::stoul(m[1]), files.size());
  EXPECT_EQ(std::stoll(m[2]), glyphs);
  EXPECT_EQ(std::stoll(m[3]), placeholders);
  EXPECT_EQ(std::stoll(m[4]), failed);
  EXPECT_EQ(std::stoll(m[5]), bytes);
  // The three glyphs broken on purpose are the minimum; composites that use them add to the count.
  EXPECT_GE(failed, 3);
  // Takes what follows the total up to the end, so an extra or misplaced line there fails the
  // comparison.
  const std::string rest(std::istreambuf_iterator<char>(lines), {});
  EXPECT_EQ(rest, failures);
  // Ties the list to a glyph known to be broken, so that two empty strings could not pass.
  EXPECT_NE(failures.find("failed U+0041 in BasicLatin: "), std::string::npos) << failures;
}

// ---- Real fonts ------------------------------------------------------------

struct FontCase {
  std::string font;
  int32_t height;
  std::vector<int32_t> codePoints;  // cells compared with FreeType's own rendering
};

// How the case shows in test listings.
void PrintTo(const FontCase& c, std::ostream* out) {
  *out << fs::path(c.font).filename().string() << " at " << c.height;
}

class RealFont : public testing::TestWithParam<FontCase> {};

// Bakes one font, then compares the set of sheets with FactsOf, chosen glyphs with FreeTypeCell
// and one gap with the placeholder. A font that is not installed skips its case instead of failing
// it.
TEST_P(RealFont, SheetsHoldFreeTypesBitmapsAndThePlaceholder) {
  const FontCase& c = GetParam();
  if (!fs::exists(c.font)) GTEST_SKIP() << c.font << " is not installed";
  TempDir dir;
  const RunResult r = RunGlyphbake({c.font, dir / "out", std::to_string(c.height)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Baked baked = DecodeSheets(dir / "out");
  const FontFacts facts = FactsOf(c.font);
  EXPECT_EQ(Keys(baked), Sorted(facts.coveredBlocks));
  // The sheets of a run share one cell size, so the first name will do for the placeholder,
  // whichever block the gap lies in.
  const SheetName& any = baked.names.begin()->second;
  for (int32_t cp : c.codePoints) {
    SCOPED_TRACE(cp);
    const std::vector<uint8_t> cell = Cell(baked, cp);
    EXPECT_EQ(cell, FreeTypeCell(c.font, c.height, cp));
    // Without this, two blank cells would count as a match.
    EXPECT_GT(Ink(cell), 0);
  }
  // -1 lies in no block, so the test must stop here if the font has no gap in its covered blocks.
  ASSERT_GE(facts.missingCodePoint, 0);
  EXPECT_EQ(Cell(baked, facts.missingCodePoint), PlaceholderCell(any.cellWidth, any.cellHeight));
}

// The lambda makes the last part of each test's name from the font and height. GoogleTest needs
// these parts to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fonts, RealFont,
    testing::Values(FontCase{testing_support::kDejaVuSans, 112, {'A', 'g', 0x416, 0x2603}},
                    FontCase{testing_support::kDejaVuSans, 16, {'A', 'g', 0xE9}},
                    FontCase{kFFont, 8, {'F'}},
                    FontCase{"/usr/share/fonts/opentype/terminus/terminus-normal.otb", 18, {'A', 'g', 0x416}},
                    FontCase{"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", 112, {0x2603, 0x2764}}),
    [](const testing::TestParamInfo<FontCase>& info) {
      return testing_support::FontCaseName(info.param.font, info.param.height);
    });

TEST(RealFonts, ColourEmojiComeOutAsGrey) {
  const std::string font = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  if (!fs::exists(font)) GTEST_SKIP() << font << " is not installed";
  TempDir dir;
  ASSERT_EQ(RunGlyphbake({font, dir / "out"}).status, 0);
  const Baked baked = DecodeSheets(dir / "out");
  const std::vector<uint8_t> snowman = Cell(baked, 0x2603);
  // Counts distinct levels: a monochrome cell would have two at most.
  const std::set<uint8_t> levels(snowman.begin(), snowman.end());
  EXPECT_GT(levels.size(), 20u) << "grey levels, not a monochrome or empty cell";
  // No height was given, so 112 was asked for; the cell takes the height of the font's bitmaps
  // instead.
  EXPECT_EQ(baked.names.at("MiscellaneousSymbols").cellHeight, 128);
}

TEST(RealFonts, GlyphsThatFailToLoadAreReportedInOrderAndShowThePlaceholder) {
  TempDir dir;
  const std::string font = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, font, {'g', 'A', 0x416});
  const RunResult r = RunGlyphbake({font, dir / "out", "32"});
  // Glyphs that fail to load are reported but do not by themselves make the run fail.
  EXPECT_EQ(r.status, 0);
  // Composite glyphs built from the broken ones fail as well.
  EXPECT_EQ(r.err, ExpectedLoadFailures(font, 32));
  EXPECT_TRUE(r.err.starts_with("FT_Load_Char failed: 20\n")) << r.err;
  const Baked baked = DecodeSheets(dir / "out");
  const SheetName& name = baked.names.at("BasicLatin");
  // 0x416 lies in another block than the first two, yet the cell size of BasicLatin holds for it,
  // being the same throughout the run.
  for (int32_t cp : {0x41, 0x67, 0x416}) EXPECT_EQ(Cell(baked, cp), PlaceholderCell(name.cellWidth, name.cellHeight));
  // The reference is drawn from the undamaged font: a glyph next to a broken one must come out as
  // if nothing were wrong.
  EXPECT_EQ(Cell(baked, 'B'), FreeTypeCell(testing_support::kDejaVuSans, 32, 'B'));
}

// Every file and every message must be the same whatever the number of threads.
TEST(Threads, OutputIsTheSameForEveryThreadCount) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, broken, {'g', 'A', 0x416});
  const std::pair<std::string, std::string> cases[] = {
      {testing_support::kDejaVuSans, "40"},
      {kFFont, "8"},
      {testing_support::kFixtureDir + "/far_glyphs.bdf", "8"},
      {broken, "24"},
      {"/usr/share/fonts/opentype/terminus/terminus-normal.otb", "16"},
      // Cells so large that 7 threads make bands together, cell by cell.
      {broken, "640"},
      // More sheets than may be open at once are taken ahead of one still
      // being made, which is finished first.
      {"/usr/share/fonts/opentype/unifont/unifont.otf", "8"},
  };
  for (const auto& [font, height] : cases) {
    if (!fs::exists(font)) continue;
    SCOPED_TRACE(font + " at " + height);
    // One thread sets the reference for files, messages and status, against which 2 and 7 threads
    // are then held.
    const RunResult one = RunGlyphbake({font, dir / "t1", height}, RunOptions{{{"GLYPHBAKE_THREADS", "1"}}});
    ASSERT_EQ(one.status, 0) << one.err;
    const auto expected = DirectoryContents(dir / "t1");
    // Guards against a run that writes nothing, which would agree with others that write nothing.
    EXPECT_FALSE(expected.empty());
    for (const char* threads : {"2", "7"}) {
      SCOPED_TRACE(threads);
      const std::string target = dir / (std::string("t") + threads);
      const RunResult r = RunGlyphbake({font, target, height}, RunOptions{{{"GLYPHBAKE_THREADS", threads}}});
      EXPECT_EQ(r.status, one.status);
      EXPECT_EQ(r.err, one.err);
      // Compared inside EXPECT_TRUE so that a failure prints one sentence and not the bytes of the
      // sheets.
      EXPECT_TRUE(DirectoryContents(target) == expected) << "the sheets differ";
      // The next font uses the same directory names, and sheets left here would be counted as its
      // output.
      fs::remove_all(target);
    }
    fs::remove_all(dir / "t1");
  }
}

// The sheets and messages are those of baking each whole sheet in memory on
// one thread, placeholders drawn pixel by pixel, and encoding it at once.
TEST(Threads, OutputIsThatOfWholeSheetBaking) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, broken, {'g', 'A', 0x416});
  const std::pair<std::string, std::string> cases[] = {
      {broken, "40"},
      {kFFont, "8"},
      {"/usr/share/fonts/opentype/terminus/terminus-normal.otb", "16"},
      // Cells wide enough that most zeros beside the glyphs are dropped from the strips.
      {broken, "160"},
      // Cells so wide that each is encoded row by row where it is rendered,
      // and strips are joined from those rows.
      {broken, "300"},
  };
  for (const auto& [font, height] : cases) {
    if (!fs::exists(font)) continue;
    SCOPED_TRACE(font + " at " + height);
    RunOptions whole;
    // The reference comes from a second program, run with the same font and height, so this
    // catches faults that the thread comparison above would miss because they are alike for every
    // thread count.
    whole.program = WHOLE_SHEETS_BINARY;
    const RunResult expected = RunGlyphbake({font, dir / "whole", height}, whole);
    ASSERT_EQ(expected.status, 0) << expected.err;
    const RunResult r = RunGlyphbake({font, dir / "banded", height}, RunOptions{{{"GLYPHBAKE_THREADS", "5"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_TRUE(DirectoryContents(dir / "banded") == DirectoryContents(dir / "whole")) << "the sheets differ";
    // Both directories are used again by the next case and have to start out absent.
    fs::remove_all(dir / "whole");
    fs::remove_all(dir / "banded");
  }
}

}  // namespace
}  // namespace glyphbake
