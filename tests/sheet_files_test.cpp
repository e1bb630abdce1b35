/*
 * Checks how sheets of glyph cells get their names, their size limits and their bytes on disk. The
 * name and size functions are tested on plain values, while the writers work in a fresh temporary
 * directory and their result is read back and compared byte for byte. SheetFile and SheetOutput
 * take a TargetDir and a bare file name; the target is declared first, so it outlives the writer.
 * With both, the finished file appears under its name only after Commit.
 */
#include "sheet_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fatal_error.h"
#include "test_support.h"
#include "whole_sheet.h"

namespace glyphbake {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

// Width and height stand at offsets 12 and 14, low byte first: 4, 0 is a width of 4 and 1, 0 a
// height of 1. The tests using it compare raw bytes, so what follows it need not be valid pixel
// data.
const Bytes kHeader4x1{0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 8, 0x20};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(SheetPath, FormsTheNameOfEachBlock) {
  const CharsetEntry basicLatin{0x20, 0x7F, "BasicLatin"};
  const CharsetEntry controls{0x0, 0x1F, "C0Controls"};
  const CharsetEntry tags{0xE0000, 0xE007F, "Tags"};
  EXPECT_EQ(SheetPath("out", basicLatin, 67, 112), "out/00020-0007F_67x112_BasicLatin_converted.tga");
  // Code points are padded to five hex digits, so 0x1F becomes 0001F, while the cell size stays in
  // plain decimals.
  EXPECT_EQ(SheetPath("out", controls, 67, 112), "out/00000-0001F_67x112_C0Controls_converted.tga");
  // The separator is added even when the directory already ends in one, hence the double slash.
  EXPECT_EQ(SheetPath("out/", tags, 5, 8), "out//E0000-E007F_5x8_Tags_converted.tga");
  // A directory of 5000 characters would expose a path cut to a fixed length.
  const std::string longDir(5000, 'd');
  EXPECT_EQ(SheetPath(longDir, tags, 1234, 6178), longDir + "/E0000-E007F_1234x6178_Tags_converted.tga");
}

TEST(SheetSize, OnlyWhatTheHeaderCanHoldIsWritten) {
  // Each side is judged alone against the largest 16-bit value: 65536 x 1 is refused though its
  // area is small. Zero passes, a negative side does not.
  EXPECT_FALSE(SheetSizeProblem("Tags", 65535, 65535));
  EXPECT_FALSE(SheetSizeProblem("Tags", 0, 0));
  EXPECT_TRUE(SheetSizeProblem("Tags", 65536, 1));
  EXPECT_TRUE(SheetSizeProblem("Tags", 1, 65536));
  EXPECT_TRUE(SheetSizeProblem("Tags", -6, 8));
  EXPECT_EQ(*SheetSizeProblem("CJKUnifiedIdeographsExtensionB", 65792, 18704),
            "Sheet of block CJKUnifiedIdeographsExtensionB would be 65792 x 18704 pixels; a TGA sheet "
            "is at most 65535 x 65535, so it is not written");
}

TEST(WriteTga, WritesHeaderAndPacketsAndReplacesAnOldFile) {
  TempDir dir;
  const CharsetEntry entry{0x20, 0x7F, "BasicLatin"};
  const std::string path = dir / "00020-0007F_4x1_BasicLatin_converted.tga";
  // The old file's 1000 bytes are more than the 25 of the new one, so a tail left over from it
  // would show in the comparison.
  testing_support::WriteBytes(path, Bytes(1000, 0xAA));
  // The sheet is 4 x 2 but the cell is 4 x 1: the file name carries the cell size, the header the
  // sheet size.
  Sheet sheet(4, 2);
  sheet.pixels = {0, 0, 0, 0, 0xFF, 0x0A, 0x14, 0x14};
  WriteTga(dir.path().string(), entry, 4, 1, sheet.View());
  // After the header, 0x83 repeats the next byte four times, 0x01 is followed by two literal bytes
  // and 0x81 repeats 0x14 twice. The low seven bits are the count less one; the high bit marks a
  // run.
  const Bytes expected{0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 8, 0x20,
                       0x83, 0, 0x01, 0xFF, 0x0A, 0x81, 0x14};
  EXPECT_EQ(testing_support::ReadBytes(path), expected);
  EXPECT_EQ(testing_support::DirectoryContents(dir.path()).size(), 1u) << "no temporary file is left";
  const auto decoded = testing_support::DecodeWithStb(expected);
  EXPECT_EQ(decoded.width, 4);
  EXPECT_EQ(decoded.height, 2);
  EXPECT_EQ(decoded.pixels, sheet.pixels);
}

TEST(WriteTga, EmptySheetIsTheHeaderAlone) {
  TempDir dir;
  const CharsetEntry entry{0x20, 0x7F, "BasicLatin"};
  // With a width of 0 there are no pixels and so no packets, yet the header still records the
  // height of 48.
  WriteTga(dir.path().string(), entry, 0, 8, Sheet(0, 48).View());
  const Bytes file = testing_support::ReadBytes(dir / "00020-0007F_0x8_BasicLatin_converted.tga");
  EXPECT_EQ(file, Bytes({0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 8, 0x20}));
}

TEST(SheetFile, CreationFailureNamesTheFinalPath) {
  TempDir dir;
  const std::string plainFile = dir / "plain";
  testing_support::WriteBytes(plainFile, {1});
  const std::string sheetPath = plainFile + "/00020-0007F_4x1_BasicLatin_converted.tga";
  try {
    // Both constructors stand inside the try. The expected message names the sheet's own path, not
    // that of a temporary file.
    const TargetDir target(plainFile);
    SheetFile file(target, "00020-0007F_4x1_BasicLatin_converted.tga", kHeader4x1);
    FAIL() << "created a file below a plain file";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to create \"" + sheetPath + "\": Not a directory");
  }
}

