/*
 * Tries a fallback font step by step, from the file to the chosen face's character map, and throws
 * at the first step that fails, with a message that names the option and path.
 */
#include <memory>
#include <string>

#include "fatal_error.h"
#include "font_face.h"

namespace glyphbake {

void CheckFallback(const FallbackChoice& fallback) {
  const std::string named = "--fallback=" + Quoted(fallback.path) + ": ";
  if (!IsRegularFile(fallback.path)) throw FatalError(named + "not a file that can be read");
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  const std::unique_ptr<FT_LibraryRec_, LibraryDeleter> owned(library);
  FT_Face face = nullptr;
  // Face 0 is tried first so that a file that is no font is reported as such: CheckFaceChoice
  // returns silently when it cannot open the file.
  if (FT_Error error = FT_New_Face(library, fallback.path.c_str(), 0, &face))
    throw FatalError(named + "FreeType cannot open it as a font (error " + std::to_string(error) + ")");
  const std::unique_ptr<FT_FaceRec_, FaceDeleter> first(face);
  CheckFaceChoice(fallback.path, fallback.face);
  FT_Face chosen = nullptr;
  // The count checked before does not show that this face opens.
  if (FT_Error error = FT_New_Face(library, fallback.path.c_str(), fallback.face.face, &chosen))
    throw FatalError(named + "FreeType cannot open face " + std::to_string(fallback.face.face) + " of it (error " +
                     std::to_string(error) + ")");
  const std::unique_ptr<FT_FaceRec_, FaceDeleter> opened(chosen);
  if (FT_Select_Charmap(chosen, FT_ENCODING_UNICODE) != 0) throw FatalError(named + "it has no Unicode character map");
}

}  // namespace glyphbake
