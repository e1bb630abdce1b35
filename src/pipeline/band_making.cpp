#include "band_making.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "color_cells.h"
#include "zero_dropping.h"

namespace glyphbake {

namespace {

// The bytes of the largest band of any sheet: at most what its cells hold.
int64_t LargestBand(const std::vector<SheetPlan>& plans, const CellMetrics& m, PixelKind pixels) {
  int64_t largest = 0;
  for (const SheetPlan& plan : plans)
    if (!plan.refusal && plan.bands > 0)
      largest = std::max(largest, int64_t{plan.width} * m.cellHeight * plan.RowsOfBand(0));
  return largest * static_cast<int64_t>(BytesPerPixel(pixels));
}

// What the metadata says of the band's cells, one record per code point.
void Record(const SheetPlan& plan, int64_t firstCell, const std::vector<CellContent>& cells,
            std::vector<CellRecord>& records) {
  // None in a band wholly after the last code point, as in a padded sheet.
  const size_t codePoints = static_cast<size_t>(
      std::clamp<int64_t>(plan.CodePoints() - firstCell, 0, static_cast<int64_t>(cells.size())));
  records.resize(codePoints);
  for (size_t c = 0; c < codePoints; ++c) {
    const CellContent& cell = cells[c];
    CellRecord& record = records[c];
    record = CellRecord{};
    record.loadError = cell.loadError;
    record.font = cell.font;
    if (cell.kind != CellContent::Kind::kGlyph) {
      record.state = cell.loadError != 0 ? CellRecord::State::kFailed : CellRecord::State::kPlaceholder;
      continue;
    }
    record.state = CellRecord::State::kGlyph;
    record.clipped = cell.clipped;
    record.advance = To32(cell.advance);
    if (cell.width > 0 && cell.height > 0) {
      record.inkLeft = cell.x;
      record.inkTop = cell.y;
      record.inkWidth = cell.width;
      record.inkHeight = cell.height;
    }
  }
}

// Writes pixel rows y0 to y0 + rows of a strip as laid out at `at`, cell by
// cell, so that each glyph's bitmap is read in order.
void ComposeLaidOutRows(const StripLayout& layout, const CellContent* cells, const CellMetrics& m,
                        const PlaceholderStamp& placeholder, int32_t y0, int32_t rows, uint8_t* at) {
  const size_t width = layout.width;
  auto zeros = [&](size_t x, size_t n) {
    for (int32_t r = 0; r < rows; ++r) std::memset(at + static_cast<size_t>(r) * width + x, 0, n);
  };
  size_t x = 0;
  for (const StripLayout::Piece& piece : layout.pieces) {
    zeros(x, piece.zerosBefore);
    x += piece.zerosBefore;
    ComposeInkRows(cells[piece.cell], m, placeholder, y0, rows, piece.first, piece.end, at + x, width);
    x += static_cast<size_t>(piece.end - piece.first);
  }
  zeros(x, layout.zerosAfter);
}

}  // namespace

// Strip i of a band being made, as the format asks for its pixels: composed on
// this thread into buffers of its own.
class BandMaker::Strip : public StripPixels {
 public:
  Strip(const BandMaker& maker, const SheetPlan& plan, const Cells& made, int32_t i)
      : m_(maker.m_),
        placeholder_(*maker.placeholder_),
        color_(maker.color_),
        colorPlaceholder_(maker.colorPlaceholder_),
        plan_(plan),
        row_(made.cells.data() + static_cast<ptrdiff_t>(i / plan.stripsPerRow) * plan.grid.columns),
        encoded_(made.encoded.empty()
                     ? nullptr
                     : made.encoded.data() + static_cast<ptrdiff_t>(i / plan.stripsPerRow) * plan.grid.columns),
        encodedPlaceholder_(maker.encodedPlaceholder_.get()),
        inked_(made.inked[static_cast<size_t>(i / plan.stripsPerRow)]),
        y0_(i % plan.stripsPerRow * plan.stripRows),
        y1_(std::min(m_.cellHeight, y0_ + plan.stripRows)) {}

  size_t Width() const override { return static_cast<size_t>(plan_.width); }
  size_t Rows() const override { return static_cast<size_t>(y1_ - y0_); }

  // The rows outside those that may hold anything but 0 are encoded without being composed.
  bool IsZero() const override { return y1_ <= inked_.first || y0_ >= inked_.second; }

