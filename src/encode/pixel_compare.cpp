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

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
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

// Bit i is set where byte i of x is 0.
uint64_t ZeroByteBits(uint64_t x) {
  const uint64_t zeroHigh = ~(((x & kLow7) + kLow7) | x | kLow7);  // the high bit of each byte that is 0
  // Moves bit 8i to bit 56 + i; no two products overlap, so nothing carries.
  return ((zeroHigh >> 7) * 0x0102040810204080ULL) >> 56;
}

// How many bytes from n on are equal before the first of two differences
// words d0 and d1 (16 bytes) that are not both 0.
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
  for (; 64 * w + 65 <= n; ++w) {
    const uint8_t* q = px + 64 * w;
    uint64_t differences[8], any = 0;
    for (size_t j = 0; j < 8; ++j) {
      differences[j] = Load64(q + 8 * j) ^ Load64(q + 8 * j + 1);
      any |= differences[j];
    }
    // Most words of a glyph's bitmap lie in its strokes or around them, all of one value.
    if (any == 0) {
      equal[w] = ~uint64_t{0};
      continue;
    }
    uint64_t word = 0;
    for (size_t j = 0; j < 8; ++j) word |= ZeroByteBits(differences[j]) << (8 * j);
    equal[w] = word;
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
