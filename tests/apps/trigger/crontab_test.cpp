/*
 * Checks cron expressions field by field, then builds the crontab node and runs it under a fixed
 * clock and time zone. The node only validates its expression and outputs the current local time;
 * these tests involve no waiting for a schedule.
 */
#include "apps/trigger/crontab.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/trigger/trigger.h"
#include "testing/fake_clock.h"
#include "utils/timefmt.h"

namespace vireon::apps::trigger {
namespace {

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

base::AppData Cron(Json own) {
  // The node reads its saved parameters; the resolved ones must not count.
  return Describe("crontab", Json{{"expr", "resolved away"}}, std::move(own));
}

TEST(CronNodeTest, TheExpressionCheck) {
  struct Case {
    const char* expr;
    const char* error;  // "" passes
  };
  // Five fields start at the minute and six at the second, with any run of blanks between them.
  // Leading zeros, names, "?" and weekday 7 are refused. In the last case each field is out of
  // range, and the leftmost is reported.
  const Case cases[] = {
      {"*/5 * * * *", ""},
      {"0 */5 * * * *", ""},
      {"  0\t */5  *   * * *  ", ""},
      {"1-5/2,7 * * * *", ""},
      {"59 23 31 12 6", ""},
      {"@daily", "Expected 5/6 fields(second minute hour day month week), found 1: @daily"},
      {"", "Expected 5/6 fields(second minute hour day month week), found 0: "},
      {"* * * *", "Expected 5/6 fields(second minute hour day month week), found 4: * * * *"},
      {"60 * * * *", "minute field(60) invalid"},
      {"05 * * * *", "minute field(05) invalid"},
      {"0 24 * * *", "hour field(24) invalid"},
      {"0 0 0 * *", "monthday field(0) invalid"},
      {"0 0 1 13 *", "month field(13) invalid"},
      {"0 0 1 jan *", "month field(jan) invalid"},
      {"0 0 * * 7", "weekday field(7) invalid"},
      {"0 0 * * ?", "weekday field(?) invalid"},
      {"*/0 * * * *", "minute field(*/0) invalid"},
      {"61 60 24 0 13 7", "second field(61) invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckCronExpression(c.expr).message(), c.error) << c.expr;
}

class CronNodeRunTest : public apps::testing::StoreTest {};

TEST_F(CronNodeRunTest, TheConstructorRefusesABadExpressionAndARunOutputsTheLocalTime) {
  const auto make = apps::testing::RowOf(TriggerApps(), "crontab");
  EXPECT_EQ(BuildError(make, Cron({{"expr", "0 60 * * *"}})),
            "App Name:node one,Template: crontab,error:hour field(60) invalid");
  // A number is turned into the text "%!s(number=5)", which has no blank and so counts as one
  // field.
  EXPECT_EQ(BuildError(make, Cron({{"expr", 5}})),
            "App Name:node one,Template: crontab,error:Expected 5/6 fields(second minute hour day month week), "
            "found 1: %!s(number=5)");
  // The zone must be set before the next line, because ParseLocalTime reads its text as local
  // time.
  vireon::testing::ScopedTimeZone zone("Europe/Berlin");
  vireon::testing::FakeTimeSource clock(*utils::ParseLocalTime("2024-10-25 08:05:09.750"));
  vireon::testing::ScopedTimeSource installed(clock);
  auto node = Build(make, Cron({{"expr", "*/5 * * * *"}}));
  ASSERT_NE(node, nullptr);
  base::RunResult r = node->Run();
  EXPECT_TRUE(r.finished && r.error.ok());
  // The fraction is cut off, not rounded: 08:05:09.750 gives 08:05:09.
  EXPECT_EQ(r.output, Json("2024-10-25 08:05:09"));
  EXPECT_EQ(node->Resume(Json()).output, Json("2024-10-25 08:05:09"));
}

}  // namespace
}  // namespace vireon::apps::trigger
