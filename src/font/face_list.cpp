/*
 * Lists the faces of a font file as text, opening them one after the other with FreeType and
 * turning each into a line. How many there are is known only once a face is open, so the loop
 * starts with a bound of one and takes the real bound from the face it has just opened. A face
 * that fails to open throws, so the caller gets the whole list or none of it.
 */
#include "face_list.h"

#include <filesystem>
#include <memory>

#include "fatal_error.h"
#include "font_face.h"

namespace glyphbake {

namespace {

std::string FaceLine(FT_Face face) {
  // FreeType keeps a named instance's number in the upper 16 bits of face_index; the mask leaves
  // the face's own, so 0x20001 prints as 1.
  std::string line = std::to_string(face->face_index & 0xFFFF) + ": ";
  line += Quoted(face->family_name != nullptr ? face->family_name : "") + " ";
  line += Quoted(face->style_name != nullptr ? face->style_name : "");
  line += ", " + std::to_string(face->num_glyphs) + (face->num_glyphs == 1 ? " glyph" : " glyphs");
  line += FT_IS_SCALABLE(face) ? ", scalable" : ", not scalable";
  if (face->num_fixed_sizes > 0) {
    line += ", strikes";
    for (int i = 0; i < face->num_fixed_sizes; ++i)
      line += (i == 0 ? " " : ", ") + std::to_string(face->available_sizes[i].width) + "x" +
              std::to_string(face->available_sizes[i].height);
  }
  const std::vector<VariationAxis> axes = AxesOf(face);
  // A face without axes ends its line here, so "named instances none" is printed only for a
  // variable face.
  if (axes.empty()) return line + "\n";
  line += ", axes";
  for (size_t i = 0; i < axes.size(); ++i)
    line += (i == 0 ? " " : ", ") + Printable(axes[i].tag) + " " + Quoted(axes[i].name) + " " +
            DecimalOf(axes[i].minimum) + " to " + DecimalOf(axes[i].maximum) + " default " +
            DecimalOf(axes[i].byDefault);
  const std::vector<NamedInstance> instances = NamedInstancesOf(face);
  line += ", named instances";
  if (instances.empty()) line += " none";
  for (size_t i = 0; i < instances.size(); ++i)
    line += (i == 0 ? " " : ", ") + std::to_string(instances[i].index) + " " + Quoted(instances[i].name);
  return line + "\n";
}

}  // namespace

std::string FaceList(const std::string& fontPath) {
  // Like a run, it refuses what is not a regular file rather than wait on a FIFO.
  if (!IsRegularFile(fontPath) && !std::filesystem::is_directory(fontPath))
    FreeTypeFailure("FT_New_Face", kCannotOpenResource);
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  // Must outlive the faces: each is closed at the end of its pass, the library on return or throw.
  const std::unique_ptr<FT_LibraryRec_, LibraryDeleter> owned(library);
  std::string lines;
  long faces = 1;
  for (long i = 0; i < faces; ++i) {
    FT_Face face = nullptr;
    if (FT_Error error = FT_New_Face(library, fontPath.c_str(), i, &face)) FreeTypeFailure("FT_New_Face", error);
    const std::unique_ptr<FT_FaceRec_, FaceDeleter> opened(face);
    faces = face->num_faces;
    lines += FaceLine(face);
  }
  return lines;
}

}  // namespace glyphbake
