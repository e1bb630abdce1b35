#pragma once
// The current Unicode block list (unicode_blocks.cpp, made by
// scripts/unicode_blocks.py from Blocks.txt), named as the built-in table
// names its blocks, without the surrogate blocks.

#include "charset_table.h"

namespace glyphbake {

inline constexpr int kUnicodeBlockCount = 324;

// The version of Unicode whose block list UnicodeBlocks holds, e.g. "15.0.0".
extern const char kUnicodeVersion[];

// Every block of that list but the surrogates, in code-point order, followed
// by one terminating entry whose name is null.
extern const CharsetEntry UnicodeBlocks[kUnicodeBlockCount + 1];

// Whether the entry is one of the three private-use blocks.
inline bool IsPrivateUse(const CharsetEntry& entry) {
  return entry.first == 0xE000 || entry.first == 0xF0000 || entry.first == 0x100000;
}

}  // namespace glyphbake
