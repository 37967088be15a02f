/*
 * Tests the helpers that read node parameters out of JSON as text, formatted text, number, integer
 * or flag, and those that pick a parameter map and word its errors. A value of the wrong type or a
 * missing key gives an empty or zero result and not a failure.
 */
#include "base/app_params.h"

#include <gtest/gtest.h>

namespace vireon::base {
namespace {

TEST(AppParamsTest, ReadsValuesAsTextFormattedNumberAndFlag) {
  const Json p = {
      {"s", "3"},        {"n", 2.9},     {"neg", -2.9},   {"b", true}, {"l", {1, "a", false}},
      {"o", {{"k", 1}}}, {"bad", "abc"}, {"flag", "true"}};
  struct Case {
    const char* key;
    std::string text, formatted;
    double number;
    int64_t integer;
  };
  // ParamText accepts strings only, while ParamFormatted wraps other values in their type, as in
  // "%!s(bool=true)". Numbers are also read from text, so "3" gives 3 and "abc" gives 0; integers
  // are cut toward zero, so -2.9 becomes -2.
  const Case cases[] = {
      {"s", "3", "3", 3, 3},
      {"n", "", "%!s(number=2.9)", 2.9, 2},
      {"neg", "", "%!s(number=-2.9)", -2.9, -2},
      {"b", "", "%!s(bool=true)", 0, 0},
      {"l", "", "[%!s(number=1) a %!s(bool=false)]", 0, 0},
      {"o", "", "map[k:%!s(number=1)]", 0, 0},
      {"bad", "abc", "abc", 0, 0},
      {"missing", "", "%!s(<nil>)", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParamText(p, c.key), c.text) << c.key;
    EXPECT_EQ(ParamFormatted(p, c.key), c.formatted) << c.key;
    EXPECT_EQ(ParamNumber(p, c.key), c.number) << c.key;
    EXPECT_EQ(ParamInt(p, c.key), c.integer) << c.key;
  }
  EXPECT_TRUE(ParamBool(p, "b"));
  EXPECT_TRUE(ParamBool(p, "flag"));
  EXPECT_FALSE(ParamBool(p, "s"));
  // A number beyond the range is held at the largest integer.
  EXPECT_EQ(ParamInt({{"big", 1e300}}, "big"), INT64_MAX);
  EXPECT_EQ(FormattedList(p["l"]),
            (std::vector<std::string>{"%!s(number=1)", "a", "%!s(bool=false)"}));
  EXPECT_TRUE(FormattedList(p["s"]).empty());
  EXPECT_EQ(PlainValue(Json(3)), "3");
  EXPECT_EQ(PlainValue(Json(0.5)), "0.5");
  EXPECT_EQ(PlainValue(Json(false)), "false");
}

TEST(AppParamsTest, ParameterMapsAndMessages) {
  AppData d;
  d.name = "N";
  d.template_ = "T";
  EXPECT_EQ(ParamCount(ResolvedParams(d)), 0u);  // no runtime record
  EXPECT_EQ(ParamCount(OwnParams(d)), 0u);
  d.parameters = {{"a", 1}, {"b", 2}};
  d.runtime.emplace();
  // The two maps differ in size, so the counts below show which one each function reads.
  d.runtime->parameters = {{"a", 1}};
  EXPECT_EQ(ParamCount(OwnParams(d)), 2u);
  EXPECT_EQ(ParamCount(ResolvedParams(d)), 1u);
  EXPECT_EQ(CheckFailure(d, Status::Error("bad")).message(), "App Name:N,Template: T,error:bad");
  EXPECT_EQ(NilAppData().message(), "appData can not be nil");
}

}  // namespace
}  // namespace vireon::base
