#pragma once
// BMFont descriptor: the text .fnt file of --fnt, which tells BMFont loaders
// where each glyph lies in the sheets (the pages), how it is placed and how far
// it advances, and the Latin kerning pairs. Uses what the bake pipeline says it
// wrote.

#include <string>
#include <vector>

#include "bake_pipeline.h"

namespace glyphbake {

// How the descriptor at fntPath names the files of targetDir: a path relative
// to its own directory that begins with "./" or "../", so that no loader takes
// it for a number. Both directories must exist. A path that a descriptor
// cannot quote is a FatalError.
std::string PagePrefix(const std::string& fntPath, const std::string& targetDir);

// The char lines of one sheet, the page of this index.
std::string BmfontChars(const SheetWritten& sheet, size_t page, const CellMetrics& metrics);

// The descriptor's text in parts to be written one after the other, with the
// char lines of each page as BmfontChars made them; every page is named by
// pagePrefix and its file name.
std::vector<std::string> BmfontDescriptor(const BakeResult& result, const std::string& pagePrefix,
                                          std::vector<std::string> chars);

}  // namespace glyphbake