// Pieces written together, some of them empty, land in order after the header;
// the file appears under its name only once committed.
TEST(SheetFile, PiecesAreWrittenInOrder) {
  TempDir dir;
  const std::string path = dir / "00020-0007F_4x1_BasicLatin_converted.tga";
  const Bytes big(300000, 0x42), small{1, 2, 3};
  {
    const TargetDir target(dir.path().string());
    SheetFile file(target, "00020-0007F_4x1_BasicLatin_converted.tga", kHeader4x1);
    // The second piece has a valid pointer but length 0 and must add nothing: 18 + 3 + 300000 + 1
    // bytes are expected.
    file.WritePieces({{small.data(), small.size()}, {big.data(), 0}, {big.data(), big.size()}, {small.data(), 1}});
    EXPECT_FALSE(std::filesystem::exists(path));
    file.Commit();
  }
  Bytes expected = Join({{0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 8, 0x20}, small});
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back(1);
  EXPECT_EQ(testing_support::ReadBytes(path), expected);
}

// Kept pieces are written as they stand at the flush, copied ones as they
// were when written; nothing is under the sheet's name before the commit.
TEST(SheetOutput, GathersPiecesUntilEachFlush) {
  TempDir dir;
  const std::string path = dir / "00020-0007F_4x1_BasicLatin_converted.tga";
  Bytes kept{7, 8, 9}, copied{1, 2};
  const TargetDir target(dir.path().string());
  SheetOutput output(target, "00020-0007F_4x1_BasicLatin_converted.tga");
  output.Write(kHeader4x1.data(), kHeader4x1.size());
  output.Write(copied.data(), copied.size());
  output.WriteKept(kept.data(), kept.size());
  copied[0] = 0xEE;
  output.Write(copied.data(), 1);
  output.Flush();
  // The flush has already written 7, 8, 9, so reusing the buffer now must not change them. Before
  // the flush it would have.
  kept = {5, 5, 5};
  output.WriteKept(kept.data(), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The last kept byte has not been flushed, so Commit has to write it before the file gets its
  // name.
  output.Commit();
  EXPECT_EQ(testing_support::ReadBytes(path), Join({kHeader4x1, {1, 2, 7, 8, 9, 0xEE, 5}}));
  EXPECT_EQ(testing_support::DirectoryContents(dir.path()).size(), 1u);
}

// A file that cannot be created takes what is written without a word; the
// failure comes at the commit.
TEST(SheetOutput, KeepsTheCreationFailureForTheCommit) {
  TempDir dir;
  const std::string plainFile = dir / "plain";
  testing_support::WriteBytes(plainFile, {1});
  const std::string path = plainFile + "/00020-0007F_4x1_BasicLatin_converted.tga";
  const TargetDir target(plainFile);
  SheetOutput output(target, "00020-0007F_4x1_BasicLatin_converted.tga");
  const Bytes bytes{1, 2, 3};
  // Write and Flush stand outside the try, so an exception from either would fail the test.
  output.Write(bytes.data(), bytes.size());
  output.Flush();
  try {
    output.Commit();
    FAIL() << "committed a file that was never created";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to create \"" + path + "\": Not a directory");
  }
}

}  // namespace
}  // namespace glyphbake
