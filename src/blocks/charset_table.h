#pragma once

#include <cstdint>

namespace glyphbake {

// One named code-point range; every sheet covers exactly one of them.
struct CharsetEntry {
  int32_t first;     // first code point
  int32_t last;      // last code point, inclusive
  const char* name;  // block name used in file names; null ends the table
};

inline constexpr int kCharsetEntryCount = 166;

// The built-in block table, followed by one terminating entry whose name is null.
extern const CharsetEntry CharsetTable[kCharsetEntryCount + 1];

}  // namespace glyphbake
