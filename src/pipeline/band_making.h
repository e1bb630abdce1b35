#pragma once
// Band making: a band of a sheet (one or more rows of its cells) made into
// the pieces of its format. Renders the band's cells, each thread with a face
// of its own, has a format that encodes cells encode each as it is rendered
// (EncodedCell), hands each strip to the format as the pixel rows composed from
// the cells or as those encoded cells (StripPixels) to encode; counts the cells, lists the
// glyphs that failed to load and, when asked, records every cell. A band is
// made on the calling thread, or at large cells by the run's threads
// together, as tasks that never wait for one another. Uses font face, glyph
// cells, placeholder, sheet plan and the format's sheet encoder; knows nothing
// of files or of the order of output.

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
#include "render_settings.h"
#include "sheet_encoder.h"
#include "sheet_format.h"
#include "sheet_plan.h"
#include "unknown_placeholder.h"

namespace glyphbake {

// A font of the run's list as the threads open it: its first face, sized,
// from whose bytes each thread opens its own; the height it was sized for;
// and the factor by which its strike's glyphs are made smaller.
struct RunFont {
  const SizedFace* first = nullptr;
  std::string path;
  int32_t desiredHeight = 0;
  StrikeScale scale;
};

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
// several threads at once; bands made together are started with TryStart.
class BandMaker {
 public:
  static constexpr int64_t kCellsInMaking = 128 << 20;
  // Enough bands that every thread finds a cell or a strip to take while the
  // last cells of a band are rendered and the last strips of another encoded.
  static constexpr size_t kBandsTogether = 6;
  // Cells at least this wide are encoded where they are rendered, by a format
  // that can (Format::NewCell), while their pixels are in the cache: a band of
  // them no longer is by the time its strips are composed. Narrower cells cost
  // less composed, the rows of a strip at once.
  static constexpr int32_t kCellsEncodedFrom = 256;

  // The cells are drawn from the first of the fonts that has their code point,
  // in the cells of the first font.
  BandMaker(const std::vector<RunFont>& fonts, const Format& format, bool recordCells,
            const std::vector<SheetPlan>& plans, int threads, const RenderSettings& render = {});

  // Whether the threads make bands together.
  bool Together() const { return together_; }

  // Makes band b of a sheet that is written, on this thread.
  void Make(const SheetPlan& plan, int32_t b, Band& band);

  // Called once a band started by TryStart is made, or has failed, on the
  // thread of its last task; its set of cells is free again by then.
  using Made = std::function<void(std::exception_ptr failure)>;

  // Starts making band b as tasks of `group`, each cell a task and then each
  // strip, the last of which concludes the band and calls `made`; no task
  // waits for another. False, and nothing started, while kBandsTogether bands
  // are in the making.
  bool TryStart(const SheetPlan& plan, int32_t b, Band& band, tbb::task_group& group, Made made);

 private:
  // The pixel rows of a row of cells that may hold anything but 0: [first, end).
  using InkedRange = std::pair<int32_t, int32_t>;

  // The cells of a band being made, and the inked rows of its rows of cells;
  // their room is kept for the next band. Made together, also the band and
  // the tasks of it that are left.
  struct Cells {
    std::vector<CellContent> cells;  // row by row
    // Where the format encodes cells as they are rendered (Format::NewCell):
    // each cell's, whose glyph's pixels are then let go.
    std::vector<std::unique_ptr<EncodedCell>> encoded;
    std::vector<InkedRange> inked;
    const SheetPlan* plan = nullptr;
    int32_t b = 0;
    Band* band = nullptr;
    tbb::task_group* group = nullptr;
    Made made;
    std::atomic<size_t> left{0};  // cells, then strips, not yet done
    bool encoding = false;        // its cells done, its strips started
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // the first, read once no task is left
  };

  // What a thread needs: a face of its own of every font, opened on its first
  // cell, and the cells of the bands it makes alone.
  struct PerThread {
    std::vector<SizedFace> faces;
    std::vector<CellFont> fonts;
    Cells cells;
  };

  // The cells of the bands that the threads make together: a set for each
  // band that can be in the making at once, taken for one band.
  class SharedCells {
   public:
    explicit SharedCells(size_t sets);
    // A free set, or none.
    Cells* Take();
    void GiveBack(Cells* set);

   private:
    std::vector<Cells> sets_;
    std::mutex mutex_;
    std::vector<Cells*> free_;
  };

  class Strip;

  const std::vector<CellFont>& ThreadFonts();
  void RenderOne(const SheetPlan& plan, int64_t firstCell, size_t c, Cells& made);
  void PrepareCells(const SheetPlan& plan, int32_t b, Cells& made) const;
  void StartStrips(const SheetPlan& plan, int32_t b, Cells& made, Band& band);
  void EncodeOne(const SheetPlan& plan, const Cells& made, Band& band, size_t i) const;
  void Conclude(const SheetPlan& plan, int32_t b, const std::vector<CellContent>& cells, Band& band) const;
  void CellTask(Cells& made, size_t c);
  void StripTask(Cells& made, size_t i);
  void TaskDone(Cells& made);
  void InkedRows(const SheetPlan& plan, const std::vector<CellContent>& cells, int32_t b,
                 std::vector<InkedRange>& inked) const;

  const std::vector<RunFont> fonts_;  // the threads' faces are set up like theirs
  const CellMetrics m_;
  const Format& format_;
  const bool recordCells_;
  const RenderSettings render_;  // every thread's face renders with these
  std::optional<PlaceholderStamp> placeholder_;  // once a sheet is to be written
  const bool color_;                             // cells of kColorCellPixels
  std::vector<uint8_t> colorPlaceholder_;        // the placeholder's cell in colour, for them
  std::unique_ptr<EncodedCell> encodedPlaceholder_;  // where the format encodes cells
  const bool together_;
  tbb::enumerable_thread_specific<PerThread> threads_;
  SharedCells sharedCells_{kBandsTogether};
};

}  // namespace glyphbake
