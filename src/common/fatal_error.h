#pragma once
// Fatal errors and the texts of messages: every message is one line, so what
// it quotes shows control characters and invalid UTF-8 escaped.

#include <cstdio>
#include <stdexcept>
#include <string>

namespace glyphbake {

// A condition that ends the run: main prints what() as one line and exits 1.
// Unwinding releases what is held, so a sheet being written is never left
// under its final name.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// The text with what a terminal could act on escaped: \n, \r, \t, other C0
// and C1 controls, DEL and bytes that are not valid UTF-8 as \xHH, per byte.
inline std::string Printable(const std::string& text) {
  std::string shown;
  const auto escape = [&shown](unsigned char byte) {
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  };
  const auto byteAt = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) {
      if (lead >= 0x20 && lead != 0x7F)
        shown += static_cast<char>(lead);
      else
        escape(lead);
      ++i;
      continue;
    }
    // The length and the smallest code point of a sequence with this lead byte.
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    char32_t c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0;
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byteAt(i + k);
      valid = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    valid = valid && c >= smallest && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && (c < 0x80 || c > 0x9F);
    if (!valid) {
      escape(lead);
      ++i;
      continue;
    }
    shown.append(text, i, length);
    i += length;
  }
  return shown;
}

// "text" with its control characters escaped, for quoting in a message.
inline std::string Quoted(const std::string& text) {
  std::string quoted(1, '"');
  quoted += Printable(text);
  quoted += '"';
  return quoted;
}

}  // namespace glyphbake
