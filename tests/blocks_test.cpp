// The current Unicode block list, the blocks chosen with --blocks, and what a
// run of either bakes.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "block_list.h"
#include "charset_table.h"
#include "fatal_error.h"
#include "font_face.h"
#include "test_support.h"
#include "unicode_blocks.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::RunGlyphbake;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kBlocksTxt = "/usr/share/unicode/Blocks.txt";
const std::string kHanaMinB = "/usr/share/fonts/truetype/hanazono/HanaMinB.ttf";

using Entries = std::vector<std::tuple<int32_t, int32_t, std::string>>;

// Walks up to the entry with a null name, which is not copied. Names become std::string, so
// comparing two lists compares text and not pointers, and a failed comparison prints readable
// values.
Entries EntriesOf(const CharsetEntry* table) {
  Entries entries;
  for (const CharsetEntry* e = table; e->name != nullptr; ++e) entries.emplace_back(e->first, e->last, e->name);
  return entries;
}

TEST(UnicodeBlocks, AreInOrderWithoutSurrogatesAndNamedAsTheBuiltInTable) {
  std::set<std::string> names;
  int count = 0, privateUse = 0;
  const CharsetEntry* previous = nullptr;
  for (const CharsetEntry* e = UnicodeBlocks; e->name != nullptr; ++e, ++count) {
    SCOPED_TRACE(e->name);
    EXPECT_LE(e->first, e->last);
    // The first entry has nothing before it. Strictly greater means that neighbours cannot overlap
    // or repeat, while gaps between them are allowed.
    if (previous != nullptr) {
      EXPECT_GT(e->first, previous->last);
    }
    // Two ranges overlap when each begins no later than the other ends. The block 0xE000 to 0xF8FF
    // fails the first half, since 0xE000 is above 0xDFFF, so it is accepted; checking just the two
    // ends would miss a block that spans the surrogates.
    EXPECT_FALSE(e->first <= 0xDFFF && e->last >= 0xD800);
    // SheetPath sets the name between underscores in the file name, so a name with an underscore
    // or a slash would blur the fields. The cast is needed because std::isalnum is undefined for a
    // negative char.
    for (const char ch : std::string(e->name)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(e->name).second) << "duplicate name";
    privateUse += IsPrivateUse(*e);
    previous = e;
  }
  EXPECT_EQ(count, kUnicodeBlockCount);
  EXPECT_EQ(privateUse, 3);
  // The constant leaves out the terminator, so it is also the terminator's index.
  EXPECT_EQ(UnicodeBlocks[kUnicodeBlockCount].name, nullptr);
  // A block whose range is a built-in entry's has the entry's name.
  int shared = 0;
  for (const CharsetEntry* b = CharsetTable; b->name != nullptr; ++b)
    for (const CharsetEntry* u = UnicodeBlocks; u->name != nullptr; ++u)
      if (u->first == b->first && u->last == b->last) {
        EXPECT_STREQ(u->name, b->name);
        ++shared;
      }
  // BasicLatin, for one, is 0x20 to 0x7F in the built-in table and 0x0 to 0x7F in the other, and
  // CJKUnifiedIdeographs ends at 0x9FCF against 0x9FFF, so neither adds to the count.
  EXPECT_EQ(shared, kCharsetEntryCount - 4);  // all but C0Controls, BasicLatin, Latin1Supplement, CJKUnifiedIdeographs
}

