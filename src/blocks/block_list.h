#pragma once
// Chosen blocks: the table a run bakes when --blocks names one, read from a
// list of block names (of the built-in table or the current Unicode list),
// "unicode" for every current block but the private-use ones, and ranges of
// code points; and the table the run's planning walks. Uses the two tables.

#include <memory>
#include <string>
#include <vector>

#include "charset_table.h"

namespace glyphbake {

// Blocks in code-point order, none overlapping another, as a table ended by
// an entry whose name is null. Moving it keeps every entry where it is.
class BlockList {
 public:
  const CharsetEntry* Table() const { return entries_.get(); }
  size_t Size() const { return size_; }

 private:
  friend BlockList ParseBlockList(const std::string& text);
  std::unique_ptr<CharsetEntry[]> entries_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<std::string>> names_;  // of the ranges that are no block
};

// The list of --blocks: items separated by commas, each "unicode", a block
// name (the built-in table's first, then the Unicode list's), "unicode:NAME"
// (the Unicode list's only) or a range "U+XXXX-YYYY" (hex, "U+" before the
// last too if wanted). A range that is a block of either table takes its
// name, any other is named RangeXXXXToYYYY. A bad item, surrogate code points
// or two items that overlap are a FatalError naming the item.
BlockList ParseBlockList(const std::string& text);

}  // namespace glyphbake
