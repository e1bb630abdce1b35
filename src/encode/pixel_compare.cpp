#include "pixel_compare.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && !defined(GLYPHBAKE_PORTABLE)
#define GLYPHBAKE_X86_PATHS 1
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace glyphbake::pixels {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// Eight bytes as a word, the first in its lowest byte on any processor.
uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The index of the first byte of x that is not 0; x is not 0.
size_t FirstNonzeroByte(uint64_t x) { return static_cast<size_t>(std::countr_zero(x)) / 8; }

using Bytes16 = uint8_t __attribute__((vector_size(16)));

// Sixteen bytes as a vector, which the compiler keeps in whatever registers of
// 16 bytes the processor has.
Bytes16 Load16(const uint8_t* p) {
  Bytes16 bytes;
  std::memcpy(&bytes, p, 16);
  return bytes;
}

// Bits 1, 4, 16 and 64 in each of 16 bytes, where the four compares of 64
// pixels go; constants, so that they stay in registers.
struct PairMasks {
  uint8_t bits[4][16];
};
constexpr PairMasks kPairMasks = [] {
  PairMasks masks{};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i) masks.bits[k][i] = static_cast<uint8_t>(1 << (2 * k));
  return masks;
}();

// 0xFF in byte i where pixels i and i + 1 from q on are equal, else 0.
Bytes16 EqualPairs(const uint8_t* q) { return reinterpret_cast<Bytes16>(Load16(q) == Load16(q + 1)); }

using Words2 = uint64_t __attribute__((vector_size(16)));

// For the 64 pixels from q on: bit 2k of byte i of the first word tells
// whether pixels 16k + i and 16k + i + 1 are equal, of the second word the
// same for pixel 16k + i + 8; so once the second word is shifted by one and
// joined to the first, bit r of byte i tells it for pixel 8r + i.
Words2 PackedEquals(const uint8_t* q) {
  const Bytes16 packed = (EqualPairs(q) & Load16(kPairMasks.bits[0])) | (EqualPairs(q + 16) & Load16(kPairMasks.bits[1])) |
                         (EqualPairs(q + 32) & Load16(kPairMasks.bits[2])) |
                         (EqualPairs(q + 48) & Load16(kPairMasks.bits[3]));
  Words2 words;
  std::memcpy(&words, &packed, 16);
  if constexpr (std::endian::native == std::endian::big) words = Words2{__builtin_bswap64(words[0]), __builtin_bswap64(words[1])};
  return words;
}

// The 8 x 8 bits of a word with rows and columns swapped: bit c of byte r
// becomes bit r of byte c; of both words at once for a pair.
template <typename Word>
Word TransposeBits(Word x) {
  Word t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  return x ^ t ^ (t << 28);
}

// n and the index of the first byte that is not 0 in the 16 bytes of d0 and
// d1, which are not both 0.
size_t FirstDifference(size_t n, uint64_t d0, uint64_t d1) {
  return n + (d0 != 0 ? FirstNonzeroByte(d0) : 8 + FirstNonzeroByte(d1));
}

}  // namespace

