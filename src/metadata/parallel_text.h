#pragma once
// Parallel text: a long text made of pieces that are made at the same time on
// the run's threads and joined in their order, for the metadata files, whose
// per-cell parts are tens of thousands of entries long.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "parallel_work.h"

namespace glyphbake {

// The text of items 0 to count - 1, made `piece` items at a time by
// make(begin, end, text), which appends to text, and joined by `separator`
// between the pieces.
template <typename Make>
std::string ParallelText(const ParallelFor& parallel, size_t count, size_t piece, const char* separator,
                         const Make& make) {
  std::vector<std::string> pieces((count + piece - 1) / piece);
  parallel(pieces.size(), [&](size_t i) {
    const size_t begin = i * piece;
    make(begin, std::min(count, begin + piece), pieces[i]);
  });
  std::string text;
  size_t size = 0;
  for (const std::string& part : pieces) size += part.size() + 1;
  text.reserve(size);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

}  // namespace glyphbake
