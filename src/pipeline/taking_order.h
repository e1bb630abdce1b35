#pragma once
// Taking order: the order in which the pipeline takes the bands of a run's
// sheets. Pure logic over the sheet plans; knows nothing of threads or files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sheet_plan.h"

namespace glyphbake {

// The order in which the bands are taken. The sheets are shared out among
// lanes, the largest first, each to the lane with the least area so far; each
// lane takes its sheets in table order, one after the other, and the next band
// is taken from the lane least far through its area. So a few sheets are made
// and written side by side, and the largest do not come last. With one lane,
// the bands come in table order.
class TakingOrder {
 public:
  TakingOrder(const std::vector<SheetPlan>& plans, size_t lanes);

  struct Next {
    size_t plan;
    int32_t band;
    bool starts;  // the sheet's first band, or its refusal
  };

  // The band to take next, if any is left: of a sheet started and not wholly
  // taken, or of one that may start.
  std::optional<Next> Peek(const std::function<bool(size_t plan)>& mayStart) const;

  // Whether every band has been taken.
  bool Done() const;

  // Takes `bands` bands of the sheet from `next` on.
  void Take(const Next& next, int32_t bands);

 private:
  struct Lane {
    std::vector<size_t> sheets;  // in table order
    size_t next = 0;             // the sheet being taken
    int32_t band = 0;            // its next band
    int64_t area = 0, taken = 0;
  };
  int64_t Area(size_t i) const { return plans_[i].refusal ? 0 : int64_t{plans_[i].width} * plans_[i].height; }
  static double Through(const Lane& lane) {
    return lane.area > 0 ? static_cast<double>(lane.taken) / static_cast<double>(lane.area) : 0;
  }

  const std::vector<SheetPlan>& plans_;
  std::vector<Lane> lanes_;
};

}  // namespace glyphbake