  const uint8_t* Composed() const override {
    const size_t width = Width();
    thread_local std::vector<uint8_t> pixels;
    if (color_) {
      const size_t rowBytes = width * BytesPerPixel(kColorCellPixels);
      pixels.resize(rowBytes * Rows());
      for (int32_t c = 0; c < plan_.grid.columns; ++c)
        ComposeColorCellRows(row_[c], m_, colorPlaceholder_.data(), y0_, y1_ - y0_,
                             pixels.data() + static_cast<size_t>(c) * static_cast<size_t>(m_.cellWidth) *
                                                 BytesPerPixel(kColorCellPixels),
                             rowBytes);
      return pixels.data();
    }
    pixels.resize(width * Rows());
    for (int32_t c = 0; c < plan_.grid.columns; ++c)
      ComposeCellRows(row_[c], m_, placeholder_, y0_, y1_ - y0_,
                      pixels.data() + static_cast<size_t>(c) * static_cast<size_t>(m_.cellWidth), width);
    return pixels.data();
  }

  const EncodedRowOfCells* EncodedCells() const override {
    if (encoded_ == nullptr) return nullptr;
    thread_local std::vector<EncodedRowOfCells::At> cells;
    thread_local EncodedRowOfCells row;
    cells.resize(static_cast<size_t>(plan_.grid.columns));
    for (size_t c = 0; c < cells.size(); ++c) {
      const CellContent& cell = row_[c];
      if (cell.kind == CellContent::Kind::kPlaceholder)
        cells[c] = {encodedPlaceholder_, 0, 0};
      else if (cell.kind == CellContent::Kind::kGlyph && cell.width > 0)
        cells[c] = {encoded_[c].get(), cell.x, cell.y};
      else
        cells[c] = {nullptr, 0, 0};
    }
    row = {cells.data(), cells.size(), m_.cellWidth, y0_};
    return &row;
  }

  // The rows of the strip, and the first row of the next strip in its row of
  // cells, as laid out without most of the zeros beside and between the glyphs.
  LaidOut LaidOutRows() const override {
    const int32_t extraRows = y1_ < m_.cellHeight ? 1 : 0;
    thread_local StripLayout layout;
    LayOutStrip(static_cast<size_t>(plan_.grid.columns), m_.cellWidth,
                [&](size_t c) { return InkColumns(row_[c], m_, y0_, y1_ + extraRows); }, layout);
    thread_local std::vector<uint8_t> pixels;
    pixels.resize(layout.width * static_cast<size_t>(y1_ + extraRows - y0_));
    ComposeLaidOutRows(layout, row_, m_, placeholder_, y0_, y1_ + extraRows - y0_, pixels.data());
    // Whether a cell is sure to look like the one to its left; glyphs seldom
    // repeat their neighbours, so they are not compared.
    bool repeatedCells = false;
    for (const CellContent* cell = row_ + 1; cell < row_ + plan_.grid.columns && !repeatedCells; ++cell)
      repeatedCells = cell->kind != CellContent::Kind::kGlyph && cell->kind == (cell - 1)->kind;
    return {pixels.data(), &layout, Rows(), static_cast<size_t>(extraRows),
            repeatedCells ? static_cast<size_t>(m_.cellWidth) : 0};
  }

 private:
  const CellMetrics& m_;
  const PlaceholderStamp& placeholder_;
  const bool color_;
  const std::vector<uint8_t>& colorPlaceholder_;
  const SheetPlan& plan_;
  const CellContent* row_;  // the first cell of its row of cells
  const std::unique_ptr<EncodedCell>* encoded_;  // its encoded cells, or null
  const EncodedCell* encodedPlaceholder_;
  const InkedRange inked_;
  const int32_t y0_, y1_;  // its pixel rows in the row of cells
};

BandMaker::SharedCells::SharedCells(size_t sets) : sets_(sets) {
  for (Cells& set : sets_) free_.push_back(&set);
}

BandMaker::Cells* BandMaker::SharedCells::Take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return nullptr;
  Cells* set = free_.back();
  free_.pop_back();
  return set;
}

void BandMaker::SharedCells::GiveBack(Cells* set) {
  std::lock_guard lock(mutex_);
  free_.push_back(set);
}

