/*
 * Checks the parsing of RFC 3339 texts and the conversion of stored time texts, with the zone
 * fixed to Asia/Shanghai so that local results are UTC+8. A table covers accepted and refused
 * inputs, and single checks cover fractions and empty stored texts.
 */
#include "controllers/time_text.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vireon::controllers {
namespace {

TEST(TimeTextTest, Rfc3339AndStoredTexts) {
  vireon::testing::ScopedTimeZone tz("Asia/Shanghai");
  struct Case {
    const char* text;
    const char* local;  // "" when it does not parse
  } cases[] = {
      {"2026-03-10T10:00:00Z", "2026-03-10 18:00:00"},
      {"2026-03-10T10:00:00.123456789+08:00", "2026-03-10 10:00:00"},
      {"2026-03-10T23:30:00-01:30", "2026-03-11 09:00:00"},
      {"0001-01-01T00:00:00Z", ""},  // beyond the clock's reach
      {"2026-03-10 10:00:00Z", ""},
      {"2026-02-30T10:00:00Z", ""},
      {"2026-03-10T10:00:00", ""},
      {"2026-03-10T10:00:00.Z", ""},
      {"2026-03-10T10:00:00+0800", ""},
  };
  // The third row shows the arithmetic: 23:30 at -01:30 is 01:00 UTC on the 11th, hence 09:00
  // local time.
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    if (*c.local == '\0') {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text;
      EXPECT_EQ(utils::FormatLocalTime(*t), c.local) << c.text;
    }
  }
  auto ms = ParseRfc3339("2026-03-10T10:00:00.5Z");
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(utils::FormatRfc3339(*ms), "2026-03-10T18:00:00.5+08:00");

  EXPECT_EQ(StoredTimeToRfc3339("2026-03-10 18:00:00"), "2026-03-10T18:00:00+08:00");
  EXPECT_EQ(StoredTimeToRfc3339("2026-03-10T18:00:00"), "2026-03-10T18:00:00+08:00");
  EXPECT_EQ(StoredTimeToRfc3339(""), kZeroRfc3339);
  // The local text drops the fraction, while FormatRfc3339 above keeps it.
  EXPECT_EQ(StoredTimeToLocalText("2026-03-10T18:00:00.250"), "2026-03-10 18:00:00");
  EXPECT_EQ(StoredTimeToLocalText(""), kZeroLocalText);
}

}  // namespace
}  // namespace vireon::controllers
