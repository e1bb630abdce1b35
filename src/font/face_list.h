#pragma once
// Face list: what --list-faces prints of a font file, one line per face: its
// index, names, glyphs, whether it is scalable, its strikes, and the axes and
// named instances of a variable face. Uses FreeType and font_face's readers
// of axes and instances.

#include <string>

namespace glyphbake {

// The lines; a file FreeType cannot open is a FatalError "FT_New_Face failed: N".
std::string FaceList(const std::string& fontPath);

}  // namespace glyphbake