BandMaker::BandMaker(const std::vector<RunFont>& fonts, const Format& format, bool recordCells,
                     const std::vector<SheetPlan>& plans, int threads, const RenderSettings& render)
    : fonts_(fonts),
      m_(fonts.front().first->metrics),
      format_(format),
      recordCells_(recordCells),
      render_(render),
      color_(format.Pixels() == kColorCellPixels),
      // A distance field costs milliseconds a cell: its cells are shared out one by one.
      together_(threads > 1 && (LargestBand(plans, m_, format.Pixels()) * threads > kCellsInMaking ||
                                render.mode == RenderMode::kSdf)) {
  if (format.Pixels() != kCellPixels && !color_)
    throw std::logic_error("the format's pixels are not those of the cells");
  // A cell of the placeholder is as large as a cell; only a sheet that is
  // written needs it.
  if (std::any_of(plans.begin(), plans.end(), [](const SheetPlan& plan) { return !plan.refusal; })) {
    placeholder_.emplace(render.mode == RenderMode::kMono ? PlaceholderStamp::TwoLevels(m_.cellWidth, m_.cellHeight)
                                                          : PlaceholderStamp(m_.cellWidth, m_.cellHeight));
    if (color_) colorPlaceholder_ = RgbaPlaceholder(*placeholder_, m_);
    if (m_.cellWidth >= kCellsEncodedFrom) encodedPlaceholder_ = format.NewCell();
    if (encodedPlaceholder_)
      format.EncodeCell({placeholder_->CellImage(), m_.cellWidth, m_.cellWidth, m_.cellHeight}, *encodedPlaceholder_);
  }
}

// This thread's faces, opened on its first cell.
const std::vector<CellFont>& BandMaker::ThreadFonts() {
  PerThread& maker = threads_.local();
  if (maker.fonts.empty()) {
    maker.faces.clear();
    maker.faces.reserve(fonts_.size());
    for (const RunFont& font : fonts_) {
      maker.faces.push_back(SetupFaceLike(*font.first, font.path, font.desiredHeight));
      if (FT_Error error = ApplyRenderSettings(maker.faces.back().library.get(), render_))
        FreeTypeFailure("FT_Property_Set", error);
    }
    for (size_t i = 0; i < fonts_.size(); ++i) maker.fonts.push_back({maker.faces[i].face.get(), fonts_[i].scale});
  }
  return maker.fonts;
}

// Renders the band's cells, then composes and encodes its strips, which keeps
// the band's cells in this thread's cache between the two.
void BandMaker::Make(const SheetPlan& plan, int32_t b, Band& band) {
  Cells& made = threads_.local().cells;
  PrepareCells(plan, b, made);
  const int64_t firstCell = plan.FirstCellOfBand(b);
  for (size_t c = 0; c < made.cells.size(); ++c) RenderOne(plan, firstCell, c, made);
  StartStrips(plan, b, made, band);
  for (size_t i = 0; i < static_cast<size_t>(plan.StripsOfBand(b)); ++i) EncodeOne(plan, made, band, i);
  Conclude(plan, b, made.cells, band);
}

bool BandMaker::TryStart(const SheetPlan& plan, int32_t b, Band& band, tbb::task_group& group, Made made) {
  Cells* set = sharedCells_.Take();
  if (set == nullptr) return false;
  set->plan = &plan;
  set->b = b;
  set->band = &band;
  set->group = &group;
  set->made = std::move(made);
  set->failed = false;
  set->failure = nullptr;
  set->encoding = false;
  PrepareCells(plan, b, *set);
  set->left = set->cells.size();
  if (set->cells.empty()) {
    set->left = 1;
    TaskDone(*set);
    return true;
  }
  for (size_t c = 0; c < set->cells.size(); ++c) group.run([this, set, c] { CellTask(*set, c); });
  return true;
}

// Room for the band's cells, and for their encoded form where the format has one.
void BandMaker::PrepareCells(const SheetPlan& plan, int32_t b, Cells& made) const {
  made.cells.resize(static_cast<size_t>(plan.CellsOfBand(b)));
  if (!encodedPlaceholder_) return;
  if (made.encoded.size() < made.cells.size()) made.encoded.resize(made.cells.size());
  for (std::unique_ptr<EncodedCell>& cell : made.encoded)
    if (!cell) cell = format_.NewCell();
}

void BandMaker::RenderOne(const SheetPlan& plan, int64_t firstCell, size_t c, Cells& made) {
  std::vector<CellContent>& cells = made.cells;
  const int64_t k = firstCell + static_cast<int64_t>(c);
  if (k < plan.CodePoints() && color_)
    RenderColorCell(ThreadFonts(), m_, fonts_.front().first->strikeScaling,
                    static_cast<int32_t>(plan.first + k), cells[c], render_);
  else if (k < plan.CodePoints())
    RenderCell(ThreadFonts(), m_, static_cast<int32_t>(plan.first + k), cells[c], render_);
  else
    EmptyCell(cells[c]);  // after the block's last code point
  CellContent& cell = cells[c];
  if (!encodedPlaceholder_ || cell.kind != CellContent::Kind::kGlyph || cell.width <= 0) return;
  format_.EncodeCell({cell.ink, cell.inkPitch, cell.width, cell.height}, *made.encoded[c]);
  cell.rendered.reset();
  cell.ink = nullptr;
}

