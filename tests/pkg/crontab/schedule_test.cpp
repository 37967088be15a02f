/*
 * Checks how cron expressions are parsed and which moment Next finds, above all around clock
 * changes. At turns a text with an explicit offset into an instant; NextText parses an expression,
 * asks for the first run after that instant and prints it with its offset, so that expectations
 * can be plain text. The tests of run times install their time zone first, because both the search
 * and the printed offset depend on it. The last tests cover error messages and the bit masks a
 * parsed schedule holds.
 */
#include "pkg/crontab/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "testing/fake_clock.h"
#include "utils/timefmt.h"

namespace vireon::crontab {
namespace {

// "YYYY-MM-DDThh:mm:ss[.fff]+hh:mm": the offset names which of a repeated hour is meant.
utils::TimePoint At(const std::string& text) {
  std::tm tm{};
  int ms = 0, oh = 0, om = 0;
  char sign = '+';
  const size_t frac = text.find('.');
  int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec);
  EXPECT_EQ(n, 6) << text;
  // The digits are read as whole milliseconds, so three are needed: ".300" gives 300, but ".3"
  // would give 3.
  if (frac != std::string::npos) std::sscanf(text.c_str() + frac + 1, "%d", &ms);
  // The offset is taken from the last six characters, so a text without one would be misread.
  std::sscanf(text.c_str() + text.size() - 6, "%c%d:%d", &sign, &oh, &om);
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00:00+01:00 becomes
  // 11:00:00 UTC. timegm reads the fields as UTC whatever zone the test has installed.
  const int64_t offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return utils::TimePoint(std::chrono::seconds(::timegm(&tm) - offset)) + std::chrono::milliseconds(ms);
}

std::string NextText(const std::string& expr, const std::string& from) {
  auto s = Parse(expr);
  EXPECT_TRUE(s.ok()) << expr << ": " << s.status().message();
  // EXPECT_TRUE does not end the function, and a failed result must not be dereferenced below.
  if (!s.ok()) return "";
  utils::TimePoint t = Next(*s, At(from));
  // Next answers with the zero time point when no date fits, as for 31 February.
  return t == utils::TimePoint{} ? "none" : utils::FormatRfc3339(t);
}

TEST(CronScheduleTest, NextRunsInLocalTime) {
  vireon::testing::ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    const char* expr;
    const char* from;
    const char* want;
  };
  const Case cases[] = {
      {"*/10 * * * * *", "2026-03-04T12:00:05.300+01:00", "2026-03-04T12:00:10+01:00"},
      {"*/10 * * * * *", "2026-03-04T12:00:10+01:00", "2026-03-04T12:00:20+01:00"},
      {"0 0 22 * * *", "2026-03-04T22:00:00+01:00", "2026-03-05T22:00:00+01:00"},
      {"0 30 9 * * mon-fri", "2026-03-06T09:30:00+01:00", "2026-03-09T09:30:00+01:00"},
      {"0 30 9 * * MON-FRI", "2026-03-09T09:30:00+01:00", "2026-03-10T09:30:00+01:00"},
      {"0 0 0 1 jan *", "2026-03-04T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
      {"@yearly", "2026-03-04T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
      {"@monthly", "2026-03-04T00:00:00+01:00", "2026-04-01T00:00:00+02:00"},
      {"@weekly", "2026-03-04T00:00:00+01:00", "2026-03-08T00:00:00+01:00"},
      {"@daily", "2026-03-04T00:00:00+01:00", "2026-03-05T00:00:00+01:00"},
      {"@hourly", "2026-03-04T10:59:59.999+01:00", "2026-03-04T11:00:00+01:00"},
      {"5/15 * * * * *", "2026-03-04T12:00:50+01:00", "2026-03-04T12:01:05+01:00"},
      {"10-20/5 * * * * *", "2026-03-04T12:00:15+01:00", "2026-03-04T12:00:20+01:00"},
      {"10-20/5 * * * * *", "2026-03-04T12:00:20+01:00", "2026-03-04T12:01:10+01:00"},
      {"? *-5 * * * *", "2026-03-04T12:00:30+01:00", "2026-03-04T12:00:31+01:00"},
      {"0 1,,3 * * * *", "2026-03-04T12:01:00+01:00", "2026-03-04T12:03:00+01:00"},
      {"0 */5 * * *", "2026-03-04T12:03:00+01:00", "2026-03-04T12:05:00+01:00"},  // five fields
      {"0 0 12 31 2 *", "2026-03-04T12:00:00+01:00", "none"},
      {"0 0 0 29 2 *", "2026-03-04T12:00:00+01:00", "2028-02-29T00:00:00+01:00"},
      // Both day fields restricted: either day; one of them "*": both.
      {"0 0 12 1 * 1", "2026-03-04T13:00:00+01:00", "2026-03-09T12:00:00+01:00"},
      {"0 0 12 1 * 1", "2026-03-30T13:00:00+02:00", "2026-04-01T12:00:00+02:00"},
      {"0 0 12 * * 1", "2026-03-30T13:00:00+02:00", "2026-04-06T12:00:00+02:00"},
      {"0 0 12 1 * *", "2026-03-30T13:00:00+02:00", "2026-04-01T12:00:00+02:00"},
      // The night of 29 March 2026: 02:00 CET jumps to 03:00 CEST.
      {"0 30 2 * * *", "2026-03-28T02:30:00+01:00", "2026-03-30T02:30:00+02:00"},
      {"0 0 2 * * *", "2026-03-28T02:00:00+01:00", "2026-03-30T02:00:00+02:00"},
      {"0 */10 * * * *", "2026-03-29T01:50:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"0 0 3 * * *", "2026-03-29T00:00:00+01:00", "2026-03-29T03:00:00+02:00"},
      // The night of 25 October 2026: 03:00 CEST goes back to 02:00 CET; 02:30 comes twice.
      {"0 30 2 * * *", "2026-10-24T02:30:00+02:00", "2026-10-25T02:30:00+02:00"},
      {"0 30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00"},
      {"0 30 2 * * *", "2026-10-25T02:15:00+01:00", "2026-10-25T02:30:00+01:00"},
      {"0 30 2 * * *", "2026-10-25T02:30:00+01:00", "2026-10-26T02:30:00+01:00"},
      {"0 */10 * * * *", "2026-10-25T02:50:00+02:00", "2026-10-25T02:00:00+01:00"},
      {"0 */10 * * * *", "2026-10-25T02:50:00+01:00", "2026-10-25T03:00:00+01:00"},
      {"0 0 3 * * *", "2026-10-25T00:00:00+02:00", "2026-10-25T03:00:00+01:00"},
      {"0 0 12 * * *", "2026-10-25T00:00:00+02:00", "2026-10-25T12:00:00+01:00"},
  };
  // The offset is part of the comparison: on 25 October 02:30+02:00 is 00:30 UTC and 02:30+01:00
  // is 01:30 UTC, two different runs with the same clock reading.
  for (const Case& c : cases) EXPECT_EQ(NextText(c.expr, c.from), c.want) << c.expr << " from " << c.from;
}

// The first Sunday of November 2012 in New York: 02:00 EDT goes back to 01:00 EST, so the
// hour from 01:00 comes twice and each of its times is a moment the schedule may allow.
TEST(CronScheduleTest, TheRepeatedHourComesTwice) {
  vireon::testing::ScopedTimeZone new_york("America/New_York");
  struct Case {
    const char* expr;
    const char* from;
    const char* want;
  };
  // The answer can show an earlier clock time than the start: 01:45-04:00 is 05:45 UTC, and the
  // next 01:30, at -05:00, is 06:30 UTC.
  const Case cases[] = {
      {"0 30 1 4 11 *", "2012-11-04T01:45:00-04:00", "2012-11-04T01:30:00-05:00"},
      {"0 30 1 4 11 *", "2012-11-04T01:15:00-04:00", "2012-11-04T01:30:00-04:00"},
      {"0 30 1 4 11 *", "2012-11-04T01:30:00-05:00", "2013-11-04T01:30:00-05:00"},
      {"0 0 * * * *", "2012-11-04T00:00:00-04:00", "2012-11-04T01:00:00-04:00"},
      {"0 0 * * * *", "2012-11-04T01:00:00-04:00", "2012-11-04T01:00:00-05:00"},
      {"0 0 * * * *", "2012-11-04T01:00:00-05:00", "2012-11-04T02:00:00-05:00"},
      {"0 */20 1 * * *", "2012-11-04T01:40:00-04:00", "2012-11-04T01:00:00-05:00"},
      {"0 */20 1 * * *", "2012-11-04T01:40:00-05:00", "2012-11-05T01:00:00-05:00"},
      {"59 59 1 * * *", "2012-11-04T01:59:59-04:00", "2012-11-04T01:59:59-05:00"},
      {"0 0 2 * * *", "2012-11-04T01:30:00-04:00", "2012-11-04T02:00:00-05:00"},
      {"0 0 0 * * *", "2012-11-03T23:00:00-04:00", "2012-11-04T00:00:00-04:00"},
      // The first moment after the change: 02:00 EDT is 01:00 EST.
      {"* * * * * *", "2012-11-04T01:59:59-04:00", "2012-11-04T01:00:00-05:00"},
      // 11 March 2012: 02:00 EST jumps to 03:00 EDT, as before.
      {"0 30 2 * * *", "2012-03-11T01:00:00-05:00", "2012-03-12T02:30:00-04:00"},
      {"0 0 * * * *", "2012-03-11T01:00:00-05:00", "2012-03-11T03:00:00-04:00"},
      {"* * * * * *", "2012-03-11T01:59:59-05:00", "2012-03-11T03:00:00-04:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(NextText(c.expr, c.from), c.want) << c.expr << " from " << c.from;
}

TEST(CronScheduleTest, ARunEveryDayOverBothClockChangesSkipsNoDay) {
  vireon::testing::ScopedTimeZone berlin("Europe/Berlin");
  for (const char* expr : {"0 30 2 * * *", "0 0 12 * * *"}) {
    auto s = Parse(expr);
    ASSERT_TRUE(s.ok());
    // Neither expression fires at midnight, so starting exactly here loses no run although Next
    // excludes its start.
    utils::TimePoint t = At("2026-01-01T00:00:00+01:00");
    int runs = 0;
    std::string last_day;
    const bool night = std::string(expr) == "0 30 2 * * *";
    // Each answer becomes the next start, so the loop ends only because Next moves strictly
    // forward.
    for (utils::TimePoint n = Next(*s, t); n < At("2027-01-01T00:00:00+01:00"); n = Next(*s, n)) {
      // The first ten characters are the local date, "2026-10-25".
      const std::string day = utils::FormatLocalTime(n).substr(0, 10);
      // 02:30 comes twice on 25 October.
      if (!(night && day == "2026-10-25")) {
        // Comparing with the previous run is enough, since runs come in time order.
        EXPECT_NE(day, last_day) << expr << ": twice on " << day;
      }
      last_day = day;
      ++runs;
    }
    // 02:30 does not exist on 29 March and comes twice on 25 October: 364 days, 365 runs.
    EXPECT_EQ(runs, 365) << expr;
  }
}

TEST(CronScheduleTest, ParseErrorsNameTheFirstFault) {
  struct Case {
    const char* expr;
    const char* error;
  };
  // Names of days and months may be in any case, as "MON-FRI" shows above, but descriptors may
  // not: "@Daily" is refused. Weekdays go from 0 to 6, so 7 does not stand for Sunday, and days of
  // the month start at 1. A range is resolved end by end, so "feb-x" complains about x alone.
  const Case cases[] = {
      {"* * * *", "Expected 5 or 6 fields, found 4: * * * *"},
      {"0 0 0 0 0 0 0", "Expected 5 or 6 fields, found 7: 0 0 0 0 0 0 0"},
      {"", "Expected 5 or 6 fields, found 0: "},
      {"0 1-2-3 * * * *", "Too many hyphens: 1-2-3"},
      {"0 */5/2 * * * *", "Too many slashes: */5/2"},
      {"0 0 0 0 * *", "Beginning of range (0) below minimum (1): 0"},
      {"0 60 * * * *", "End of range (60) above maximum (59): 60"},
      {"0 30-10 * * * *", "Beginning of range (30) beyond end of range (10): 30-10"},
      {"0 x * * * *", "Failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 99999999999999999999 * * * *",
       "Failed to parse int from 99999999999999999999: parsing \"99999999999999999999\": value out of range"},
      {"*/-5 * * * * *", "Negative number (-5) not allowed: -5"},
      {"@every 5s", "Unrecognized descriptor: @every 5s"},
      {"@Daily", "Unrecognized descriptor: @Daily"},
      {"*/0 * * * * *", "Step of range (0) must be positive: */0"},
      {"0 0 0 * * 7", "End of range (7) above maximum (6): 7"},
      {"0 0 0 * feb-x *", "Failed to parse int from x: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_FALSE(s.ok()) << c.expr;
    EXPECT_EQ(s.status().message(), c.error) << c.expr;
  }
}

TEST(CronScheduleTest, FieldsSetTheirBitsAndTheStarBit) {
  auto s = Parse("5/15 1,2 * ? jan-mar */2");
  ASSERT_TRUE(s.ok());
  // One bit for each allowed value: 5, 20, 35 and 50; the next step, 65, is beyond 59.
  EXPECT_EQ(s->Second, (uint64_t{1} << 5) | (uint64_t{1} << 20) | (uint64_t{1} << 35) | (uint64_t{1} << 50));
  EXPECT_EQ(s->Minute, uint64_t{0b110});
  // The low 24 bits are the hours 0 to 23. The star bit sits beside them and records that the
  // field was written as a star, which the values alone could not tell from "0-23".
  EXPECT_EQ(s->Hour, kStarBit | ((uint64_t{1} << 24) - 1));
  // "?" sets the star bit just as "*" does.
  EXPECT_TRUE(s->Day & kStarBit);
  // Months count from 1, so January to March are bits 1 to 3 and bit 0 stays clear.
  EXPECT_EQ(s->Month, uint64_t{0b1110});
  // Days 0, 2, 4 and 6; a star with a step still counts as a star.
  EXPECT_EQ(s->Week, kStarBit | 0b1010101);
  auto five = Parse("0 12 * * *");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->Week, kStarBit | 0b1111111) << "five fields: any day of week";
}

}  // namespace
}  // namespace vireon::crontab
