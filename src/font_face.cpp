#include "font_face.h"

#include <vector>

#include "fatal_error.h"

namespace glyphbake {

namespace {

[[noreturn]] void FreeTypeFailure(const char* function, FT_Error error) {
  throw FatalError(std::string(function) + " failed: " + std::to_string(error));
}

void SizeStrike(SizedFace& sized, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  std::vector<int32_t> heights;
  for (int i = 0; i < face->num_fixed_sizes; ++i) heights.push_back(face->available_sizes[i].height);
  const int strike = NearestStrike(heights, desiredHeight);
  if (FT_Error error = FT_Select_Size(face, strike)) FreeTypeFailure("FT_Select_Size", error);
  sized.metrics = StrikeCellMetrics(heights[static_cast<size_t>(strike)],
                                    To32(face->size->metrics.max_advance),
                                    To32(face->size->metrics.ascender));
}

void SizeScalable(SizedFace& sized, const std::string& fontPath, int32_t desiredHeight) {
  FT_Face face = sized.face.get();
  const ScalableRequest request = FirstSizeRequest(desiredHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(request.pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  const int32_t lineHeight = To32(face->size->metrics.height);
  if (lineHeight == 0)
    throw FatalError("Cannot size \"" + fontPath + "\": its line height is 0 at pixel size " +
                     std::to_string(request.pixelSize));
  const int32_t pixelSize = CorrectedPixelSize(request, lineHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  sized.metrics = ScalableCellMetrics(desiredHeight, To32(face->size->metrics.max_advance),
                                      To32(face->size->metrics.ascender));
}

SizedFace OpenAndSize(const std::string& fontPath, int32_t desiredHeight, const FT_Open_Args* shared) {
  SizedFace sized;
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  sized.library.reset(library);
  FT_Face face = nullptr;
  const FT_Error opened = shared != nullptr ? FT_Open_Face(library, shared, 0, &face)
                                            : FT_New_Face(library, fontPath.c_str(), 0, &face);
  if (opened != 0) FreeTypeFailure("FT_New_Face", opened);
  sized.face.reset(face);
  if (FT_Error error = FT_Select_Charmap(face, FT_ENCODING_UNICODE))
    FreeTypeFailure("FT_Select_Charmap", error);
  if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes != 0)
    SizeStrike(sized, desiredHeight);
  else
    SizeScalable(sized, fontPath, desiredHeight);
  return sized;
}

}  // namespace

SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight) {
  return OpenAndSize(fontPath, desiredHeight, nullptr);
}

SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight) {
  FT_Open_Args args{};
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = data;
  args.memory_size = static_cast<FT_Long>(size);
  return OpenAndSize(name, desiredHeight, &args);
}

SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight) {
  const FT_Stream stream = first.face->stream;
  if (stream->base == nullptr) return SetupFace(fontPath, desiredHeight);
  // Read the font from the first face's memory, so that its pages are mapped once.
  FT_Open_Args args{};
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = stream->base;
  args.memory_size = static_cast<FT_Long>(stream->size);
  SizedFace sized = OpenAndSize(fontPath, desiredHeight, &args);
  if (!(sized.metrics == first.metrics)) throw FatalError("\"" + fontPath + "\" changed while it was read");
  return sized;
}

}  // namespace glyphbake
