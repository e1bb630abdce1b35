// The cost of the kerning step alone: a font's pairs found and shaped as a run
// with --fnt or --metrics finds them, on one thread and on every core, with
// the number of pairs, the glyphs shaped and the source.
//   kerning_step <font file> <desired height> [<--var value>]
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "block_list.h"
#include "fatal_error.h"
#include "font_face.h"
#include "kerning.h"
#include "run_threads.h"

using namespace glyphbake;

namespace {

// The fastest of five runs, in seconds, and the pairs of the last.
double Fastest(const SizedFace& sized, const CharsetEntry* blocks, const ParallelFor& parallel, Kerning& kerning) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    kerning = FaceKerning(sized, KerningChoice::kAuto, blocks, parallel);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: %s <font file> <desired height> [<--var value>]\n", argv[0]);
    return 1;
  }
  try {
    FaceChoice choice;
    if (argc > 3) choice.coordinates = argv[3];
    const SizedFace sized = SetupFace(argv[1], std::atoi(argv[2]), choice);
    const BlockList blocks = ParseBlockList(kDefaultKerningBlocks);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Kerning kerning;
    const double one = Fastest(sized, blocks.Table(), InOrder, kerning);
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(cores));
    tbb::task_arena arena(cores);
    const double all = arena.execute([&] { return Fastest(sized, blocks.Table(), RunOnThreads, kerning); });
    std::printf("%s %zu %.4f %.4f %d\n", KerningSourceName(kerning.source), kerning.pairs.size(), one, all, cores);
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