// Once the band's cells are rendered: the inked rows, and room for its strips.
void BandMaker::StartStrips(const SheetPlan& plan, int32_t b, Cells& made, Band& band) {
  InkedRows(plan, made.cells, b, made.inked);
  if (!band.strips) band.strips = format_.NewStrips();
  band.strips->Resize(static_cast<size_t>(plan.StripsOfBand(b)));
}

void BandMaker::EncodeOne(const SheetPlan& plan, const Cells& made, Band& band, size_t i) const {
  format_.Encode(Strip(*this, plan, made, static_cast<int32_t>(i)), i, *band.strips);
}

// What the band says besides its strips: its cells counted and recorded, and
// the glyphs that failed to load.
void BandMaker::Conclude(const SheetPlan& plan, int32_t b, const std::vector<CellContent>& cells, Band& band) const {
  band.loadFailures.clear();
  band.cells = CellCounts{};
  band.records.clear();
  if (recordCells_) Record(plan, plan.FirstCellOfBand(b), cells, band.records);
  for (const CellContent& cell : cells) {
    if (cell.loadError != 0) band.loadFailures += "FT_Load_Char failed: " + std::to_string(cell.loadError) + "\n";
    if (cell.kind == CellContent::Kind::kGlyph)
      ++band.cells.glyphs;
    else if (cell.kind == CellContent::Kind::kEmpty)
      ++band.cells.empty;
    else if (cell.loadError != 0)
      ++band.cells.failed;
    else
      ++band.cells.placeholders;
  }
}

void BandMaker::CellTask(Cells& made, size_t c) {
  try {
    if (!made.failed) RenderOne(*made.plan, made.plan->FirstCellOfBand(made.b), c, made);
  } catch (...) {
    if (!made.failed.exchange(true)) made.failure = std::current_exception();
  }
  TaskDone(made);
}

void BandMaker::StripTask(Cells& made, size_t i) {
  try {
    if (!made.failed) EncodeOne(*made.plan, made, *made.band, i);
  } catch (...) {
    if (!made.failed.exchange(true)) made.failure = std::current_exception();
  }
  TaskDone(made);
}

// The last cell of a band starts its strips; the last strip concludes the
// band, frees its set of cells and hands the band on.
void BandMaker::TaskDone(Cells& made) {
  if (made.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!made.encoding && !made.failed) {
    made.encoding = true;
    const size_t strips = static_cast<size_t>(made.plan->StripsOfBand(made.b));
    try {
      StartStrips(*made.plan, made.b, made, *made.band);
    } catch (...) {
      made.failed = true;
      made.failure = std::current_exception();
    }
    if (!made.failed && strips > 0) {
      made.left.store(strips, std::memory_order_relaxed);
      for (size_t i = 0; i < strips; ++i) made.group->run([this, &made, i] { StripTask(made, i); });
      return;
    }
  }
  if (!made.failed) {
    try {
      Conclude(*made.plan, made.b, made.cells, *made.band);
    } catch (...) {
      made.failure = std::current_exception();
    }
  }
  const Made done = std::move(made.made);
  const std::exception_ptr failure = std::exchange(made.failure, nullptr);
  made.encoding = false;
  sharedCells_.GiveBack(&made);
  done(failure);
}

// For each row of cells of band b, the pixel rows of its cells that may hold
// anything but 0: the rows of its glyphs' bitmaps, and all of a cell with the
// placeholder. The rows outside are encoded without being composed.
void BandMaker::InkedRows(const SheetPlan& plan, const std::vector<CellContent>& cells, int32_t b,
                          std::vector<InkedRange>& inked) const {
  inked.assign(static_cast<size_t>(plan.RowsOfBand(b)), {m_.cellHeight, 0});
  for (size_t c = 0; c < cells.size(); ++c) {
    const CellContent& cell = cells[c];
    auto& [top, bottom] = inked[c / static_cast<size_t>(plan.grid.columns)];
    if (cell.kind == CellContent::Kind::kPlaceholder) {
      top = 0;
      bottom = m_.cellHeight;
    } else if (cell.kind == CellContent::Kind::kGlyph && cell.height > 0) {
      top = std::min(top, cell.y);
      bottom = std::max(bottom, cell.y + cell.height);
    }
  }
}

}  // namespace glyphbake
