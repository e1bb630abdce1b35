/*
 * Pins the built-in table of code point blocks: one test walks it to its null-named terminator and
 * checks order, alignment, names and total size, the other looks up chosen entries by index, so
 * inserting or removing an entry before one of them fails here.
 */
#include "charset_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace glyphbake {
namespace {

TEST(CharsetTable, HoldsTheBlocksInOrderAndEndsWithANullName) {
  int count = 0;
  int64_t codePoints = 0;
  std::set<std::string> names;
  const CharsetEntry* previous = nullptr;
  for (const CharsetEntry* e = CharsetTable; e->name != nullptr; ++e, ++count) {
    SCOPED_TRACE(e->name);
    EXPECT_LE(e->first, e->last);
    // Blocks begin and end on rows of 16 code points: for 0xA0 to 0xFF, both 0xA0 and 0x100 are
    // multiples of 16.
    EXPECT_EQ(e->first % 16, 0);
    EXPECT_EQ((e->last + 1) % 16, 0);
    if (previous != nullptr) {
      EXPECT_GT(e->first, previous->last);
    }
    const std::string name = e->name;
    EXPECT_LE(name.size(), 36u);
    for (char ch : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(name).second) << "duplicate name";
    // Both ends belong to the block: 0x20 to 0x7F is 96 code points.
    codePoints += e->last - e->first + 1;
    previous = e;
  }
  EXPECT_EQ(count, kCharsetEntryCount);
  EXPECT_EQ(codePoints, 103264);
  // The terminator has zeros for its range besides its null name; the loop above stops on the name
  // alone.
  EXPECT_EQ(CharsetTable[kCharsetEntryCount].first, 0);
  EXPECT_EQ(CharsetTable[kCharsetEntryCount].last, 0);
}

TEST(CharsetTable, KeepsTheNamesAndRangesThatDepartFromTheBlockList) {
  struct Expected {
    int index;
    int32_t first, last;
    const char* name;
  };
  const Expected expected[] = {
      {0, 0x0, 0x1F, "C0Controls"},
      {1, 0x20, 0x7F, "BasicLatin"},
      {2, 0xA0, 0xFF, "Latin1Supplement"},
      {8, 0x370, 0x3FF, "GreekAndCoptic"},
      {37, 0x1400, 0x167F, "CanadianSyllabics"},
      {63, 0x20D0, 0x20FF, "CombiningDiacriticalMarksforSymbols"},
      {108, 0x4E00, 0x9FCF, "CJKUnifiedIdeographs"},
      {126, 0xFE10, 0xFE1F, "Verticalforms"},
      {162, 0x20000, 0x2A6DF, "CJKUnifiedIdeographsExtensionB"},
      {165, 0xE0100, 0xE01EF, "VariationSelectorsSupplement"},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(CharsetTable[x.index].first, x.first);
    EXPECT_EQ(CharsetTable[x.index].last, x.last);
    EXPECT_STREQ(CharsetTable[x.index].name, x.name);
  }
}

}  // namespace
}  // namespace glyphbake
