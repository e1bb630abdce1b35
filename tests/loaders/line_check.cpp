// Holds a line of text that a BMFont loader drew from glyphbake's descriptor
// against the same line laid out by FreeType itself: the face sized as
// glyphbake sizes it, advances and kerning from FreeType, each glyph rendered
// at the same fraction of a pixel as in its cell.
//   loader_line_check <font> <height> <text> <image> <left> <top> <loader name> <descriptor>
// <image> is the loader's picture, white text on black (or on transparent, the
// coverage as grey); the line was drawn with its top left corner at <left>,
// <top>, so its baseline lies the descriptor's `base` below <top>. Each glyph is looked for near FreeType's place; it must be found
// within one pixel, with its pixels. From a descriptor with a distance field, each
// glyph's coverage is held by its centre and box instead. Exits 1 with the glyphs that are not.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fatal_error.h"
#include "font_face.h"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include "stb_image.h"

namespace {

using glyphbake::SizedFace;

// The distance, in pixels either way, within which a glyph is looked for.
constexpr int kSearch = 4;
// How far a loader's pixel may be from FreeType's: the GL of some loaders samples a page
// a little off the texel centres, which blurs an edge by a few levels.
constexpr int kPixelTolerance = 16;

struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  int At(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[static_cast<size_t>(y) * width + x];
  }
};

struct PlacedGlyph {
  char32_t codePoint = 0;
  size_t position = 0;  // in the line, from 1
  int x = 0, y = 0;     // the bitmap's top left pixel in the picture
  Grey bitmap;
  bool HasInk() const {
    return std::any_of(bitmap.pixels.begin(), bitmap.pixels.end(), [](uint8_t v) { return v != 0; });
  }
};

std::vector<char32_t> CodePoints(const std::string& utf8) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length && i + k < utf8.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(point);
    i += static_cast<size_t>(length);
  }
  return points;
}

Grey BitmapOf(const FT_Bitmap& bitmap) {
  Grey grey;
  if (bitmap.buffer == nullptr) return grey;
  grey.width = static_cast<int>(bitmap.width);
  grey.height = static_cast<int>(bitmap.rows);
  grey.pixels.resize(static_cast<size_t>(grey.width) * grey.height);
  for (int r = 0; r < grey.height; ++r) {
    const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(r) * bitmap.pitch;
    for (int c = 0; c < grey.width; ++c) {
      uint8_t v = 0;
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) v = row[c];
      if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) v = (row[c / 8] >> (7 - c % 8)) & 1 ? 255 : 0;
      grey.pixels[static_cast<size_t>(r) * grey.width + c] = v;
    }
  }
  return grey;
}

// FreeType's layout of the line: the pen starts at the left edge plus the
// fraction of the cell's origin and moves by each advance and kerning amount.
std::vector<PlacedGlyph> LayOut(const SizedFace& sized, const std::string& text, int left, int baseline) {
  FT_Face face = sized.face.get();
  const glyphbake::CellMetrics& m = sized.metrics;
  std::vector<PlacedGlyph> line;
  int64_t pen = int64_t{left} * 64 + m.originX % 64;
  FT_UInt previous = 0;
  size_t position = 0;
  for (const char32_t point : CodePoints(text)) {
    ++position;
    const FT_UInt index = FT_Get_Char_Index(face, point);
    if (index == 0) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(point));
      throw glyphbake::FatalError(std::string("The font has no glyph for ") + name);
    }
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kerning) == 0) pen += kerning.x;
    }
    FT_Vector delta{static_cast<FT_Pos>(pen % 64), m.subpixelDelta.y};
    FT_Set_Transform(face, nullptr, &delta);
    if (const FT_Error error = FT_Load_Glyph(face, index, FT_LOAD_RENDER))
      throw glyphbake::FatalError("FT_Load_Glyph failed: " + std::to_string(error));
    PlacedGlyph glyph;
    glyph.codePoint = point;
    glyph.position = position;
    glyph.x = static_cast<int>(pen / 64) + face->glyph->bitmap_left;
    glyph.y = baseline - face->glyph->bitmap_top;
    glyph.bitmap = BitmapOf(face->glyph->bitmap);
    line.push_back(std::move(glyph));
    pen += face->glyph->advance.x;
    previous = index;
  }
  return line;
}

struct Shift {
  int dx = 0, dy = 0;
};

