/*
 * Pins how times and JSON values are written as text in a trial run's answer.
 */
#include "controllers/snippet_controller.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vireon::controllers {
namespace {

using json::Json;

// The texts of a trial run's answer, pinned.
TEST(SnippetDebugText, TimesAndValues) {
  // The expected texts carry the zone's offset and abbreviation, so the zone is fixed whatever the
  // machine uses.
  testing::ScopedTimeZone tz("Asia/Shanghai");
  const auto t = utils::TimePoint(std::chrono::seconds(1714547045));  // 15:04:05 in Shanghai
  // Trailing zeros of the fraction are dropped: 123400 microseconds give ".1234", a single
  // nanosecond needs all nine digits, and a whole second has no point.
  struct TimeCase {
    utils::TimePoint t;
    const char* want;
  } times[] = {
      {t + std::chrono::microseconds(123400), "2024-05-01 15:04:05.1234 +0800 CST"},
      {t, "2024-05-01 15:04:05 +0800 CST"},
      {t + std::chrono::nanoseconds(1), "2024-05-01 15:04:05.000000001 +0800 CST"},
  };
  for (const auto& c : times) EXPECT_EQ(DebugTimeText(c.t), c.want);

  // Map keys are sorted and strings are unquoted. Numbers switch to exponent form between 100000
  // and 1000000, and below 0.0001.
  struct ValueCase {
    Json value;
    const char* want;
  } values[] = {
      {Json::parse(R"({"b":[true,null],"a":1})"), "map[a:1 b:[true <nil>]]"},
      {Json(1000000), "1e+06"},
      {Json(100000), "100000"},
      {Json(1.5), "1.5"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(123456789.0), "1.23456789e+08"},
      {Json(-2), "-2"},
      {Json("a text\n"), "a text\n"},
      {Json(), "<nil>"},
      {Json::parse(R"([{"k":"v"},"x",false])"), "[map[k:v] x false]"},
      {Json::object(), "map[]"},
      {Json::array(), "[]"},
  };
  for (const auto& c : values) EXPECT_EQ(DebugValueText(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace vireon::controllers
