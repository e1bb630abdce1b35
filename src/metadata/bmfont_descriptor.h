#pragma once
// BMFont descriptor: the .fnt file of --fnt, in BMFont's text or XML form,
// which tells BMFont loaders where each glyph lies in the sheets (the pages),
// how it is placed on the line and how far it advances, and the kerning
// pairs. Uses what the run says it wrote (bake results).

#include <cstdint>
#include <string>
#include <vector>

#include "bake_results.h"
#include "parallel_work.h"
#include "sheet_format.h"

namespace glyphbake {

enum class DescriptorForm : uint8_t { kText, kXml };

// What --fnt-format and --fnt-astral ask of the descriptor.
struct DescriptorChoice {
  DescriptorForm form = DescriptorForm::kText;
  // Chars above U+FFFF, and their pages; left out by default, because loaders
  // that key chars by a UTF-16 code unit let them replace BMP chars.
  bool astral = false;
};

// How the descriptor at fntPath names the files of targetDir: the path of
// targetDir relative to the descriptor's own folder, with a "/" after it,
// which every loader reads as a path. The target must lie inside that folder,
// below it (no "./" or "../"), and the path must not begin as a number does
// nor hold a quote, an "=" or a control character; else a FatalError. Both
// directories must exist.
std::string PagePrefix(const std::string& fntPath, const std::string& targetDir);

// The descriptor's text in parts to be written one after the other; every
// page is named by pagePrefix and its file name, and is described as the
// sheets of this format hold their pixels.
std::vector<std::string> BmfontDescriptor(const BakeResult& result, const FormatChoice& format,
                                          const DescriptorChoice& choice, const std::string& pagePrefix,
                                          const ParallelFor& parallel = InOrder);

// A text from a font made safe inside a quoted value of each form: control
// characters become spaces; in the text form, which has no escapes, a double
// quote becomes an apostrophe and "=" is left out (parsers split at it); in
// XML, bytes that are not UTF-8 become U+FFFD and markup characters are escaped.
std::string TextValue(const std::string& text);
std::string XmlValue(const std::string& text);

}  // namespace glyphbake