// The line as a loader blends it: white glyphs over black, one over the other.
Grey Compose(const std::vector<PlacedGlyph>& line, const std::vector<Shift>& shifts, int width, int height) {
  Grey out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  for (size_t i = 0; i < line.size(); ++i) {
    const PlacedGlyph& g = line[i];
    for (int r = 0; r < g.bitmap.height; ++r)
      for (int c = 0; c < g.bitmap.width; ++c) {
        const int x = g.x + shifts[i].dx + c, y = g.y + shifts[i].dy + r;
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        uint8_t& d = out.pixels[static_cast<size_t>(y) * width + x];
        const int v = g.bitmap.At(c, r);
        d = static_cast<uint8_t>(v + d - (v * d + 127) / 255);
      }
  }
  return out;
}

int64_t SquaredDifference(const Grey& a, const Grey& b) {
  int64_t sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int d = int{a.pixels[i]} - int{b.pixels[i]};
    sum += d * d;
  }
  return sum;
}

// Where each glyph is in the drawn line, as a shift from FreeType's place:
// one glyph at a time moved to where the line matches best, the others kept,
// until none moves. Nearer shifts win ties.
std::vector<Shift> FindShifts(const std::vector<PlacedGlyph>& line, const Grey& drawn) {
  std::vector<Shift> candidates;
  for (int distance = 0; distance <= 2 * kSearch; ++distance)
    for (int dy = -kSearch; dy <= kSearch; ++dy)
      for (int dx = -kSearch; dx <= kSearch; ++dx)
        if (std::abs(dx) + std::abs(dy) == distance) candidates.push_back({dx, dy});
  std::vector<Shift> shifts(line.size());
  for (int round = 0; round < 4; ++round) {
    bool moved = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (!line[i].HasInk()) continue;
      const Shift kept = shifts[i];
      Shift best = kept;
      int64_t bestError = SquaredDifference(Compose(line, shifts, drawn.width, drawn.height), drawn);
      for (const Shift& s : candidates) {
        shifts[i] = s;
        const int64_t error = SquaredDifference(Compose(line, shifts, drawn.width, drawn.height), drawn);
        if (error < bestError) best = s, bestError = error;
      }
      shifts[i] = best;
      moved = moved || best.dx != kept.dx || best.dy != kept.dy;
    }
    if (!moved) break;
  }
  return shifts;
}

std::string Describe(const PlacedGlyph& g) {
  char text[64];
  if (g.codePoint >= 0x21 && g.codePoint < 0x7F)
    std::snprintf(text, sizeof text, "'%c' (U+%04X, glyph %zu of the line)", static_cast<char>(g.codePoint),
                  static_cast<unsigned>(g.codePoint), g.position);
  else
    std::snprintf(text, sizeof text, "U+%04X (glyph %zu of the line)", static_cast<unsigned>(g.codePoint), g.position);
  return text;
}

std::string Box(int x, int y, const Grey& bitmap) {
  char text[64];
  std::snprintf(text, sizeof text, "x %d..%d, y %d..%d", x, x + bitmap.width - 1, y, y + bitmap.height - 1);
  return text;
}

// The largest difference between the drawn line and FreeType's inside a box.
int LargestDifference(const Grey& drawn, const Grey& model, int x0, int y0, int x1, int y1) {
  int largest = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, drawn.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, drawn.width); ++x)
      largest = std::max(largest, std::abs(drawn.At(x, y) - model.At(x, y)));
  return largest;
}

// The `base` of a text or XML descriptor: how far the baseline lies below the line's top.
int DescriptorBase(const std::string& path) {
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (size_t at = text.find("base="); at != std::string::npos; at = text.find("base=", at + 1)) {
    if (at > 0 && text[at - 1] != ' ') continue;
    const size_t digits = at + 5 + (text.compare(at + 5, 1, "\"") == 0 ? 1 : 0);
    return std::atoi(text.c_str() + digits);
  }
  throw glyphbake::FatalError("No base in the descriptor " + path);
}

// Whether the descriptor declares a distance field (a `distanceField` line or element).
bool DeclaresDistanceField(const std::string& path) {
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.find("distanceField") != std::string::npos;
}

// A glyph's part of a picture: its coverage's centroid and the box of its pixels
// of at least half coverage (empty when first > last).
struct GlyphPart {
  double centroidX = 0, centroidY = 0;
  int left = 0, top = 0, right = -1, bottom = -1;
};

