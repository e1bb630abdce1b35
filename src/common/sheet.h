#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glyphbake {

// A non-owning view of 8-bit grey pixels, row-major, top row first: the pixel
// in column x and row y is pixels[y * width + x]. Offsets are 64-bit because a
// sheet may hold more than 2^31 pixels.
struct SheetView {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* pixels = nullptr;

  int64_t PixelCount() const { return int64_t{width} * height; }
  uint8_t* Row(int64_t y) const { return pixels + y * width; }
};

// One block's image, zeroed at construction.
struct Sheet {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> pixels;

  Sheet(int32_t w, int32_t h)
      : width(w), height(h), pixels(static_cast<size_t>(int64_t{w} * h), 0) {}
  SheetView View() { return {width, height, pixels.data()}; }
};

}  // namespace glyphbake
