/*
 * Opens a font held in memory, selects a face, sets its variation and sizes it to a wanted height.
 * SetupFace, SetupFaceFromMemory and SetupFaceLike differ in where the bytes come from and meet in
 * OpenAndSize, which applies the variation before it measures the face. FreeType reads from those
 * bytes while the face is open, so they must outlive it. CheckFaceChoice runs the same index and
 * variation checks without sizing, and DescribeFace reads back what the setup left in a SizedFace.
 * The readers of axes and instances serve both the choosing and the messages.
 */
#include "font_face.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include FT_MULTIPLE_MASTERS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <new>
#include <vector>

#include "fatal_error.h"
#include "font_bytes.h"

namespace glyphbake {

namespace {

// One row of the table that the FreeType error header fills in below.
struct ErrorText {
  FT_Error code;
  const char* text;
};

// FreeType's own texts of its errors, from its list (FT_Error_String has them
// only where FreeType was built with its error strings).
#undef FTERRORS_H_
// The header passes its list through these three macros, so each error becomes a {code, text} row
// and the table follows the FreeType headers used in the build.
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST constexpr ErrorText kErrorTexts[] = {
#define FT_ERROR_END_LIST };
#include FT_ERRORS_H

}  // namespace

// FreeType may put a module number in the upper bits of an error; it is dropped for the
// comparison, while an unknown error is shown with its full number.
std::string FreeTypeErrorText(FT_Error error) {
  for (const ErrorText& known : kErrorTexts)
    if (known.code == FT_ERROR_BASE(error)) return known.text;
  return "unknown error " + std::to_string(error);
}

void FreeTypeFailure(const char* function, FT_Error error) {
  throw FatalError(std::string(function) + " failed: " + std::to_string(error));
}

namespace {

// The design coordinates in effect on a variable face.
std::vector<std::pair<std::string, FT_Fixed>> CoordinatesOf(FT_Face face) {
  std::vector<std::pair<std::string, FT_Fixed>> coordinates;
  const std::vector<VariationAxis> axes = AxesOf(face);
  std::vector<FT_Fixed> values(axes.size());
  // A face without axes, or one whose coordinates cannot be read, gives an empty list, not an
  // error.
  if (axes.empty() || FT_Get_Var_Design_Coordinates(face, static_cast<FT_UInt>(values.size()), values.data()) != 0)
    return coordinates;
  for (size_t i = 0; i < axes.size(); ++i) coordinates.emplace_back(axes[i].tag, values[i]);
  return coordinates;
}

std::string FaceOf(const std::string& name, long face) {
  return "face " + std::to_string(face) + " of " + Quoted(name);
}

// The prefix goes between "--" and "face=", so that the message names the option as it was typed.
// With 3 faces, index 3 fails with "has 3 faces, 0 to 2"; with one face, index 1 fails with "has 1
// face, 0".
void CheckFaceIndex(const std::string& name, long faces, long face, const std::string& optionPrefix) {
  if (face < faces) return;
  throw FatalError("--" + optionPrefix + "face=" + std::to_string(face) + ": " + Quoted(name) + " has " + std::to_string(faces) +
                   (faces == 1 ? " face, 0" : " faces, 0 to " + std::to_string(faces - 1)));
}

std::string AxesList(const std::vector<VariationAxis>& axes) {
  std::string list;
  for (const VariationAxis& axis : axes)
    list += (list.empty() ? "" : ", ") + Printable(axis.tag) + " " + DecimalOf(axis.minimum) + " to " +
            DecimalOf(axis.maximum) + " (default " + DecimalOf(axis.byDefault) + ")";
  return list;
}

std::string InstancesList(const std::vector<NamedInstance>& instances) {
  std::string list;
  for (const NamedInstance& instance : instances)
    list += (list.empty() ? "" : ", ") + std::to_string(instance.index) + " " + Quoted(instance.name);
  return list.empty() ? "none" : list;
}

// A design coordinate as given: its axis tag, its value in 16.16 and as written.
struct GivenCoordinate {
  std::string tag;
  FT_Fixed value = 0;
  std::string written;
};

// "TAG=VALUE[,TAG=VALUE...]" read into tags (up to four characters) and 16.16
// values; none if it is malformed.
std::optional<std::vector<GivenCoordinate>> ParseCoordinates(const std::string& text) {
  std::vector<GivenCoordinate> coordinates;
  size_t at = 0;
  // With <= rather than <, an empty text or a trailing comma still gives an item, an empty one,
  // which is refused. "wght=700" has its end at 8, so the next start is 9 and the loop ends;
  // "wght=700," starts once more at 9, its size, and fails.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0 || equals > 4) return std::nullopt;
    const std::string tag = item.substr(0, equals), number = item.substr(equals + 1);
    // Limits what strtod gets to see: it would also take "inf", "nan", hexadecimal, exponents and
    // leading blanks.
    if (number.empty() || number.find_first_not_of("+-0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Text left over refuses such numbers as "1.2.3" or a lone "-". The bound of 32767 keeps the
    // value within a signed 16.16 number of 32 bits.
    if (*end != '\0' || !std::isfinite(value) || std::fabs(value) > 32767) return std::nullopt;
    // 700 becomes 45875200 and 62.5 becomes 4096000. The text is kept beside the value so that a
    // message can quote it as typed.
    coordinates.push_back({tag, static_cast<FT_Fixed>(std::lround(value * 65536.0)), number});
    at = comma + 1;
  }
  return coordinates;
}

// The fvar coordinates of a named instance, counted from 1, as signed 16.16
// values: some FreeType versions hand them over as unsigned 32-bit numbers.
std::vector<FT_Fixed> InstanceCoordinatesOf(FT_Face face, int index) {
  std::vector<FT_Fixed> values;
  FT_MM_Var* variation = nullptr;
  if (FT_Get_MM_Var(face, &variation) != 0) return values;
  // An index outside the face's instances leaves the list empty, which SetInstanceCoordinates
  // takes as nothing to correct.
  if (index >= 1 && static_cast<FT_UInt>(index) <= variation->num_namedstyles)
    for (FT_UInt i = 0; i < variation->num_axis; ++i) {
      // Cutting to 32 bits and reading them as signed restores the sign where FT_Fixed is wider:
      // -10 handed over as 4294311936 becomes -655360 again.
      const auto bits = static_cast<uint32_t>(variation->namedstyle[index - 1].coords[i]);
      values.push_back(static_cast<FT_Fixed>(static_cast<int32_t>(bits)));
    }
  FT_Done_MM_Var(face->glyph->library, variation);
  return values;
}

// Puts a face set to a named instance on that instance's own coordinates
// where FreeType set others; FreeType's error if it cannot.
FT_Error SetInstanceCoordinates(FT_Face face, int index) {
  std::vector<FT_Fixed> wanted = InstanceCoordinatesOf(face, index);
  std::vector<FT_Fixed> set(wanted.size());
  if (wanted.empty()) return 0;
  if (FT_Error error = FT_Get_Var_Design_Coordinates(face, static_cast<FT_UInt>(set.size()), set.data())) return error;
  // The coordinates are set a second time only if FreeType's differ from the instance's own.
  if (set == wanted) return 0;
  return FT_Set_Var_Design_Coordinates(face, static_cast<FT_UInt>(wanted.size()), wanted.data());
}

// The index of the named instance chosen by the text of --instance: digits are
// always an index, "name:NAME" always a name, and any other text a name too;
// 0 if the face has no such instance.
int ChosenInstance(const std::string& text, const std::vector<NamedInstance>& instances) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    // Leading zeros are dropped but the last digit stays: "007" becomes "7", and "000" becomes
    // "0", which matches nothing as instances count from 1. Comparing text instead of numbers
    // means that a long row of digits cannot overflow.
    const std::string index = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    for (const NamedInstance& instance : instances)
      if (index == std::to_string(instance.index)) return instance.index;
    return 0;
  }
  // The prefix is the way to choose an instance whose name is all digits, since bare digits were
  // taken as an index above. Of several instances with the same name the first is chosen.
  const std::string name = text.starts_with(kInstanceNamePrefix) ? text.substr(kInstanceNamePrefix.size()) : text;
  for (const NamedInstance& instance : instances)
    if (name == instance.name) return instance.index;
  return 0;
}

// Sets the chosen named instance, then the chosen coordinates, on the face.
void ApplyVariation(SizedFace& sized, const std::string& name) {
  const FaceChoice& choice = sized.choice;
  FT_Face face = sized.face.get();
  const std::vector<VariationAxis> axes = AxesOf(face);
  const std::string where = FaceOf(name, choice.face);
  // The instance goes first: coordinates given along with it start from its values and move only
  // the axes they name.
  if (!choice.instance.empty()) {
    const std::string option = "--" + choice.optionPrefix + "instance=" + Printable(choice.instance) + ": ";
    if (axes.empty()) throw FatalError(option + where + " is not variable; it has no axes and no named instances");
    const std::vector<NamedInstance> instances = NamedInstancesOf(face);
    const int chosen = ChosenInstance(choice.instance, instances);
    if (chosen == 0)
      throw FatalError(option + where + " has no such named instance; its named instances: " +
                       InstancesList(instances) + "; its axes: " + AxesList(axes));
    const std::string failed =
        option + "FreeType cannot set " + where + " to its named instance " + std::to_string(chosen) + " (error ";
    if (FT_Error error = FT_Set_Named_Instance(face, static_cast<FT_UInt>(chosen)))
      throw FatalError(failed + std::to_string(error) + ")");
    if (FT_Error error = SetInstanceCoordinates(face, chosen)) throw FatalError(failed + std::to_string(error) + ")");
    // Recorded only once both calls have succeeded; coordinates applied below do not clear it.
    sized.namedInstance = chosen;
  }
  if (!choice.coordinates.empty()) {
    const std::string option = "--" + choice.optionPrefix + "var=" + Printable(choice.coordinates) + ": ";
    if (axes.empty()) throw FatalError(option + where + " is not variable; it has no axes");
    const auto given = ParseCoordinates(choice.coordinates);
    if (!given)
      throw FatalError(option + "it needs TAG=VALUE[,TAG=VALUE...], such as wght=700; the axes of " + where + ": " +
                       AxesList(axes));
    const std::string failed = option + "FreeType cannot set " + where + " to these coordinates (error ";
    // Starts from the coordinates in effect, because FreeType is given a value for every axis:
    // those not named keep the instance's value or the default.
    std::vector<FT_Fixed> values(axes.size());
    if (FT_Error error = FT_Get_Var_Design_Coordinates(face, static_cast<FT_UInt>(values.size()), values.data()))
      throw FatalError(failed + std::to_string(error) + ")");
    for (const GivenCoordinate& coordinate : *given) {
      const std::string& tag = coordinate.tag;
      const FT_Fixed value = coordinate.value;
      const auto axis = std::find_if(axes.begin(), axes.end(), [&](const VariationAxis& a) { return a.tag == tag; });
      if (axis == axes.end())
        throw FatalError(option + where + " has no axis " + Quoted(tag) + "; its axes: " + AxesList(axes));
      // Both sides are 16.16, so the limits themselves are accepted. A value beyond them ends the
      // run with the axis's range and the list of axes.
      if (value < axis->minimum || value > axis->maximum)
        throw FatalError(option + "the value " + coordinate.written + " of axis " + Quoted(tag) + " is outside " +
                         DecimalOf(axis->minimum) + " to " + DecimalOf(axis->maximum) + "; the axes of " + where +
                         ": " + AxesList(axes));
      // An axis given twice keeps its last value: "wght=400,wght=700" sets 700.
      values[static_cast<size_t>(axis - axes.begin())] = value;
    }
    if (FT_Error error = FT_Set_Var_Design_Coordinates(face, static_cast<FT_UInt>(values.size()), values.data()))
      throw FatalError(failed + std::to_string(error) + ")");
  }
  // Read back from the face, also when nothing was chosen, so that a variable face at its defaults
  // has its coordinates recorded too.
  sized.coordinates = CoordinatesOf(face);
}

// Needs a face with at least one strike, which OpenAndSize checks before the call.
void SizeStrike(SizedFace& sized, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  std::vector<int32_t> heights;
  // Kept in the order of available_sizes, so that the index NearestStrike returns serves for the
  // heights and for FT_Select_Size alike.
  for (int i = 0; i < face->num_fixed_sizes; ++i) heights.push_back(face->available_sizes[i].height);
  const int strike = NearestStrike(heights, desiredHeight);
  if (FT_Error error = FT_Select_Size(face, strike)) FreeTypeFailure("FT_Select_Size", error);
  sized.strike = strike;
  // The face's size metrics are those of the strike only after FT_Select_Size, so they are read
  // last.
  sized.metrics = StrikeCellMetrics(heights[static_cast<size_t>(strike)],
                                    To32(face->size->metrics.max_advance),
                                    To32(face->size->metrics.ascender));
}

// Sizes in two passes: a first pixel size is set to learn the line height it gives, then the size
// corrected by that measure is set.
void SizeScalable(SizedFace& sized, const std::string& fontPath, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(request.pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  const int32_t lineHeight = To32(face->size->metrics.height);
  // Without a line height there is no measure to correct the size by, so the run ends with a
  // message that names the font.
  if (lineHeight == 0)
    throw FatalError("Cannot size " + Quoted(fontPath) + ": its line height is 0 at pixel size " +
                     std::to_string(request.pixelSize));
  const int32_t pixelSize = CorrectedPixelSize(request, lineHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  sized.pixelSize = pixelSize;
  // The second FT_Set_Pixel_Sizes has replaced the face's metrics, so the cell is computed from
  // the advance and ascender of the final size, not from those of the trial.
  sized.metrics = ScalableCellMetrics(desiredHeight, To32(face->size->metrics.max_advance),
                                      To32(face->size->metrics.ascender));
}

// Ends the run for a font that FreeType cannot open from memory. Given its
// path, the code is the one FreeType gives when it opens the file by name
// (an empty file, a directory, or a format it guesses from other files).
[[noreturn]] void FailedToOpen(FT_Library library, FT_Error fromMemory, const std::string* path) {
  FT_Face face = nullptr;
  if (path != nullptr) {
    if (FT_Error opened = FT_New_Face(library, path->c_str(), 0, &face)) FreeTypeFailure("FT_New_Face", opened);
    // The file opens by name after all, so this face is of no use, and the error from memory is
    // the one reported.
    FT_Done_Face(face);
  }
  FreeTypeFailure("FT_New_Face", fromMemory);
}

// A face of the font in memory, chosen and sized; `name` stands for the font in
// messages. The file itself is opened by FreeType only when the bytes read from
// it fail, never while the face is in use: the file may change meanwhile.
SizedFace OpenAndSize(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight,
                      const FaceChoice& choice, const std::string* path = nullptr) {
  SizedFace sized;
  sized.choice = choice;
  // Kept so that SetupFaceLike can open the same bytes again.
  sized.data = data;
  sized.size = size;
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  // Owned from here on, so that a throw in a later step releases the library.
  sized.library.reset(library);
  FT_Face face = nullptr;
  FT_Open_Args args{};
  // FreeType does not copy memory it is given this way; it reads from it until the face is closed.
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = data;
  args.memory_size = static_cast<FT_Long>(size);
  // Index -1 opens the font only to learn how many faces it has, so that a number too high gets a
  // message with the valid range instead of a FreeType error code. Face 0 goes without this extra
  // opening.
  if (choice.face != 0) {
    if (FT_Error opened = FT_Open_Face(library, &args, -1, &face)) FailedToOpen(library, opened, path);
    const long faces = face->num_faces;
    FT_Done_Face(face);
    CheckFaceIndex(name, faces, choice.face, choice.optionPrefix);
  }
  if (FT_Error opened = FT_Open_Face(library, &args, choice.face, &face)) FailedToOpen(library, opened, path);
  sized.face.reset(face);
  // Characters are looked up by Unicode value, so a face without such a map ends the run here.
  if (FT_Error error = FT_Select_Charmap(face, FT_ENCODING_UNICODE))
    FreeTypeFailure("FT_Select_Charmap", error);
  // Comes before the sizing, as an instance or an axis can change the advances and heights
  // measured there.
  ApplyVariation(sized, name);
  // Strikes are used only by a face without outlines; one that has both is sized by its outlines.
  if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes != 0) {
    SizeStrike(sized, desiredHeight);
    if (choice.scaleColorStrikes && FT_HAS_COLOR(face)) {
      // Takes the strike's own metrics before the next line replaces them with the scaled ones;
      // the other way round, the scaling would start from metrics scaled already.
      sized.strikeScaling = {true, sized.metrics, desiredHeight};
      sized.metrics = ScaledStrikeCellMetrics(sized.metrics, desiredHeight);
    }
  } else
    SizeScalable(sized, name, desiredHeight);
  return sized;
}


}  // namespace

SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight, const FaceChoice& choice) {
  // Opened without blocking, so that a FIFO is refused instead of waited for.
  const FileCloser file{::open(fontPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  const bool regular = file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  // Directories and paths that cannot be opened pass on with no bytes: opening those from memory
  // fails, and FailedToOpen then asks FreeType for the error it gives by name.
  if (file.fd >= 0 && !regular && !S_ISDIR(info.st_mode)) FreeTypeFailure("FT_New_Face", kCannotOpenResource);
  // What FreeType cannot open by name fails there, before anything is read.
  const std::shared_ptr<const FontBytes> bytes =
      regular ? ReadAll(file.fd, static_cast<size_t>(info.st_size)) : std::make_shared<FontBytes>(0);
  SizedFace sized = OpenAndSize(bytes->data(), bytes->size, fontPath, desiredHeight, choice, &fontPath);
  // The face reads from this buffer, so the result shares its ownership and keeps it alive after
  // the return.
  sized.bytes = bytes;
  return sized;
}

// The bytes stay the caller's: nothing here holds on to them, so they must remain until the result
// is destroyed. Without a path, a failure to open is reported with the error from memory.
SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight,
                              const FaceChoice& choice) {
  return OpenAndSize(data, size, name, desiredHeight, choice);
}

// Opens another face over the bytes of the first, with a FreeType library of its own and the same
// choice, without reading the file again; the path only names the font in messages. If the first
// came from caller's memory, that memory must outlive this face too.
SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight) {
  SizedFace sized = OpenAndSize(first.data, first.size, fontPath, desiredHeight, first.choice);
  sized.bytes = first.bytes;
  return sized;
}

std::vector<VariationAxis> AxesOf(FT_Face face) {
  std::vector<VariationAxis> axes;
  FT_MM_Var* variation = nullptr;
  // What FT_Get_MM_Var returns is allocated by FreeType and goes back to it through FT_Done_MM_Var
  // below, with the same library.
  if (!FT_HAS_MULTIPLE_MASTERS(face) || FT_Get_MM_Var(face, &variation) != 0) return axes;
  for (FT_UInt i = 0; i < variation->num_axis; ++i) {
    const FT_Var_Axis& axis = variation->axis[i];
    std::string tag;
    // A tag packs four characters, the first in the highest byte: 0x77676874 is "wght". Shorter
    // tags are padded with spaces, which are removed next so that they compare equal to a tag as
    // typed.
    for (int shift = 24; shift >= 0; shift -= 8) tag += static_cast<char>((axis.tag >> shift) & 0xFF);
    while (!tag.empty() && tag.back() == ' ') tag.pop_back();
    axes.push_back({tag, axis.name != nullptr ? axis.name : "", axis.minimum, axis.def, axis.maximum});
  }
  FT_Done_MM_Var(face->glyph->library, variation);
  return axes;
}

namespace {

// Writes one to four bytes depending on the size of the code point: U+00E9 becomes C3 A9.
// Surrogates have to be replaced beforehand, as Utf8OfUtf16 does.
void AppendUtf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Reads the units with the high byte first, as the name table stores them. An odd byte at the end
// is ignored.
std::string Utf8OfUtf16(const uint8_t* bytes, size_t length) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string text;
  for (size_t b = 0; b + 1 < length; b += 2) {
    const char32_t unit = static_cast<char32_t>(bytes[b] << 8 | bytes[b + 1]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    // Fewer than four bytes left give 0, which is no low surrogate, so a high one at the end
    // counts as unpaired.
    const char32_t next = b + 3 < length ? static_cast<char32_t>(bytes[b + 2] << 8 | bytes[b + 3]) : 0;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 then passes
      // over the second unit.
      AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      b += 2;
    } else {
      // An unpaired surrogate uses up only its own unit; the one after it is decoded by itself.
      AppendUtf8(text, high || low ? kReplacement : unit);
    }
  }
  return text;
}

namespace {

// An entry of the face's name table, as UTF-8.
std::string SfntName(FT_Face face, FT_UInt nameId) {
  // A fallback: the first Microsoft or Apple Unicode entry with this id is returned at once, even
  // if a Macintosh entry came earlier. Without any entry the result is empty.
  std::string mac;
  for (FT_UInt i = 0, n = FT_Get_Sfnt_Name_Count(face); i < n; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != nameId) continue;
    if (name.platform_id == TT_PLATFORM_MICROSOFT || name.platform_id == TT_PLATFORM_APPLE_UNICODE)
      return Utf8OfUtf16(name.string, name.string_len);
    // The string has no terminating zero, so its length is passed along.
    if (name.platform_id == TT_PLATFORM_MACINTOSH && mac.empty())
      mac.assign(reinterpret_cast<const char*>(name.string), name.string_len);
  }
  return mac;
}

}  // namespace

