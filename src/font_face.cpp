#include "font_face.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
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
  sized.strike = strike;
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
    throw FatalError("Cannot size " + Quoted(fontPath) + ": its line height is 0 at pixel size " +
                     std::to_string(request.pixelSize));
  const int32_t pixelSize = CorrectedPixelSize(request, lineHeight);
  if (FT_Error error = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)))
    FreeTypeFailure("FT_Set_Pixel_Sizes", error);
  sized.pixelSize = pixelSize;
  sized.metrics = ScalableCellMetrics(desiredHeight, To32(face->size->metrics.max_advance),
                                      To32(face->size->metrics.ascender));
}

// A face of the font in memory, sized; `name` stands for the font in messages.
// Given a path, FreeType first opens the font file by its name and closes it
// again, so that a file it cannot open fails with the code it gives for files.
SizedFace OpenAndSize(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight,
                      const std::string* path = nullptr) {
  SizedFace sized;
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library)) FreeTypeFailure("FT_Init_FreeType", error);
  sized.library.reset(library);
  FT_Face face = nullptr;
  if (path != nullptr) {
    if (FT_Error opened = FT_New_Face(library, path->c_str(), 0, &face)) FreeTypeFailure("FT_New_Face", opened);
    FT_Done_Face(face);
  }
  FT_Open_Args args{};
  args.flags = FT_OPEN_MEMORY;
  args.memory_base = data;
  args.memory_size = static_cast<FT_Long>(size);
  if (FT_Error opened = FT_Open_Face(library, &args, 0, &face)) FreeTypeFailure("FT_New_Face", opened);
  sized.face.reset(face);
  if (FT_Error error = FT_Select_Charmap(face, FT_ENCODING_UNICODE))
    FreeTypeFailure("FT_Select_Charmap", error);
  if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes != 0)
    SizeStrike(sized, desiredHeight);
  else
    SizeScalable(sized, name, desiredHeight);
  return sized;
}

// The code FreeType gives for a file it cannot open.
constexpr FT_Error kCannotOpenResource = 0x01;

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of an open regular file of this size, as they are when read.
// Copying from the file's pages is slow for one thread: large fonts are read
// in pieces by the threads of the arena that calls.
std::shared_ptr<const FontBytes> ReadAll(int fd, size_t size) {
  constexpr size_t kPiece = 2u << 20;
  auto bytes = std::make_shared<FontBytes>(size);
  const size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<size_t> got(pieces, 0);  // bytes read of each piece
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, pieces, [&](size_t i) {
    const size_t start = i * kPiece, length = std::min(kPiece, size - start);
    while (got[i] < length) {
      const ssize_t n = ::pread(fd, bytes->data() + start + got[i], length - got[i], static_cast<off_t>(start + got[i]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;  // a file cut short meanwhile ends here
      got[i] += static_cast<size_t>(n);
    }
  });
  if (failed) FreeTypeFailure("FT_New_Face", kCannotOpenResource);
  // What the file held, up to the first piece that came short.
  for (size_t i = 0; i < pieces; ++i) {
    bytes->size += got[i];
    if (got[i] < std::min(kPiece, size - i * kPiece)) break;
  }
  return bytes;
}

}  // namespace

// A font of tens of megabytes would take thousands of page faults in small
// pages, more time than reading it: its room is asked for in huge pages.
FontBytes::FontBytes(size_t capacity) {
  constexpr size_t kHugePage = 2u << 20;
  mapped_ = capacity + kHugePage;
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto at = reinterpret_cast<uintptr_t>(mapping_);
  data_ = reinterpret_cast<uint8_t*>((at + kHugePage - 1) & ~(kHugePage - 1));
  ::madvise(data_, capacity, MADV_HUGEPAGE);
}

FontBytes::~FontBytes() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

SizedFace SetupFace(const std::string& fontPath, int32_t desiredHeight) {
  // Opened without blocking, so that a FIFO is refused instead of waited for.
  const FileCloser file{::open(fontPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  const bool regular = file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  if (file.fd >= 0 && !regular && !S_ISDIR(info.st_mode)) FreeTypeFailure("FT_New_Face", kCannotOpenResource);
  // What FreeType cannot open by name fails there, before anything is read.
  const std::shared_ptr<const FontBytes> bytes =
      regular ? ReadAll(file.fd, static_cast<size_t>(info.st_size)) : std::make_shared<FontBytes>(0);
  SizedFace sized = OpenAndSize(bytes->data(), bytes->size, fontPath, desiredHeight, &fontPath);
  sized.bytes = bytes;
  return sized;
}

SizedFace SetupFaceFromMemory(const uint8_t* data, size_t size, const std::string& name, int32_t desiredHeight) {
  return OpenAndSize(data, size, name, desiredHeight);
}

SizedFace SetupFaceLike(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight) {
  const FT_Stream stream = first.face->stream;
  SizedFace sized = OpenAndSize(stream->base, stream->size, fontPath, desiredHeight);
  sized.bytes = first.bytes;
  return sized;
}

SizeValue At26Dot6(int64_t f26dot6) {
  // Floor division, so that negative values round as positive ones do.
  const int64_t pixels = (f26dot6 + 32) >= 0 ? (f26dot6 + 32) / 64 : -((-(f26dot6 + 32) + 63) / 64);
  return {To32(f26dot6), To32(pixels)};
}

FaceFacts DescribeFace(const SizedFace& sized) {
  const FT_Face face = sized.face.get();
  FaceFacts facts;
  if (face->family_name != nullptr) facts.family = face->family_name;
  if (face->style_name != nullptr) facts.style = face->style_name;
  facts.faceIndex = face->face_index & 0xFFFF;
  facts.unitsPerEM = face->units_per_EM;
  facts.scalable = FT_IS_SCALABLE(face);
  facts.pixelSize = sized.pixelSize;
  facts.strike = sized.strike;
  if (sized.strike >= 0) {
    facts.strikeHeight = face->available_sizes[sized.strike].height;
    facts.strikeWidth = face->available_sizes[sized.strike].width;
  }
  const FT_Size_Metrics& metrics = face->size->metrics;
  facts.ascender = At26Dot6(metrics.ascender);
  facts.descender = At26Dot6(metrics.descender);
  facts.lineHeight = At26Dot6(metrics.height);
  facts.maxAdvance = At26Dot6(metrics.max_advance);
  // In font units, scaled as FreeType scales outlines.
  facts.underlinePosition = At26Dot6(FT_MulFix(face->underline_position, metrics.y_scale));
  facts.underlineThickness = At26Dot6(FT_MulFix(face->underline_thickness, metrics.y_scale));
  return facts;
}

std::vector<KerningPair> LatinKerning(FT_Face face) {
  std::vector<KerningPair> pairs;
  if (!FT_HAS_KERNING(face)) return pairs;
  std::vector<std::pair<int32_t, FT_UInt>> glyphs;
  for (int32_t c = 0x20; c <= 0x24F; ++c)
    if (const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(c))) glyphs.emplace_back(c, index);
  for (const auto& [left, leftIndex] : glyphs) {
    for (const auto& [right, rightIndex] : glyphs) {
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, leftIndex, rightIndex, FT_KERNING_DEFAULT, &kerning) != 0) continue;
      const int32_t amount = At26Dot6(kerning.x).pixels;
      if (amount != 0) pairs.push_back({left, right, amount});
    }
  }
  return pairs;
}

}  // namespace glyphbake
