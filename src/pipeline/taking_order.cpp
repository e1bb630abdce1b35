/*
 * Deals the sheets out to lanes once, in the constructor, then picks bands by comparing how far
 * each lane is through its pixels. Peek changes nothing, so it can be asked again until a sheet
 * may start; Take moves the lane on and must be given a sheet that is its lane's current one. No
 * lock is taken here, so a Take must not overlap other calls.
 */
#include "taking_order.h"

#include <algorithm>

namespace glyphbake {

TakingOrder::TakingOrder(const std::vector<SheetPlan>& plans, size_t lanes)
    : plans_(plans), lanes_(std::max<size_t>(lanes, 1)) {
  std::vector<size_t> bySize(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) bySize[i] = i;
  std::stable_sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) { return Area(a) > Area(b); });
  // Areas 6, 5, 4 and 3 on two lanes: 6 goes to the first, 5 and 4 to the second, 3 to the first,
  // and both hold 9.
  for (size_t i : bySize) {
    Lane& lane = *std::min_element(lanes_.begin(), lanes_.end(),
                                   [](const Lane& a, const Lane& b) { return a.area < b.area; });
    lane.sheets.push_back(i);
    lane.area += Area(i);
  }
  for (Lane& lane : lanes_) std::sort(lane.sheets.begin(), lane.sheets.end());
}

std::optional<TakingOrder::Next> TakingOrder::Peek(const std::function<bool(size_t plan)>& mayStart) const {
  const Lane* best = nullptr;
  for (const Lane& lane : lanes_) {
    if (lane.next == lane.sheets.size()) continue;
    // Only a sheet's start needs leave; one already begun goes on, or it could never be finished.
    if (lane.band == 0 && !mayStart(lane.sheets[lane.next])) continue;
    // Even, the sheet first in table order: the first sheet started is the table's first.
    if (best == nullptr || Through(lane) < Through(*best) ||
        (Through(lane) == Through(*best) && lane.sheets[lane.next] < best->sheets[best->next]))
      best = &lane;
  }
  if (best == nullptr) return std::nullopt;
  return Next{best->sheets[best->next], best->band, best->band == 0};
}

bool TakingOrder::Done() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.next == lane.sheets.size(); });
}

void TakingOrder::Take(const Next& next, int32_t bands) {
  Lane& lane = *std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) {
    return l.next < l.sheets.size() && l.sheets[l.next] == next.plan;
  });
  const SheetPlan& plan = plans_[next.plan];
  // Pixels of one grid row times the band's rows: 1000 by 800 in 8 rows is 100,000 a row, 300,000
  // for three.
  for (int32_t b = next.band; b < next.band + bands; ++b)
    lane.taken += int64_t{plan.width} * plan.height / plan.grid.rows * plan.RowsOfBand(b);
  lane.band += bands;
  if (plan.refusal || lane.band >= plan.bands) {
    ++lane.next;
    lane.band = 0;
  }
}

}  // namespace glyphbake