// Each pixel's glyph: the one whose FreeType ink, grown by two pixels, is
// strongest there (-1 where none reaches), so that overlapping boxes split the
// picture where the glyphs' strokes are.
std::vector<int> Owners(const std::vector<PlacedGlyph>& line, int width, int height) {
  constexpr int kReach = 2;
  std::vector<int> owner(static_cast<size_t>(width) * height, -1);
  std::vector<int> strongest(owner.size(), 0);
  for (size_t i = 0; i < line.size(); ++i) {
    const PlacedGlyph& g = line[i];
    for (int y = g.y - kReach; y < g.y + g.bitmap.height + kReach; ++y)
      for (int x = g.x - kReach; x < g.x + g.bitmap.width + kReach; ++x) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        int near = 0;
        for (int dy = -kReach; dy <= kReach; ++dy)
          for (int dx = -kReach; dx <= kReach; ++dx) near = std::max(near, g.bitmap.At(x + dx - g.x, y + dy - g.y));
        const size_t at = static_cast<size_t>(y) * width + x;
        if (near > strongest[at]) strongest[at] = near, owner[at] = static_cast<int>(i);
      }
  }
  return owner;
}

GlyphPart PartOf(const Grey& picture, const std::vector<int>& owner, int glyph) {
  GlyphPart part;
  part.left = picture.width, part.top = picture.height;
  double sum = 0, sumX = 0, sumY = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      if (owner[static_cast<size_t>(y) * picture.width + x] != glyph) continue;
      const int v = picture.At(x, y);
      sum += v, sumX += v * (x + 0.5), sumY += v * (y + 0.5);
      if (v < 128) continue;
      part.left = std::min(part.left, x), part.right = std::max(part.right, x);
      part.top = std::min(part.top, y), part.bottom = std::max(part.bottom, y);
    }
  if (sum > 0) part.centroidX = sumX / sum, part.centroidY = sumY / sum;
  return part;
}

std::string PartBox(const GlyphPart& part) {
  char text[96];
  if (part.right < part.left) {
    std::snprintf(text, sizeof text, "no pixel of half coverage, centre %.2f, %.2f", part.centroidX, part.centroidY);
    return text;
  }
  std::snprintf(text, sizeof text, "x %d..%d, y %d..%d, centre %.2f, %.2f", part.left, part.right, part.top,
                part.bottom, part.centroidX, part.centroidY);
  return text;
}

// A line drawn from a distance field: the loader's shader cuts the field at its
// outline, whose edges are not FreeType's grey coverage (sharper, corners
// rounded), so glyphs are compared by where they are rather than pixel by pixel.
// The centre of a glyph's coverage may be a quarter of a pixel from FreeType's
// (the edge pixels weigh a little differently: DejaVu Sans at 32 and 64, spreads
// 4 and 8, drawn by pixi.js and LÖVE, differ by up to 0.07) and each side of the box of its pixels of half
// coverage one pixel (an edge near a pixel's middle falls to either side); a
// glyph drawn one pixel off moves its centre by a whole pixel.
constexpr double kCentreTolerance = 0.25;
constexpr int kBoxTolerance = 1;

int CheckDistanceField(const std::vector<PlacedGlyph>& line, Grey drawn, const std::string& loader,
                       const std::string& text) {
  // pixi's shader raises the coverage of light text to the power 1/2.2; back to linear coverage.
  if (loader == "pixi") {
    uint8_t linear[256];
    for (int v = 0; v < 256; ++v) linear[v] = static_cast<uint8_t>(std::lround(255 * std::pow(v / 255.0, 2.2)));
    for (uint8_t& v : drawn.pixels) v = linear[v];
  }
  const Grey model = Compose(line, std::vector<Shift>(line.size()), drawn.width, drawn.height);
  const std::vector<int> owner = Owners(line, drawn.width, drawn.height);
  std::vector<std::string> faults;
  for (size_t i = 0; i < line.size(); ++i) {
    const PlacedGlyph& g = line[i];
    if (!g.HasInk()) continue;
    const GlyphPart expected = PartOf(model, owner, static_cast<int>(i));
    const GlyphPart found = PartOf(drawn, owner, static_cast<int>(i));
    std::printf("%s: FreeType's %s, drawn %s\n", Describe(g).c_str(), PartBox(expected).c_str(), PartBox(found).c_str());
    const bool centred = std::abs(found.centroidX - expected.centroidX) <= kCentreTolerance &&
                         std::abs(found.centroidY - expected.centroidY) <= kCentreTolerance;
    const bool boxed = found.right >= found.left && std::abs(found.left - expected.left) <= kBoxTolerance &&
                       std::abs(found.right - expected.right) <= kBoxTolerance &&
                       std::abs(found.top - expected.top) <= kBoxTolerance &&
                       std::abs(found.bottom - expected.bottom) <= kBoxTolerance;
    if (!centred || !boxed)
      faults.push_back(Describe(g) + " is not where FreeType puts it (FreeType's " + PartBox(expected) + ", drawn " +
                       PartBox(found) + ")");
  }
  int stray = 0;
  for (size_t at = 0; at < drawn.pixels.size(); ++at)
    if (owner[at] < 0) stray = std::max(stray, int{drawn.pixels[at]});
  if (stray > kPixelTolerance)
    faults.push_back("the picture has coverage up to " + std::to_string(stray) + " away from every glyph");
  for (const std::string& fault : faults) std::fprintf(stderr, "%s: %s\n", loader.c_str(), fault.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s: the %zu glyphs of \"%s\" drawn from the distance field are where FreeType puts them\n",
              loader.c_str(), line.size(), text.c_str());
  return 0;
}

