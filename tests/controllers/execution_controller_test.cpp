/*
 * Pins how a run's duration is written: 999 stays in milliseconds, 1000 becomes "1.000(s)", and a
 * negative value gives "0(s)" whereas zero gives "0(ms)".
 */
#include "controllers/execution_controller.h"

#include <gtest/gtest.h>

namespace vireon::controllers {
namespace {

TEST(ExecutionCostTest, MillisecondsBelowASecondThenSecondsWithThreeDecimals) {
  struct Case {
    int64_t ms;
    const char* cost;
  } cases[] = {{0, "0(ms)"}, {999, "999(ms)"}, {1000, "1.000(s)"}, {61234, "61.234(s)"},
               {-1, "0(s)"}, {-5000, "0(s)"},  {1001, "1.001(s)"}, {3600000, "3600.000(s)"}};
  for (const auto& c : cases) EXPECT_EQ(ExecutionCost(c.ms), c.cost) << c.ms;
}

}  // namespace
}  // namespace vireon::controllers
