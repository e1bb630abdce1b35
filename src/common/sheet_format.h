#pragma once
// Sheet formats: the file formats a sheet can be written in (--format,
// --alpha), the extension of their file names, the largest sheet each can
// describe, and the kind of pixel that cells, encoders and formats agree on.
// The encoders of each are in encode (sheet_encoder: FormatFor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace glyphbake {

// What one pixel of a cell and of a sheet holds.
enum class PixelKind : uint8_t {
  kGrey8,  // 8-bit coverage, 0 empty, 255 full
  kRgba8,  // red, green, blue, alpha, 8 bits each, premultiplied: 0, 0, 0, 0 empty
};

inline size_t BytesPerPixel(PixelKind kind) { return kind == PixelKind::kRgba8 ? 4 : 1; }

enum class SheetFormat : uint8_t {
  kTga,      // run-length grey TGA whose packets run across row ends (the default)
  kTgaRows,  // the same, with packets that end at every row end
  kPng,      // 8-bit grey PNG, or grey and alpha
};

struct FormatChoice {
  SheetFormat format = SheetFormat::kTga;
  bool alpha = false;  // PNG only: grey 255 and the coverage as alpha
  bool color = false;  // PNG only: RGBA, colour glyphs in colour and grey ones white over their coverage
  bool premultiplied = false;  // with color: the colours multiplied by alpha, else straight
};

// ".tga" or ".png"
inline const char* ExtensionOf(SheetFormat format) { return format == SheetFormat::kPng ? ".png" : ".tga"; }

// The largest width and height of a sheet in the format: 65535 for a TGA
// header's 16 bits; 2^31 - 1 for PNG.
inline int64_t MaxSideOf(SheetFormat format) { return format == SheetFormat::kPng ? 2147483647 : 65535; }

}  // namespace glyphbake