namespace portable {

size_t RunLength(const uint8_t* q, uint8_t v, size_t max) {
  const uint64_t pattern = kOnes * v;
  size_t n = 0;
  for (; n + 16 <= max; n += 16) {
    const uint64_t d0 = Load64(q + n) ^ pattern, d1 = Load64(q + n + 8) ^ pattern;
    if ((d0 | d1) != 0) return FirstDifference(n, d0, d1);
  }
  if (n + 8 <= max) {
    const uint64_t d = Load64(q + n) ^ pattern;
    if (d != 0) return n + FirstNonzeroByte(d);
    n += 8;
  }
  while (n < max && q[n] == v) ++n;
  return n;
}

size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  for (; n + 16 <= max; n += 16) {
    const uint64_t d0 = Load64(a + n) ^ Load64(b + n), d1 = Load64(a + n + 8) ^ Load64(b + n + 8);
    if ((d0 | d1) != 0) return FirstDifference(n, d0, d1);
  }
  if (n + 8 <= max) {
    const uint64_t d = Load64(a + n) ^ Load64(b + n);
    if (d != 0) return n + FirstNonzeroByte(d);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

size_t EqualWords(const uint8_t* px, size_t n, uint64_t* equal) {
  size_t w = 0;
  // Two words a step, so that their bits are moved in place side by side.
  for (; 64 * w + 129 <= n; w += 2) {
    const Words2 first = PackedEquals(px + 64 * w), second = PackedEquals(px + 64 * w + 64);
    const Words2 low = __builtin_shufflevector(first, second, 0, 2), high = __builtin_shufflevector(first, second, 1, 3);
    const Words2 words = TransposeBits(low | high << 1);
    std::memcpy(equal + w, &words, 16);
  }
  for (; 64 * w + 65 <= n; ++w) {
    const Words2 packed = PackedEquals(px + 64 * w);
    equal[w] = TransposeBits(packed[0] | packed[1] << 1);
  }
  return w;
}

}  // namespace portable

#if GLYPHBAKE_X86_PATHS
namespace {

// Whether the processor compares 32 pixels at a time; found before main, so
// the encoder's threads only read it.
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

__attribute__((target("avx2"))) size_t EqualWordsAvx2(const uint8_t* px, size_t n, uint64_t* equal) {
  size_t w = 0;
  for (; 64 * w + 65 <= n; ++w) {
    const uint8_t* q = px + 64 * w;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 33));
    const uint64_t low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
    const uint64_t high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
    equal[w] = low | high << 32;
  }
  return w;
}

size_t EqualWordsSse2(const uint8_t* px, size_t n, uint64_t* equal) {
  size_t w = 0;
  for (; 64 * w + 65 <= n; ++w) {
    uint64_t word = 0;
    for (int j = 0; j < 4; ++j) {
      const uint8_t* q = px + 64 * w + 16 * j;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
      word |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu} << (16 * j);
    }
    equal[w] = word;
  }
  return w;
}

// How many of the first max pixels from a and b on are equal, 32 at a time,
// up to the last whole step.
__attribute__((target("avx2"))) size_t MatchLengthAvx2(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n + 32 <= max) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + n));
    const unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    if (equal != 0xFFFFFFFFu) return n + static_cast<size_t>(__builtin_ctz(~equal));
    n += 32;
  }
  return n;
}

}  // namespace

size_t RunLength(const uint8_t* q, uint8_t v, size_t max) {
  const __m128i pattern = _mm_set1_epi8(static_cast<char>(v));
  size_t n = 0;
  for (; n + 16 <= max; n += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + n));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, pattern)));
    if (equal != 0xFFFF) return n + static_cast<size_t>(__builtin_ctz(~equal));
  }
  return n + portable::RunLength(q + n, v, max - n);
}

size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  if (kAvx2) {
    n = MatchLengthAvx2(a, b, max);
    if (n + 32 <= max) return n;  // a difference within the last step
  }
  for (; n + 16 <= max; n += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (equal != 0xFFFF) return n + static_cast<size_t>(__builtin_ctz(~equal));
  }
  return n + portable::MatchLength(a + n, b + n, max - n);
}

size_t EqualWords(const uint8_t* px, size_t n, uint64_t* equal) {
  return kAvx2 ? EqualWordsAvx2(px, n, equal) : EqualWordsSse2(px, n, equal);
}

bool UsesX86Paths() { return true; }

#else

size_t RunLength(const uint8_t* q, uint8_t v, size_t max) { return portable::RunLength(q, v, max); }

size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max) { return portable::MatchLength(a, b, max); }

size_t EqualWords(const uint8_t* px, size_t n, uint64_t* equal) { return portable::EqualWords(px, n, equal); }

bool UsesX86Paths() { return false; }

#endif

}  // namespace glyphbake::pixels
