/*
 * Picks the Format for a choice: colour, alpha and premultiplied count only for PNG, alpha only
 * without colour.
 */
#include "sheet_encoder.h"

namespace glyphbake {

const Format& FormatFor(const FormatChoice& choice) {
  switch (choice.format) {
    case SheetFormat::kTgaRows:
      return TgaRowsFormat();
    case SheetFormat::kPng:
      return choice.color ? PngRgbaFormat(choice.premultiplied) : PngFormat(choice.alpha);
    case SheetFormat::kTga:
      break;
  }
  return TgaFormat();
}

}  // namespace glyphbake
