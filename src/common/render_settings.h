#pragma once
// Render settings: how glyphs are hinted and rendered (--hinting, --render,
// --sdf-spread), as plain values with their names, for the cells that render
// them and the metadata that records them. Uses nothing else.

#include <cstdint>

namespace glyphbake {

enum class Hinting : uint8_t {
  kNormal,  // FreeType's default hinting: the run without --hinting
  kLight,   // vertical hinting only (FT_LOAD_TARGET_LIGHT)
  kNone,    // outlines as designed (FT_LOAD_NO_HINTING)
};

enum class RenderMode : uint8_t {
  kGrey,  // 8-bit coverage: the run without --render
  kMono,  // 1-bit coverage, written as 0 and 255
  kSdf,   // FreeType's signed distance field, 128 on the outline
};

// The spread of a distance field in pixels: FreeType's SDF renderers take 2 to 32.
inline constexpr int32_t kMinSdfSpread = 2;
inline constexpr int32_t kMaxSdfSpread = 32;
inline constexpr int32_t kDefaultSdfSpread = 8;

struct RenderSettings {
  Hinting hinting = Hinting::kNormal;
  RenderMode mode = RenderMode::kGrey;
  int32_t spread = kDefaultSdfSpread;  // of a distance field; used by kSdf only
  bool operator==(const RenderSettings&) const = default;

  bool IsDefault() const { return hinting == Hinting::kNormal && mode == RenderMode::kGrey; }
  // The pixels a distance field reaches beyond the glyph's outline on every side, 0 for the others.
  int32_t Margin() const { return mode == RenderMode::kSdf ? spread : 0; }
};

inline const char* HintingName(Hinting hinting) {
  switch (hinting) {
    case Hinting::kLight:
      return "light";
    case Hinting::kNone:
      return "none";
    case Hinting::kNormal:
      break;
  }
  return "normal";
}

inline const char* RenderModeName(RenderMode mode) {
  switch (mode) {
    case RenderMode::kMono:
      return "mono";
    case RenderMode::kSdf:
      return "sdf";
    case RenderMode::kGrey:
      break;
  }
  return "grey";
}

}  // namespace glyphbake
