#pragma once
// Bake pipeline: ConvertFont, the run from the font file to its sheet files.
// Starts the threads, bounds the memory by the bands in flight, and keeps the
// files and the messages in the one-thread order. Uses every stage before it:
// font face, sheet plan, glyph cells, placeholder, TGA encoding, sheet files.

#include <cstdint>
#include <string>

namespace glyphbake {

// Bakes every covered block of the font into targetDir on this many threads;
// the bytes and messages are the same for every number. Returns false when a
// sheet had to be refused; any other failure is a FatalError.
bool ConvertFont(const std::string& fontPath, const std::string& targetDir, int32_t desiredHeight,
                 int threads);

}  // namespace glyphbake
