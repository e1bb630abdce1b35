// The baseline for glyphbake's figures: loads and renders the glyphs that a run
// renders, with the same sizing and threads, and does nothing else; with
// GLYPHBAKE_RENDER_READ=1 it also reads every pixel of each bitmap once, as
// any encoding of the pixels must.
//   render_only <font file> <desired height>     (GLYPHBAKE_THREADS as for glyphbake)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "charset_table.h"
#include "fatal_error.h"
#include "command_line.h"
#include "font_face.h"
#include "sheet_files.h"
#include "sheet_plan.h"

using namespace glyphbake;

namespace {

// The code points with a glyph in the sheets a run writes: a block whose
// sheet is too large for a TGA header is refused, and its glyphs are not rendered.
std::vector<FT_ULong> GlyphCodePoints(const SizedFace& sized) {
  std::vector<FT_ULong> codePoints;
  FT_Face face = sized.face.get();
  for (const SheetPlan& plan : PlanSheets(face, sized.metrics, [](const char* block, int64_t width, int64_t height) {
         return SheetSizeProblem(block, width, height);
       })) {
    if (plan.refusal) continue;
    for (int32_t cp = plan.first; cp <= plan.last; ++cp)
      if (FT_Get_Char_Index(face, static_cast<FT_ULong>(cp)) != 0) codePoints.push_back(static_cast<FT_ULong>(cp));
  }
  return codePoints;
}

// The bitmap's pixels ORed together, 8 at a time where a row allows.
uint64_t ReadPixels(const FT_Bitmap& bitmap) {
  uint64_t any = 0;
  for (unsigned r = 0; r < bitmap.rows; ++r) {
    const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(r) * bitmap.pitch;
    const unsigned width = static_cast<unsigned>(std::abs(bitmap.pitch));
    unsigned i = 0;
    for (; i + 8 <= width; i += 8) {
      uint64_t word;
      std::memcpy(&word, row + i, 8);
      any |= word;
    }
    for (; i < width; ++i) any |= row[i];
  }
  return any;
}

void Render(const SizedFace& sized, const std::vector<FT_ULong>& codePoints, std::atomic<size_t>& next,
            std::atomic<uint64_t>& checksum, bool read) {
  constexpr size_t kChunk = 16;
  FT_Face face = sized.face.get();
  FT_Vector delta{sized.metrics.subpixelDelta.x, sized.metrics.subpixelDelta.y};
  uint64_t sum = 0;
  for (size_t begin; (begin = next.fetch_add(kChunk)) < codePoints.size();) {
    for (size_t i = begin; i < std::min(begin + kChunk, codePoints.size()); ++i) {
      FT_Set_Transform(face, nullptr, &delta);
      if (FT_Load_Glyph(face, FT_Get_Char_Index(face, codePoints[i]), FT_LOAD_RENDER) == 0)
        sum += face->glyph->bitmap.rows * 31 + face->glyph->bitmap.width +
               (read && face->glyph->bitmap.buffer != nullptr ? ReadPixels(face->glyph->bitmap) & 1 : 0);
    }
  }
  checksum += sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s <font file> <desired height>\n", argv[0]);
    return 1;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const int threads = ThreadCount();
    const char* readSetting = std::getenv("GLYPHBAKE_RENDER_READ");
    const bool read = readSetting != nullptr && std::string(readSetting) == "1";
    const SizedFace first = SetupFace(argv[1], std::atoi(argv[2]));
    const std::vector<FT_ULong> codePoints = GlyphCodePoints(first);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> checksum{0};
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
      workers.emplace_back([&] {
        const SizedFace own = SetupFaceLike(first, argv[1], std::atoi(argv[2]));
        Render(own, codePoints, next, checksum, read);
      });
    }
    Render(first, codePoints, next, checksum, read);
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("glyphs %zu threads %d seconds %.3f peak_rss_mb %.1f checksum %llu\n", codePoints.size(), threads,
                seconds, usage.ru_maxrss / 1024.0, static_cast<unsigned long long>(checksum.load()));
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
