#pragma once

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

}  // namespace glyphbake
