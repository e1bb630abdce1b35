// Runs the program against failing disks, limits, permissions, kills and bad
// fonts: every case must end with a documented message and status, and every
// file under a sheet's name must be a whole sheet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "sheet_plan.h"
#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::DirectoryContents;
using testing_support::NoPartialFiles;
using testing_support::kFFont;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;


// Every file under a sheet's name decodes to the size its name implies;
// temporary files are told apart by their name.
void ExpectOnlyWholeSheets(const fs::path& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& [name, bytes] : DirectoryContents(dir)) {
    const std::optional<testing_support::SheetName> sheet = testing_support::ParseSheetName(name);
    if (!sheet) {
      EXPECT_NE(name.find(".tga.part-"), std::string::npos) << "unexpected file " << name;
      continue;
    }
    SCOPED_TRACE(name);
    const Grid grid = GridFor(sheet->last - sheet->first + 1);
    testing_support::Decoded decoded;
    ASSERT_NO_THROW(decoded = testing_support::DecodeWithStb(bytes));
    EXPECT_EQ(decoded.width, grid.columns * sheet->cellWidth);
    EXPECT_EQ(decoded.height, grid.rows * sheet->cellHeight);
  }
}

TEST(Faults, FullDiskEndsWithTheSheetAndTheReason) {
  TempDir dir;
  const testing_support::SmallDisk disk(dir / "disk", "256k");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  const RunResult r = RunGlyphbake({testing_support::kDejaVuSans, disk / "out", "48"});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.err, m, std::regex("Failed to write \"(.*)\": No space left on device\n"))) << r.err;
  if (m.size() > 1) {
    EXPECT_FALSE(fs::exists(m[1].str()));
  }
  ExpectOnlyWholeSheets(disk / "out");
  EXPECT_TRUE(NoPartialFiles(disk / "out"));
}

// With SIGXFSZ ignored by whoever started the run, and with its default action
// (which ends a process at the limit), the run reports the write that failed;
// also at cells so large that 7 threads make bands together, as tasks.
TEST(Faults, FileSizeLimit) {
  const std::string heights[] = {"48", "640"};
  for (int c = 0; c < 4; ++c) {
    const std::string& height = heights[c / 2];
    const bool defaultAction = c % 2 == 1;
    SCOPED_TRACE(height + (defaultAction ? " with the default action" : ""));
    TempDir dir;
    RunOptions options;
    options.fileSizeLimit = 50000;
    if (height == "640") options.env["GLYPHBAKE_THREADS"] = "7";
    if (defaultAction) options.inChild = [] { ::signal(SIGXFSZ, SIG_DFL); };
    const RunResult r = RunGlyphbake({testing_support::kDejaVuSans, dir / "out", height}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Failed to write \".*\": File too large\n"))) << r.err;
    ExpectOnlyWholeSheets(dir / "out");
    EXPECT_TRUE(NoPartialFiles(dir / "out"));
  }
}

TEST(Faults, TargetTheUserCannotWrite) {
  TempDir dir;
  const std::string target = dir / "locked";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::all);
  const auto [options, font] = testing_support::Unprivileged(dir);
  const RunResult r = RunGlyphbake({font, target}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to create \"" + target + "/00020-0007F_6x8_BasicLatin_converted.tga\": Permission denied\n");
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(Faults, TargetThroughADanglingLink) {
  TempDir dir;
  const std::string link = dir / "out";
  fs::create_symlink(dir / "nowhere/deeper", link);
  const RunResult r = RunGlyphbake({kFFont, link});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to create \"" + link + "/00020-0007F_6x8_BasicLatin_converted.tga\": No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A run killed while it writes large sheets leaves whole sheets under their
// names and nothing else but temporary files.
TEST(Faults, KilledRunLeavesNoIncompleteSheet) {
  for (double seconds : {0.02, 0.1, 0.25}) {
    for (const char* threads : {"2", "8"}) {
      SCOPED_TRACE(std::to_string(seconds) + " s on " + threads + " threads");
      TempDir dir;
      RunOptions options;
      options.killAfterSeconds = seconds;
      options.env["GLYPHBAKE_THREADS"] = threads;
      const RunResult r = RunGlyphbake({testing_support::kDejaVuSans, dir / "out", "300"}, options);
      EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << r.status;
      ExpectOnlyWholeSheets(dir / "out");
    }
  }
}

// What a run on a damaged font may end with: success, with only glyph-load
// messages, or one documented failure line.
void ExpectDocumentedOutcome(const RunResult& r, const fs::path& out) {
  ASSERT_LT(r.status, 128) << "crashed: " << r.err;
  std::istringstream lines(r.err);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  static const std::regex loadFailure("FT_Load_Char failed: -?\\d+");
  static const std::regex fatal(
      "(FT_(New_Face|Select_Charmap|Select_Size|Set_Pixel_Sizes) failed: -?\\d+)|(Cannot size \".*\": its line height is 0 "
      "at pixel size -?\\d+)|(Sheet of block \\w+ would be -?\\d+ x -?\\d+ pixels; a TGA sheet is at most 65535 x 65535, "
      "so it is not written)");
  size_t loadFailures = 0;
  for (const std::string& line : all) loadFailures += std::regex_match(line, loadFailure);
  if (r.status == 0) {
    EXPECT_EQ(loadFailures, all.size()) << r.err;
  } else {
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::regex_match(all.back(), fatal)) << all.back();
  }
  ExpectOnlyWholeSheets(out);
  EXPECT_TRUE(NoPartialFiles(out));
}