std::vector<NamedInstance> NamedInstancesOf(FT_Face face) {
  std::vector<NamedInstance> instances;
  FT_MM_Var* variation = nullptr;
  if (!FT_HAS_MULTIPLE_MASTERS(face) || FT_Get_MM_Var(face, &variation) != 0) return instances;
  // Numbered from 1, as FT_Set_Named_Instance counts them; that leaves 0 free for ChosenInstance
  // to mean "none".
  for (FT_UInt i = 0; i < variation->num_namedstyles; ++i)
    instances.push_back({static_cast<int>(i + 1), SfntName(face, variation->namedstyle[i].strid)});
  FT_Done_MM_Var(face->glyph->library, variation);
  return instances;
}

// Rounds to four decimals and drops what is not needed: 45875200 gives "700.0000", then "700." and
// "700".
std::string DecimalOf(FT_Fixed value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value) / 65536.0);
  std::string decimal = text;
  while (decimal.back() == '0') decimal.pop_back();
  // The point stops the removal of zeros, so the zeros of 700 itself stay; it goes last.
  if (decimal.back() == '.') decimal.pop_back();
  // A tiny negative value such as -1 is printed as "-0.0000" and would be left as "-0".
  return decimal == "-0" ? "0" : decimal;
}

// False also for a file that exists but cannot be opened for reading.
bool IsRegularFile(const std::string& path) {
  // Opened without blocking, so that a FIFO is refused instead of waited for.
  const FileCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  return file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Throws only for a choice the font cannot meet; a font that cannot be read or opened is passed
// over without a message.
void CheckFaceChoice(const std::string& fontPath, const FaceChoice& choice) {
  // The default choice holds for any font that opens, so the file is not touched.
  if (choice.face == 0 && choice.instance.empty() && choice.coordinates.empty()) return;
  if (!IsRegularFile(fontPath)) return;  // the run reports it
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  const std::unique_ptr<FT_LibraryRec_, LibraryDeleter> owned(library);
  FT_Face probe = nullptr;
  if (FT_New_Face(library, fontPath.c_str(), -1, &probe) != 0) return;  // the run reports it
  const long faces = probe->num_faces;
  FT_Done_Face(probe);
  CheckFaceIndex(fontPath, faces, choice.face, choice.optionPrefix);
  FT_Face face = nullptr;
  if (FT_New_Face(library, fontPath.c_str(), choice.face, &face) != 0) return;
  // Carries just the choice and the face, which is all ApplyVariation needs. The library stays
  // with `owned`, declared earlier, so the face is closed before it even when ApplyVariation
  // throws.
  SizedFace sized;
  sized.choice = choice;
  sized.face.reset(face);
  ApplyVariation(sized, fontPath);
  sized.face.reset();
}

// Must follow the setup of the face: it reads the size in effect and the choices recorded in
// `sized`.
FaceFacts DescribeFace(const SizedFace& sized) {
  const FT_Face face = sized.face.get();
  FaceFacts facts;
  if (face->family_name != nullptr) facts.family = face->family_name;
  if (face->style_name != nullptr) facts.style = face->style_name;
  facts.faceIndex = face->face_index & 0xFFFF;
  facts.namedInstance = sized.namedInstance;
  facts.coordinates = sized.coordinates;
  facts.unitsPerEM = face->units_per_EM;
  facts.scalable = FT_IS_SCALABLE(face);
  facts.pixelSize = sized.pixelSize;
  facts.strike = sized.strike;
  if (sized.strike >= 0) {
    facts.strikeHeight = face->available_sizes[sized.strike].height;
    facts.strikeWidth = face->available_sizes[sized.strike].width;
    // A strike holds one bit depth; its first glyph shows which.
    FT_UInt glyph = 0;
    // In a face that maps no characters `glyph` stays 0, and the strike is not taken for
    // monochrome.
    const FT_ULong first = FT_Get_First_Char(face, &glyph);
    // Rendering replaces the glyph that the face's slot held before.
    facts.monochrome = glyph != 0 && FT_Load_Char(face, first, FT_LOAD_RENDER) == 0 &&
                       face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
  }
  facts.strikeScaledTo = sized.strikeScaling.scaled ? sized.strikeScaling.height : 0;
  facts.color = FT_HAS_COLOR(face);
  const FT_Size_Metrics& metrics = face->size->metrics;
  // A scaled strike's metrics are scaled as its pixels are.
  auto at = [&](FT_Pos value) {
    return sized.strikeScaling.scaled ? At26Dot6(ScaleToHeight(To32(value), sized.strikeScaling)) : At26Dot6(value);
  };
  facts.ascender = at(metrics.ascender);
  facts.descender = at(metrics.descender);
  facts.lineHeight = at(metrics.height);
  facts.maxAdvance = at(metrics.max_advance);
  // In font units, scaled as FreeType scales outlines.
  facts.underlinePosition = at(FT_MulFix(face->underline_position, metrics.y_scale));
  // For example, 1000 units per em at 20 pixels make a scale of 1.28, so a thickness of 50 units
  // is 64 in 26.6, one pixel.
  facts.underlineThickness = at(FT_MulFix(face->underline_thickness, metrics.y_scale));
  return facts;
}

}  // namespace glyphbake
