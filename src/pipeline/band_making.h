#pragma once
// Band making: a band of a sheet (one or more rows of its cells) made into
// the pieces of its format. Renders the band's cells, each thread with a face
// of its own, composes the pixel rows of each strip from them and has the
// sheet's format encode the strip (StripPixels); counts the cells, lists the
// glyphs that failed to load and, when asked, records every cell. A band is
// made on the calling thread, or at large cells by the run's threads
// together. Uses font face, glyph cells, placeholder, sheet plan and the
// format's sheet encoder; knows nothing of files or of the order of output.

#include <tbb/enumerable_thread_specific.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bake_results.h"
#include "cell_metrics.h"
#include "font_face.h"
#include "glyph_cells.h"
#include "sheet_encoder.h"
#include "sheet_format.h"
#include "sheet_plan.h"
#include "unknown_placeholder.h"

namespace glyphbake {

// A band as it is written: its strips encoded in the sheet's format, and the
// lines of its glyphs that failed to load.
struct Band {
  std::unique_ptr<EncodedStrips> strips;  // in the format's own form, from the first band made on
  std::string loadFailures;
  CellCounts cells;
  std::vector<CellRecord> records;  // of its code points, when asked for
};

// Makes the bands of a run's sheets. When the cells of a band on every thread
// could take more than kCellsInMaking, the threads make kBandsTogether bands
// at a time together instead of one band each: the memory is then that of a
// few bands' cells, whatever the number of threads. Make may be called on
// several threads at once, at most kBandsTogether when bands are made together.
class BandMaker {
 public:
  static constexpr int64_t kCellsInMaking = 128 << 20;
  static constexpr size_t kBandsTogether = 4;

  BandMaker(const SizedFace& first, const std::string& fontPath, int32_t desiredHeight, const Format& format,
            bool recordCells, const std::vector<SheetPlan>& plans, int threads);

  // Whether the threads make bands together.
  bool Together() const { return together_; }

  // Makes band b of a sheet that is written.
  void Make(const SheetPlan& plan, int32_t b, Band& band);

 private:
  // The pixel rows of a row of cells that may hold anything but 0: [first, end).
  using InkedRange = std::pair<int32_t, int32_t>;

  // The cells of a band being made, and the inked rows of its rows of cells;
  // their room is kept for the next band.
  struct Cells {
    std::vector<CellContent> cells;  // row by row
    std::vector<InkedRange> inked;
  };

  // What a thread needs: a face of its own, opened on its first cell, and the
  // cells of the bands it makes alone.
  struct PerThread {
    std::unique_ptr<SizedFace> face;
    Cells cells;
  };

  // The cells of the bands that the threads make together: a set for each
  // band that can be in the making at once, leased for one band.
  class SharedCells {
   public:
    explicit SharedCells(size_t sets);
    class Lease {
     public:
      explicit Lease(SharedCells& shared) : shared_(shared), set_(shared.Take()) {}
      ~Lease() { shared_.GiveBack(set_); }
      Lease(const Lease&) = delete;
      Lease& operator=(const Lease&) = delete;
      Cells& operator*() const { return *set_; }

     private:
      SharedCells& shared_;
      Cells* set_;
    };

   private:
    Cells* Take();
    void GiveBack(Cells* set);

    std::vector<Cells> sets_;
    std::mutex mutex_;
    std::vector<Cells*> free_;
  };

  class Strip;

  template <typename Work>
  void ForEach(size_t n, const Work& work) const;
  FT_Face ThreadFace();
  void InkedRows(const SheetPlan& plan, const std::vector<CellContent>& cells, int32_t b,
                 std::vector<InkedRange>& inked) const;

  const SizedFace& first_;  // the threads' faces are set up like it
  const std::string fontPath_;
  const int32_t desiredHeight_;
  const CellMetrics m_;
  const Format& format_;
  const bool recordCells_;
  std::optional<PlaceholderStamp> placeholder_;  // once a sheet is to be written
  const bool together_;
  tbb::enumerable_thread_specific<PerThread> threads_;
  SharedCells sharedCells_{kBandsTogether};
};

}  // namespace glyphbake
