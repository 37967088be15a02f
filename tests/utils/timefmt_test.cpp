/*
 * Checks how points in time become text and how local text is read back. Expected values hang on
 * kBase, which is 02:40:37 UTC on 2024-10-25, plus a nanosecond offset. Tests pin the time zone
 * through a ScopedTimeZone before formatting or parsing, so the machine's own zone does not decide
 * the result.
 */
#include "utils/timefmt.h"

#include <gtest/gtest.h>

#include "base_time.h"
#include "testing/fake_clock.h"

namespace vireon::utils {
namespace {

using std::chrono::nanoseconds;

TEST(TimeFmtTest, LocalForms) {
  testing::ScopedTimeZone tz("Asia/Shanghai");
  // Fractions are cut, not rounded: .987654321 s stays at second 37 here and gives .987 below,
  // where rounding would give 38 and .988.
  EXPECT_EQ(FormatLocalTime(kBase + nanoseconds(987654321)), "2024-10-25 10:40:37");
  EXPECT_EQ(FormatLocalTimeMs(kBase + nanoseconds(987654321)), "2024-10-25 10:40:37.987");
  EXPECT_EQ(FormatLocalTimeMs(kBase + nanoseconds(5000000)), "2024-10-25 10:40:37.005");
  EXPECT_EQ(FormatLocalTimeMs(kBase), "2024-10-25 10:40:37.000");
  EXPECT_EQ(FormatUtcTime(kBase + nanoseconds(987654321)), "2024-10-25 02:40:37") << "whatever the zone";
  // One nanosecond before the epoch belongs to the second before it; cutting toward zero would
  // print 1970-01-01 00:00:00.
  EXPECT_EQ(FormatUtcTime(TimePoint(nanoseconds(-1))), "1969-12-31 23:59:59");
}

TEST(TimeFmtTest, Rfc3339) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"UTC", 0, "2024-10-25T02:40:37Z"},
      {"UTC", 500000000, "2024-10-25T02:40:37.5Z"},
      {"UTC", 1, "2024-10-25T02:40:37.000000001Z"},
      {"UTC", 120000, "2024-10-25T02:40:37.00012Z"},
      {"Asia/Shanghai", 0, "2024-10-25T10:40:37+08:00"},
      {"America/New_York", 250000000, "2024-10-24T22:40:37.25-04:00"},
      {"Asia/Kolkata", 0, "2024-10-25T08:10:37+05:30"},
  };
  // Trailing zeros of the fraction go, so 120000 ns prints .00012, and a zero fraction prints no
  // point at all.
  for (const auto& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatRfc3339(kBase + nanoseconds(c.ns)), c.want) << c.tz << " " << c.ns;
  }
}

TEST(TimeFmtTest, BeforeNineteenSeventyKeepsFractionForward) {
  testing::ScopedTimeZone tz("UTC");
  // Half a second before the epoch is second -1 plus 500000000 ns, hence 59.5.
  EXPECT_EQ(FormatRfc3339(TimePoint(nanoseconds(-500000000))), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatLocalTimeMs(TimePoint(nanoseconds(-1))), "1969-12-31 23:59:59.999");
}

TEST(TimeFmtTest, ParseLocalTime) {
  testing::ScopedTimeZone tz("Asia/Shanghai");
  auto t = ParseLocalTime("2024-10-25 10:40:37");
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(*t, kBase);
  auto ms = ParseLocalTime("2024-10-25 10:40:37.120");
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms, kBase + nanoseconds(120000000));
  EXPECT_EQ(FormatLocalTimeMs(*ms), "2024-10-25 10:40:37.120");

  // The whole text must match and name a real date; a fraction with no digits or with ten is
  // refused.
  for (const char* bad : {"", "2024-10-25", "2024-10-25T10:40:37", "2024-13-01 00:00:00",
                          "2024-02-30 00:00:00", "2024-10-25 24:00:00", "2024-10-25 10:40:37.",
                          "2024-10-25 10:40:37.1234567890", "2024-10-25 10:40:3x",
                          "2024-10-25 10:40:37 "}) {
    EXPECT_FALSE(ParseLocalTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vireon::utils