int Check(const std::vector<std::string>& args) {
  const std::string& font = args[0];
  const int height = std::atoi(args[1].c_str());
  const std::string& text = args[2];
  const int left = std::atoi(args[4].c_str()), top = std::atoi(args[5].c_str());
  const std::string& loader = args[6];
  Grey drawn;
  int channels = 0;
  std::unique_ptr<uint8_t, void (*)(void*)> image(stbi_load(args[3].c_str(), &drawn.width, &drawn.height, &channels, 1),
                                                   stbi_image_free);
  if (!image) throw glyphbake::FatalError("Cannot read " + args[3] + ": " + stbi_failure_reason());
  drawn.pixels.assign(image.get(), image.get() + static_cast<size_t>(drawn.width) * drawn.height);

  const SizedFace sized = glyphbake::SetupFace(font, height);
  const std::vector<PlacedGlyph> line = LayOut(sized, text, left, top + DescriptorBase(args[7]));
  if (DeclaresDistanceField(args[7])) return CheckDistanceField(line, std::move(drawn), loader, text);
  const std::vector<Shift> shifts = FindShifts(line, drawn);
  const Grey model = Compose(line, shifts, drawn.width, drawn.height);

  std::vector<std::string> faults;
  for (size_t i = 0; i < line.size(); ++i) {
    const PlacedGlyph& g = line[i];
    if (!g.HasInk()) continue;
    const Shift s = shifts[i];
    const int x = g.x + s.dx, y = g.y + s.dy;
    const int difference = LargestDifference(drawn, model, x, y, x + g.bitmap.width, y + g.bitmap.height);
    std::printf("%s: FreeType's ink %s, drawn %s (shift %+d, %+d), pixels differ by up to %d\n", Describe(g).c_str(),
                Box(g.x, g.y, g.bitmap).c_str(), Box(x, y, g.bitmap).c_str(), s.dx, s.dy, difference);
    std::string fault;
    if (std::abs(s.dx) > 1 || std::abs(s.dy) > 1) {
      char moved[96];
      std::snprintf(moved, sizeof moved, "is drawn %d px %s and %d px %s of FreeType's place", std::abs(s.dx),
                    s.dx < 0 ? "left" : "right", std::abs(s.dy), s.dy < 0 ? "up" : "down");
      fault = moved;
    }
    if (difference > kPixelTolerance)
      fault += (fault.empty() ? "" : ", and ") + std::string("has pixels that differ from FreeType's by up to ") +
               std::to_string(difference) + (std::abs(s.dx) < kSearch && std::abs(s.dy) < kSearch ? "" : " (or is not drawn)");
    if (!fault.empty())
      faults.push_back(Describe(g) + " " + fault + " (FreeType's ink " + Box(g.x, g.y, g.bitmap) + ", drawn " +
                       Box(x, y, g.bitmap) + ")");
  }
  const int stray = LargestDifference(drawn, model, 0, 0, drawn.width, drawn.height);
  if (stray > kPixelTolerance)
    faults.push_back("the picture, each glyph taken where it was found, differs from FreeType's line by up to " +
                     std::to_string(stray));
  for (const std::string& fault : faults) std::fprintf(stderr, "%s: %s\n", loader.c_str(), fault.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s: the %zu glyphs of \"%s\" are where FreeType puts them, with its pixels\n", loader.c_str(),
              line.size(), text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "Usage: %s <font> <height> <text> <image> <left> <top> <loader name> <descriptor>\n", argv[0]);
    return 1;
  }
  try {
    return Check(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
