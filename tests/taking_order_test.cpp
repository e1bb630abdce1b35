#include "taking_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace glyphbake {
namespace {

using Taken = std::tuple<size_t, int32_t, bool>;  // plan, band, starts

// A sheet 10 pixels wide of `rows` rows of cells 10 pixels high, one row a band.
SheetPlan Plan(int32_t rows) {
  SheetPlan plan;
  plan.grid = {1, rows};
  plan.width = 10;
  plan.height = 10 * rows;
  plan.bandRows = 1;
  plan.bands = rows;
  return plan;
}

// A sheet planned too large for its format: it has its grid, and no bands.
SheetPlan Refused() {
  SheetPlan plan = Plan(2);
  plan.bands = 0;
  plan.refusal = "refused";
  return plan;
}

// Takes one band at a time while any may be taken.
std::vector<Taken> TakeAll(TakingOrder& order, const std::function<bool(size_t)>& mayStart) {
  std::vector<Taken> taken;
  while (const std::optional<TakingOrder::Next> next = order.Peek(mayStart)) {
    taken.emplace_back(next->plan, next->band, next->starts);
    order.Take(*next, 1);
  }
  return taken;
}

const auto kAlways = [](size_t) { return true; };

TEST(TakingOrder, OneLaneTakesTheBandsInTableOrder) {
  const std::vector<SheetPlan> plans{Plan(2), Refused(), Plan(3)};
  TakingOrder order(plans, 1);
  EXPECT_EQ(TakeAll(order, kAlways), (std::vector<Taken>{{0, 0, true}, {0, 1, false}, {1, 0, true}, {2, 0, true},
                                                          {2, 1, false}, {2, 2, false}}));
  EXPECT_TRUE(order.Done());
}

// The sheets are shared out largest first; the table's first sheet starts
// first, and then the lane least far through its area gives the next band,
// the sheet first in table order among those as far.
TEST(TakingOrder, LanesTakeTheLeastAdvancedSheetFirst) {
  const std::vector<SheetPlan> plans{Plan(2), Plan(8), Plan(4)};
  TakingOrder order(plans, 4);
  const std::vector<Taken> taken = TakeAll(order, kAlways);
  ASSERT_EQ(taken.size(), 14u);
  EXPECT_EQ(std::vector<Taken>(taken.begin(), taken.begin() + 8),
            (std::vector<Taken>{{0, 0, true}, {1, 0, true}, {2, 0, true}, {1, 1, false}, {1, 2, false},
                                {2, 1, false}, {1, 3, false}, {0, 1, false}}));
  // Every band once, each sheet's in order.
  std::vector<int32_t> next(plans.size(), 0);
  for (const auto& [plan, band, starts] : taken) {
    EXPECT_EQ(band, next[plan]++);
    EXPECT_EQ(starts, band == 0);
  }
  EXPECT_EQ(next, (std::vector<int32_t>{2, 8, 4}));
  EXPECT_TRUE(order.Done());
}

// A sheet that may not start holds back its lane alone; the sheets started go on.
TEST(TakingOrder, ASheetWaitsUntilItMayStart) {
  const std::vector<SheetPlan> plans{Plan(2), Plan(1)};
  for (const size_t lanes : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    TakingOrder order(plans, lanes);
    EXPECT_TRUE(TakeAll(order, [](size_t) { return false; }).empty());
    EXPECT_EQ(TakeAll(order, [](size_t plan) { return plan != 1; }),
              (std::vector<Taken>{{0, 0, true}, {0, 1, false}}));
    EXPECT_FALSE(order.Done());
    EXPECT_EQ(TakeAll(order, kAlways), (std::vector<Taken>{{1, 0, true}}));
    EXPECT_TRUE(order.Done());
  }
}

TEST(TakingOrder, SeveralBandsAreTakenAtOnce) {
  const std::vector<SheetPlan> plans{Plan(4), Plan(1)};
  TakingOrder order(plans, 1);
  order.Take(*order.Peek(kAlways), 3);
  EXPECT_EQ(TakeAll(order, kAlways), (std::vector<Taken>{{0, 3, false}, {1, 0, true}}));
}

}  // namespace
}  // namespace glyphbake
