#pragma once
// Kerning: the pairs of code points that come closer or move apart at the
// run's size and instance, for the descriptor and the metrics document: from
// the kerning lookups of the face's GPOS table, each pair shaped by HarfBuzz,
// or from its 'kern' table through FreeType. Uses the sized face, the block
// table the pairs are taken from and the run's threads.

#include <cstdint>
#include <vector>

#include "bake_results.h"
#include "charset_table.h"
#include "font_face.h"
#include "parallel_work.h"

namespace glyphbake {

// Where the pairs may come from (--kerning): auto takes GPOS where the face
// has kerning lookups there, else its 'kern' table.
enum class KerningChoice : uint8_t { kAuto, kGpos, kKern, kNone };

// The blocks whose code points are paired when --kerning-blocks names none,
// in the syntax of ParseBlockList.
inline constexpr const char* kDefaultKerningBlocks =
    "BasicLatin,Latin1Supplement,LatinExtendedA,LatinExtendedB,GreekAndCoptic,Cyrillic,CyrillicSupplement";

// The OpenType features a pair is shaped with: kerning on, and off every
// default feature that substitutes glyphs or positions them otherwise, so that
// the pair's own glyphs are shaped and only their kerning moves them.
inline constexpr const char* kKerningFeatures =
    "kern,-rvrn,-ccmp,-locl,-rlig,-calt,-clig,-liga,-rclt,-mark,-mkmk,-dist,-curs,-abvm,-blwm";

struct Kerning {
  KerningSource source = KerningSource::kNone;
  std::vector<KerningPair> pairs;  // by first, then second code point
};

// The pairs among the code points of `blocks` that have a glyph, with an
// amount that rounds to a whole pixel or more. From GPOS, a pair (a, b) is
// shaped by HarfBuzz left to right with kKerningFeatures at the face's pixel
// size and design coordinates; its amount is how far b's glyph moves from a's
// against a shaped alone: (advance of a + offset of b - offset of a) - the
// advance of a alone, in 26.6. A pair shaped into other glyphs than the two
// the sheets hold has none. The lookups' glyphs are found first, so that
// only pairs they cover are shaped, on the threads of `parallel`. From the
// kern table, FreeType's grid-fitted amounts of the glyphs its pairs name.
Kerning FaceKerning(const SizedFace& sized, KerningChoice choice, const CharsetEntry* blocks,
                    const ParallelFor& parallel = InOrder);

// How many of `wanted` threads FaceKerning can use: a thread for every
// kPairsPerThread pairs it shapes (the kern table's are looked up on one).
inline constexpr int64_t kPairsPerThread = 20000;
int KerningThreads(const SizedFace& sized, KerningChoice choice, const CharsetEntry* blocks, int wanted);

}  // namespace glyphbake
