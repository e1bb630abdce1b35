#pragma once
// Font face: reads the font file, opens it with FreeType, selects its Unicode
// character map, gives it the one size of the run and derives the run's cell
// metrics. Owns the font's bytes (read by font_bytes) and the FreeType
// library and face handles; uses cell_metrics for the arithmetic and gives
// the face's facts as the results hold them.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bake_results.h"
#include "cell_metrics.h"

namespace glyphbake {

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// The bytes of a font file, read once: every face of the run reads this copy,
// so a file changed or cut short while the run reads it cannot touch them.
// Of a larger file only the first 4 GiB are read: the 32-bit offsets of SFNT
// and PCF files reach no further.
inline constexpr uint64_t kFontBytesRead = uint64_t{1} << 32;
class FontBytes {
 public:
  // Room for `capacity` bytes, none of them read yet.
  explicit FontBytes(size_t capacity);
  ~FontBytes();
  FontBytes(const FontBytes&) = delete;
  FontBytes& operator=(const FontBytes&) = delete;
  uint8_t* data() const { return data_; }

  size_t size = 0;  // bytes read

 private:
  void* mapping_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
};

// Which face of the font file is baked, and which instance of it if it is
// variable: a named instance (a number from 1, or a name, or "name:" and a name), then design
// coordinates on top of it, "TAG=VALUE[,TAG=VALUE...]". Empty: the default.
struct FaceChoice {
  long face = 0;
  std::string instance;
  std::string coordinates;
  std::string optionPrefix;  // of the options that chose it, in messages: "fallback-" for a fallback's
  // A face of colour strikes (CBDT, sbix) sized to the desired height, its
  // strike scaled, rather than to the strike's own.
  bool scaleColorStrikes = false;
};

// A font whose glyphs are drawn where the fonts before it have none.
struct FallbackChoice {
  std::string path;
  FaceChoice face;
};

// The FatalError "<function> failed: <error>" of a FreeType call that failed.
[[noreturn]] void FreeTypeFailure(const char* function, FT_Error error);
// FreeType's text for an error ("invalid glyph index").
std::string FreeTypeErrorText(FT_Error error);
// The code FreeType gives for a file it cannot open.
inline constexpr FT_Error kCannotOpenResource = 0x01;

// An axis of a variable face; values in 16.16.
struct VariationAxis {
  std::string tag;
  std::string name;
  FT_Fixed minimum = 0, byDefault = 0, maximum = 0;
};
// A named instance of a variable face; its index counts from 1, as FreeType's do.
struct NamedInstance {
  int index = 0;
  std::string name;
};
// Text of --instance that is always taken as a name after it, even "1".
inline const std::string kInstanceNamePrefix = "name:";
// Big-endian UTF-16 of a name table entry as UTF-8; a lone surrogate is U+FFFD.
std::string Utf8OfUtf16(const uint8_t* bytes, size_t length);
std::vector<VariationAxis> AxesOf(FT_Face face);  // none if the face is not variable
std::vector<NamedInstance> NamedInstancesOf(FT_Face face);
// A 16.16 value as a decimal: 100, 87.5, 0.333.
std::string DecimalOf(FT_Fixed value);

// Checks the choice against the font file before a run creates anything: a
// face it does not have, or an instance or coordinates the face cannot take,
// is a FatalError that says what it has. A file FreeType cannot open is left
// for the run to report.
void CheckFaceChoice(const std::string& fontPath, const FaceChoice& choice);

// Checks a fallback before a run creates anything (fallback_check.cpp): a file that is not a font
// FreeType opens, a face or instance it does not have, or a face without a
// Unicode map is a FatalError naming it.
void CheckFallback(const FallbackChoice& fallback);

// Whether the path is a regular file, found without waiting on a FIFO.
bool IsRegularFile(const std::string& path);

// A FreeType library with the chosen face of the font, sized for the run. The face is
// released before the library, and both before the bytes they read.
struct SizedFace {
  std::shared_ptr<const FontBytes> bytes;  // none when the caller owns the font's memory
  // The font's bytes as read, which every other face of the run opens: a
  // compressed font's stream decompresses them and has no bytes of its own.
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face;
  CellMetrics metrics;
  int32_t pixelSize = 0;  // the pixel size set on a scalable face
  int strike = -1;        // the strike selected on a bitmap face
  StrikeScaling strikeScaling;  // a colour strike scaled to the cell height
  FaceChoice choice;
  int namedInstance = 0;  // the named instance set, if any
  // The design coordinates in effect on a variable face, by axis.
  std::vector<std::pair<std::string, FT_Fixed>> coordinates;
};

// Reads, opens, selects the Unicode map of and sizes the font; a failure is a
// FatalError with FreeType's message.
SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight, const FaceChoice& choice = {});
// The same for a font held in memory, which must outlive the face; `name`
// stands for the font in messages.
SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight,
                              const FaceChoice& choice = {});
// Another face of the same font, choice and size, for another thread, reading
// the first face's bytes.
SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight);

FaceFacts DescribeFace(const SizedFace& sized);

}  // namespace glyphbake