TEST(BadFonts, TruncatedAndDamagedFontsEndCleanly) {
  TempDir dir;
  const std::vector<uint8_t> font = ReadBytes(testing_support::kDejaVuSans);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t length : {size_t{0}, size_t{11}, size_t{100}, size_t{1000}, font.size() / 3, font.size() / 2,
                        font.size() - 1}) {
    cases.emplace_back("truncated to " + std::to_string(length), std::vector<uint8_t>(font.begin(), font.begin() + static_cast<long>(length)));
  }
  std::mt19937 random(7);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<uint8_t> damaged = font;
    for (int flip = 0; flip < 200; ++flip) damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    cases.emplace_back("bytes flipped, trial " + std::to_string(trial), damaged);
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir / "font.ttf";
    testing_support::WriteBytes(path, bytes);
    fs::remove_all(dir / "out");
    ExpectDocumentedOutcome(RunGlyphbake({path, dir / "out", "24"}), dir / "out");
  }
}

TEST(BadFonts, NotAFontAtAll) {
  TempDir dir;
  testing_support::WriteBytes(dir / "empty.ttf", {});
  for (const std::string& font : {dir / "empty.ttf", dir.path().string()}) {
    SCOPED_TRACE(font);
    const RunResult r = RunGlyphbake({font, dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("FT_New_Face failed: -?\\d+\n"))) << r.err;
  }
}

TEST(BadFonts, LineHeightOfZeroIsReported) {
  TempDir dir;
  const std::string font = dir / "flat.ttf";
  testing_support::WriteFontWithZeroLineHeight(testing_support::kDejaVuSans, font);
  const RunResult r = RunGlyphbake({font, dir / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot size \"" + font + "\": its line height is 0 at pixel size 105\n");
}

// How many pixels of the cell of code point cp in the Basic Latin sheet (16 × 6 cells) have ink.
int InkedPixelsOfBasicLatinCell(const testing_support::Decoded& sheet, int cp) {
  const int cellWidth = sheet.width / 16, cellHeight = sheet.height / 6;
  const int k = cp - 0x20, x0 = k % 16 * cellWidth, y0 = k / 16 * cellHeight;
  int inked = 0;
  for (int y = y0; y < y0 + cellHeight; ++y)
    for (int x = x0; x < x0 + cellWidth; ++x) inked += sheet.pixels[static_cast<size_t>(y * sheet.width + x)] != 0;
  return inked;
}

// Bakes a one-sheet fixture font, which must succeed silently, and decodes the sheet.
testing_support::Decoded BakeOneSheet(const std::string& fixture) {
  TempDir dir;
  const RunResult r = RunGlyphbake({testing_support::kFixtureDir + "/" + fixture, dir / "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectOnlyWholeSheets(dir / "out");
  const auto files = DirectoryContents(dir / "out");
  if (files.size() != 1u) {
    ADD_FAILURE() << files.size() << " files";
    return {};
  }
  return testing_support::DecodeWithStb(files.begin()->second);
}

// Glyphs placed far outside their cells are cut off, not drawn elsewhere.
TEST(BadFonts, GlyphsFarOutsideTheirCells) {
  const testing_support::Decoded sheet = BakeOneSheet("far_glyphs.bdf");
  ASSERT_GT(sheet.width, 0);
  // Only the "F" (0x46) has ink inside its cell; 0x47 and 0x48 lie outside theirs.
  EXPECT_GT(InkedPixelsOfBasicLatinCell(sheet, 0x46), 0);
  for (int cp : {0x47, 0x48}) EXPECT_EQ(InkedPixelsOfBasicLatinCell(sheet, cp), 0) << cp;
}

// A glyph that has a size but no bitmap data loads without pixels and shows an empty cell.
TEST(BadFonts, GlyphWithoutPixels) {
  const testing_support::Decoded sheet = BakeOneSheet("missing_bitmap.bdf");
  ASSERT_GT(sheet.width, 0);
  EXPECT_GT(InkedPixelsOfBasicLatinCell(sheet, 0x46), 0);
  EXPECT_EQ(InkedPixelsOfBasicLatinCell(sheet, 0x47), 0);
}

}  // namespace
}  // namespace glyphbake
