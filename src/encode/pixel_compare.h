#pragma once
// Pixel comparisons: the loops that find how far pixels repeat, which the TGA
// encoders are built on. Each comes in plain code for any processor (64-bit
// words, and vectors of 16 bytes that the compiler maps onto the processor's
// own), and, unless built with GLYPHBAKE_PORTABLE, with SSE2 and AVX2 where an
// x86-64 processor has them; both give the same results. Uses nothing else of
// the program.

#include <cstddef>
#include <cstdint>

namespace glyphbake::pixels {

// The number of bytes from q on that equal v, at most max.
size_t RunLength(const uint8_t* q, uint8_t v, size_t max);

// The number of bytes from a and b on that are equal, at most max.
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max);

// Bit i of equal[w] tells whether pixels 64 * w + i and 64 * w + i + 1 are
// equal, for the words that lie whole in the n pixels (64 * w + 65 <= n);
// returns how many words were written.
size_t EqualWords(const uint8_t* px, size_t n, uint64_t* equal);

// Whether the functions above take the x86 paths.
bool UsesX86Paths();

// The same in plain code, whatever the build and the processor.
namespace portable {
size_t RunLength(const uint8_t* q, uint8_t v, size_t max);
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max);
size_t EqualWords(const uint8_t* px, size_t n, uint64_t* equal);
}  // namespace portable

}  // namespace glyphbake::pixels
