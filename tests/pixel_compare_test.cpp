#include "pixel_compare.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace glyphbake {
namespace {

using Bytes = std::vector<uint8_t>;

size_t LiteralRunLength(const uint8_t* q, uint8_t v, size_t max) {
  size_t n = 0;
  while (n < max && q[n] == v) ++n;
  return n;
}

size_t LiteralMatchLength(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Both ways of comparing: the one the build uses and the plain one of every build.
struct Way {
  const char* name;
  size_t (*runLength)(const uint8_t*, uint8_t, size_t);
  size_t (*matchLength)(const uint8_t*, const uint8_t*, size_t);
  size_t (*equalWords)(const uint8_t*, size_t, uint64_t*);
};
const Way kWays[] = {
    {"built", pixels::RunLength, pixels::MatchLength, pixels::EqualWords},
    {"portable", pixels::portable::RunLength, pixels::portable::MatchLength, pixels::portable::EqualWords},
};

// One value everywhere but at one place, where it differs by each amount that
// word-wise tests of a byte get wrong when they borrow or carry (the high bit,
// the low bit, both), at every place of the first words and of a tail.
TEST(PixelCompare, OneDifferenceIsFoundWherePlacedAndWhateverItIs) {
  const uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  const uint8_t changes[] = {0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  for (const Way& way : kWays) {
    for (const size_t max : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100}) {
      for (const uint8_t value : values) {
        for (const uint8_t change : changes) {
          for (size_t at = 0; at <= max; ++at) {
            SCOPED_TRACE(std::string(way.name) + " max " + std::to_string(max) + " value " + std::to_string(value) +
                         " change " + std::to_string(change) + " at " + std::to_string(at));
            Bytes a(max + 40, value), b(max + 40, value);
            if (at < max) b[at] = static_cast<uint8_t>(value ^ change);
            // Past max the bytes differ, and must not be looked at.
            for (size_t i = max; i < b.size(); ++i) b[i] = static_cast<uint8_t>(~value);
            ASSERT_EQ(way.runLength(b.data(), value, max), LiteralRunLength(b.data(), value, max));
            ASSERT_EQ(way.matchLength(a.data(), b.data(), max), LiteralMatchLength(a.data(), b.data(), max));
            ASSERT_EQ(way.matchLength(b.data(), a.data(), max), LiteralMatchLength(a.data(), b.data(), max));
          }
        }
      }
    }
  }
}

// Pixels of a few values, so that equal neighbours come often and in runs, as
// they do beside and inside glyphs.
TEST(PixelCompare, EqualWordsHoldTheEqualNeighboursOfTheWholeWords) {
  std::mt19937 random(27);
  const uint8_t values[] = {0, 0, 0, 255, 255, 128, 127, 1};
  for (const Way& way : kWays) {
    for (const size_t n : {0, 1, 64, 65, 66, 127, 128, 129, 130, 1000, 4097}) {
      SCOPED_TRACE(std::string(way.name) + " n " + std::to_string(n));
      Bytes px(n);
      for (size_t i = 0; i < n;) {
        const size_t run = 1 + random() % 12;
        const uint8_t value = values[random() % std::size(values)];
        for (size_t k = 0; k < run && i < n; ++k) px[i++] = value;
      }
      std::vector<uint64_t> equal(n / 64 + 1, 0xA5A5A5A5A5A5A5A5ULL);
      const size_t words = way.equalWords(px.data(), n, equal.data());
      ASSERT_EQ(words, n >= 65 ? (n - 1) / 64 : 0);
      for (size_t w = 0; w < words; ++w) {
        uint64_t expected = 0;
        for (size_t i = 0; i < 64; ++i) expected |= uint64_t{px[64 * w + i] == px[64 * w + i + 1]} << i;
        ASSERT_EQ(equal[w], expected) << "word " << w;
      }
    }
  }
}

}  // namespace
}  // namespace glyphbake
