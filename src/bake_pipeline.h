#pragma once
// Bake pipeline: ConvertFont, the run from the font file to its sheet files.
// Starts the threads, bounds the memory by the bands in flight, and keeps the
// files and the messages in the one-thread order. Uses every stage before it:
// font face, sheet plan, glyph cells, placeholder, TGA encoding, sheet files.

#include <cstdint>
#include <string>
#include <vector>

#include "charset_table.h"

namespace glyphbake {

// What the cells of a sheet, or of a band of one, show.
struct CellCounts {
  int64_t glyphs = 0;
  int64_t placeholders = 0;  // code points without a glyph
  int64_t failed = 0;        // glyphs that failed to load, shown as the placeholder
  int64_t empty = 0;         // cells after the block's last code point
  void Add(const CellCounts& other, int64_t times = 1);
};

// A sheet that was written.
struct SheetWritten {
  const CharsetEntry* entry = nullptr;
  CellCounts cells;
  int64_t fileBytes = 0;
};

struct BakeResult {
  std::vector<SheetWritten> sheets;  // in table order
  bool allWritten = true;            // false when a sheet had to be refused
};

// Bakes every covered block of the font into targetDir on this many threads;
// the bytes and messages are the same for every number. Any failure but a
// refused sheet is a FatalError.
BakeResult ConvertFont(const std::string& fontPath, const std::string& targetDir, int32_t desiredHeight,
                       int threads);

}  // namespace glyphbake
