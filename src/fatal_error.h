#pragma once
// Fatal errors and the texts of messages: every message is one line, so what
// it quotes shows control characters escaped.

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

// The text with its control characters escaped: \n, \r, \t, others \xHH.
inline std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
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
