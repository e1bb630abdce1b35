#pragma once
// Grid: the columns and rows of cells of a sheet.

#include <cstdint>

namespace glyphbake {

// The grid of cells of a block of n code points.
struct Grid {
  int32_t columns;
  int32_t rows;
};

}  // namespace glyphbake