// The checked-in table is what the script makes of the installed Blocks.txt.
TEST(UnicodeBlocks, AreWhatTheScriptMakesOfBlocksTxt) {
  if (!fs::exists(kBlocksTxt)) GTEST_SKIP() << kBlocksTxt << " is not installed (unicode-data)";
  const auto [status, made] =
      testing_support::RunCommand("/usr/bin/python3 " SOURCE_DIR "/scripts/unicode_blocks.py " + kBlocksTxt);
  ASSERT_EQ(status, 0) << made;
  std::ifstream in(SOURCE_DIR "/src/blocks/unicode_blocks.cpp");
  std::stringstream checkedIn;
  checkedIn << in.rdbuf();
  // The whole text is compared, so an edit by hand to the table, even of a space, fails until the
  // script makes the same.
  EXPECT_EQ(made, checkedIn.str());
  std::ifstream blocks(kBlocksTxt);
  std::string firstLine;
  std::getline(blocks, firstLine);
  // Ties kUnicodeVersion to the data: for version 15.0.0 the line must read "# Blocks-15.0.0.txt",
  // so an installed list of another version fails here as well.
  EXPECT_EQ(firstLine, "# Blocks-" + std::string(kUnicodeVersion) + ".txt");
}

TEST(BlockList, ReadsNamesRangesAndTheUnicodeTable) {
  // A plain name takes the built-in table's range where that table has the name, and the prefix
  // "unicode:" takes the Unicode one. A range that equals a listed block gets its name; another is
  // named by its ends in at least four upper-case digits, so U+41-5A becomes Range0041To005A.
  const std::pair<std::string, Entries> cases[] = {
      {"BasicLatin", {{0x20, 0x7F, "BasicLatin"}}},
      {"unicode:BasicLatin", {{0x0, 0x7F, "BasicLatin"}}},
      {"CJKUnifiedIdeographs", {{0x4E00, 0x9FCF, "CJKUnifiedIdeographs"}}},
      {"unicode:CJKUnifiedIdeographs", {{0x4E00, 0x9FFF, "CJKUnifiedIdeographs"}}},
      {"CJKUnifiedIdeographsExtensionC", {{0x2A700, 0x2B73F, "CJKUnifiedIdeographsExtensionC"}}},
      {"PrivateUseArea", {{0xE000, 0xF8FF, "PrivateUseArea"}}},
      // Sorted by code point, whatever the order given.
      {"U+2500-257F,BasicLatin", {{0x20, 0x7F, "BasicLatin"}, {0x2500, 0x257F, "BoxDrawing"}}},
      {"U+2500-U+257F", {{0x2500, 0x257F, "BoxDrawing"}}},
      {"U+0-7f", {{0x0, 0x7F, "BasicLatin"}}},
      {"U+1F600-1F64F", {{0x1F600, 0x1F64F, "Emoticons"}}},
      {"U+41-5A,U+E000-E0FF", {{0x41, 0x5A, "Range0041To005A"}, {0xE000, 0xE0FF, "RangeE000ToE0FF"}}},
      {"U+10FFFF-10FFFF", {{0x10FFFF, 0x10FFFF, "Range10FFFFTo10FFFF"}}},
      {"U+D7FF-D7FF,U+E000-E000", {{0xD7FF, 0xD7FF, "RangeD7FFToD7FF"}, {0xE000, 0xE000, "RangeE000ToE000"}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const BlockList list = ParseBlockList(text);
    EXPECT_EQ(EntriesOf(list.Table()), expected);
    EXPECT_EQ(list.Size(), expected.size());
  }
  // "unicode" is every block of the list but the private-use ones; more may follow.
  const BlockList all = ParseBlockList("unicode,SupplementaryPrivateUseAreaA");
  // Of the three private-use blocks that "unicode" leaves out, one is added back by name: count -
  // 3 + 1.
  EXPECT_EQ(all.Size(), static_cast<size_t>(kUnicodeBlockCount - 2));
  Entries expected;
  for (const CharsetEntry* e = UnicodeBlocks; e->name != nullptr; ++e)
    if (!IsPrivateUse(*e) || e->first == 0xF0000) expected.emplace_back(e->first, e->last, e->name);
  EXPECT_EQ(EntriesOf(all.Table()), expected);
}

TEST(BlockList, RefusesWhatIsNoBlockOrOverlaps) {
  // The message quotes the item at fault and not the whole list. U+D000-FFFF is refused though
  // both its ends lie outside the surrogates, and U+0000000-1 for its seven digits though the
  // value would be 0. For an overlap the later item is named first, then the block it runs into.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Option \"--blocks\" needs a value"},
      {"Nowhere", "Option \"--blocks\": \"Nowhere\" is neither a block name nor a range U+XXXX-YYYY"},
      {"basiclatin", "Option \"--blocks\": \"basiclatin\" is neither a block name nor a range U+XXXX-YYYY"},
      {"BasicLatin,", "Option \"--blocks\": \"\" is neither a block name nor a range U+XXXX-YYYY"},
      {"BasicLatin\n", "Option \"--blocks\": \"BasicLatin\\n\" is neither a block name nor a range U+XXXX-YYYY"},
      {"unicode:C0Controls", "Option \"--blocks\": \"unicode:C0Controls\" is no block of Unicode 15.0.0"},
      {"unicode:HighSurrogates", "Option \"--blocks\": \"unicode:HighSurrogates\" is no block of Unicode 15.0.0"},
      {"U+2500", "Option \"--blocks\": \"U+2500\" is neither a block name nor a range U+XXXX-YYYY"},
      {"U+-257F", "Option \"--blocks\": \"U+-257F\" is neither a block name nor a range U+XXXX-YYYY"},
      {"U+2500-", "Option \"--blocks\": \"U+2500-\" is neither a block name nor a range U+XXXX-YYYY"},
      {"U+25G0-257F", "Option \"--blocks\": \"U+25G0-257F\" is neither a block name nor a range U+XXXX-YYYY"},
      {"U+0000000-1", "Option \"--blocks\": \"U+0000000-1\" is neither a block name nor a range U+XXXX-YYYY"},
      {"u+2500-257F", "Option \"--blocks\": \"u+2500-257F\" is neither a block name nor a range U+XXXX-YYYY"},
      {"U+257F-2500",
       "Option \"--blocks\": \"U+257F-2500\" is not a range of code points from U+0000 to U+10FFFF, first to last"},
      {"U+10FFFF-110000",
       "Option \"--blocks\": \"U+10FFFF-110000\" is not a range of code points from U+0000 to U+10FFFF, first to last"},
      {"U+D800-DBFF", "Option \"--blocks\": \"U+D800-DBFF\" holds surrogate code points, which are never baked"},
      {"U+D000-FFFF", "Option \"--blocks\": \"U+D000-FFFF\" holds surrogate code points, which are never baked"},
      {"BasicLatin,U+0041-005A", "Option \"--blocks\": \"U+0041-005A\" overlaps BasicLatin"},
      {"BasicLatin,BasicLatin", "Option \"--blocks\": \"BasicLatin\" overlaps BasicLatin"},
      {"BasicLatin,unicode:BasicLatin", "Option \"--blocks\": \"unicode:BasicLatin\" overlaps BasicLatin"},
      {"U+2000-2FFF,unicode", "Option \"--blocks\": \"unicode\" overlaps Range2000To2FFF"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      ParseBlockList(text);
      // Reached only when nothing was thrown. An exception of another type is not caught here, and
      // gtest reports it as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// A bad list stops the run before anything is created; a good one bakes those
// blocks alone, named and laid out as the blocks of the table are.
TEST(BlockList, ChoosesTheSheetsOfARun) {
  TempDir dir;
  const std::string target = dir / "out";
  for (const std::string bad :
       {"--blocks=Nowhere", "--blocks=U+D800-DFFF", "--blocks=", "--blocks=U+2500-257F,BoxDrawing"}) {
    SCOPED_TRACE(bad);
    // The metrics file is asked for too, so that the checks below can show that neither output was
    // begun.
    const RunResult r = RunGlyphbake({bad, "--metrics=" + dir / "m.json", testing_support::kFFont, target, "16"});
    EXPECT_EQ(r.status, 1);
    // The one newline must be the last character, so the message is a single line. An empty text
    // would pass, as both sides are then npos, but the next check fails on it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("Option \"--blocks\"", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(dir / "m.json"));
  }
  const RunResult ok =
      RunGlyphbake({"--blocks", "U+2500-257F,U+0041-0046,U+3000-30FF", testing_support::kFFont, target, "16"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const RunResult plain = RunGlyphbake({testing_support::kFFont, dir / "plain", "16"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto plainSheets = testing_support::DirectoryContents(dir / "plain");
  std::set<std::string> blocks;
  for (const auto& [name, bytes] : testing_support::DirectoryContents(target)) {
    SCOPED_TRACE(name);
    const std::optional<testing_support::SheetName> sheet = testing_support::ParseSheetName(name);
    ASSERT_TRUE(sheet);
    blocks.insert(sheet->block);
    // A block of the table is the sheet a run without the option writes.
    if (sheet->block == "BoxDrawing") {
      // The range U+2500-257F equals a built-in block, so both runs give the file the same name
      // and the bytes can be compared whole.
      EXPECT_EQ(bytes, plainSheets.at(name));
    } else {
      // 0x41 to 0x46 is six code points, which make one row of six cells.
      EXPECT_EQ(testing_support::DecodeWithStb(bytes).width, 6 * sheet->cellWidth);
    }
  }
  // The F font has no glyph from U+3000 to U+30FF, so that range writes nothing.
  EXPECT_EQ(blocks, (std::set<std::string>{"BoxDrawing", "Range0041To0046"}));
}

// Code points the built-in table leaves out: HanaMinB's ideographs of CJK
// Extensions C to F are baked by --blocks=unicode, every one the font maps.
TEST(BlockList, UnicodeBakesTheExtensionsOfHanaMinB) {
  if (!fs::exists(kHanaMinB)) GTEST_SKIP() << kHanaMinB << " is not installed (fonts-hanazono)";
  TempDir dir;
  const RunResult r = RunGlyphbake({"--blocks=unicode", "--metrics=" + dir / "m.json", kHanaMinB, dir / "out", "8"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir / "m.json");
  const nlohmann::json document = nlohmann::json::parse(in);
  EXPECT_EQ(document["tool"]["unicodeVersion"], kUnicodeVersion);
  std::map<std::string, nlohmann::json> sheets;
  for (const nlohmann::json& sheet : document["sheets"]) sheets[sheet["block"]] = sheet;
  // FreeType is asked directly, so the expected counts do not come from the program being tested.
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face;
  ASSERT_EQ(FT_New_Face(library, kHanaMinB.c_str(), 0, &face), 0);
  for (const char* block : {"CJKUnifiedIdeographsExtensionC", "CJKUnifiedIdeographsExtensionD",
                            "CJKUnifiedIdeographsExtensionE", "CJKUnifiedIdeographsExtensionF"}) {
    SCOPED_TRACE(block);
    const BlockList list = ParseBlockList(block);
    const CharsetEntry* entry = list.Table();
    int64_t mapped = 0;
    // FT_Get_Char_Index returns 0 for a code point the font does not map, so the sum is the number
    // of mapped ones; the last code point belongs to the block.
    for (int32_t c = entry->first; c <= entry->last; ++c)
      mapped += FT_Get_Char_Index(face, static_cast<FT_ULong>(c)) != 0;
    EXPECT_GT(mapped, 0);
    // Must come before the lookup: operator[] on the map would add an empty value for a missing
    // block.
    ASSERT_EQ(sheets.count(block), 1u);
    const nlohmann::json& sheet = sheets[block];
    EXPECT_EQ(sheet["first"], entry->first);
    EXPECT_EQ(sheet["last"], entry->last);
    EXPECT_EQ(sheet["counts"]["glyphs"], mapped);
    const std::string file = sheet["file"];
    const std::optional<testing_support::SheetName> name = testing_support::ParseSheetName(file);
    ASSERT_TRUE(name) << file;
    EXPECT_EQ(name->first, entry->first);
    EXPECT_EQ(name->last, entry->last);
    EXPECT_TRUE(fs::is_regular_file(dir / ("out/" + file)));
  }
  // The face goes first, because FT_Done_FreeType also destroys the faces that are still open in
  // the library.
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

}  // namespace
}  // namespace glyphbake
