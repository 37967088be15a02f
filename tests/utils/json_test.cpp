#include "utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vireon::json {
namespace {

TEST(JsonNumber, EcmaScriptShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendNumber(&out, c.v));
    EXPECT_EQ(out, c.text) << c.text;
  }
  std::string out;
  EXPECT_FALSE(AppendNumber(&out, std::nan("")));
  EXPECT_FALSE(AppendNumber(&out, std::numeric_limits<double>::infinity()));
}

TEST(JsonText, EscapingInBothModes) {
  struct Case {
    std::string in;
    const char* plain;
    const char* html;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"<a href>&", R"("<a href>&")", R"("\u003ca href\u003e\u0026")"},
      {"x\u2028y\u2029", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"é中😀/", "\"é中😀/\"", "\"é中😀/\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},       // overlong
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string plain, html;
    AppendQuoted(&plain, c.in, Escape::kPlain);
    AppendQuoted(&html, c.in, Escape::kHtml);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(html, c.html);
  }
}

struct Inner {
  int64_t n = 0;
  static constexpr auto JsonFields() { return std::make_tuple(Field("n", &Inner::n)); }
};

struct Sample {
  std::string zeta;
  int64_t alpha = 0;
  double ratio = 0;
  bool on = false;
  List<std::string> tags;
  std::vector<int64_t> always;
  std::optional<Inner> maybe;
  Inner inner;
  std::map<std::string, int64_t> counts;
  Json any;
  Json object;
  int32_t small = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("zeta", &Sample::zeta), Field("alpha", &Sample::alpha),
                           Field("ratio", &Sample::ratio), Field("on", &Sample::on),
                           Field("tags", &Sample::tags), Field("always", &Sample::always),
                           Field("maybe", &Sample::maybe), Field("inner", &Sample::inner),
                           Field("counts", &Sample::counts), Field("any", &Sample::any),
                           ObjectField("object", &Sample::object), Field("small", &Sample::small));
  }
};

TEST(JsonRecord, WritesFieldsInDeclaredOrderAndMapsSorted) {
  Sample s;
  EXPECT_EQ(Dump(s),
            R"({"zeta":"","alpha":0,"ratio":0,"on":false,"tags":null,"always":[],"maybe":null,)"
            R"("inner":{"n":0},"counts":{},"any":null,"object":null,"small":0})");
  s.zeta = "<z>";
  s.alpha = -7;
  s.ratio = 2.5;
  s.tags = List<std::string>::Empty();
  s.maybe = Inner{3};
  s.counts = {{"b", 1}, {"B", 2}, {"a", 3}};
  s.any = Json::parse(R"({"y":[1,2.5,"x",null,true],"x":{"é":1,"e":2}})");
  EXPECT_EQ(Dump(s),
            R"({"zeta":"<z>","alpha":-7,"ratio":2.5,"on":false,"tags":[],"always":[],)"
            R"("maybe":{"n":3},"inner":{"n":0},"counts":{"B":2,"a":3,"b":1},)"
            R"("any":{"x":{"e":2,"é":1},"y":[1,2.5,"x",null,true]},"object":null,"small":0})");
  EXPECT_EQ(Dump(s, Escape::kHtml).substr(0, 24), R"({"zeta":"\u003cz\u003e",)");
}

TEST(JsonRecord, MarshalRefusesNumbersJsonCannotHold) {
  Sample s;
  s.ratio = std::nan("");
  EXPECT_FALSE(Marshal(s).ok());
  s.ratio = 1;
  s.any = Json(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(Marshal(s).ok());
}

TEST(JsonRecord, ReadsKeysWithoutCaseAndIgnoresUnknownOnes) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"ZETA":"z","Alpha":5,"RATIO":1,"on":true,"tags":["a"],
                           "unknown":{"deep":[1]},"maybe":{"N":4},"counts":{"k":9},
                           "any":[1,"two"],"object":{"k":"v"},"small":-3})",
                        &s)
                  .ok());
  EXPECT_EQ(s.zeta, "z");
  EXPECT_EQ(s.alpha, 5);
  EXPECT_EQ(s.ratio, 1);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.tags, List<std::string>({"a"}));
  ASSERT_TRUE(s.maybe.has_value());
  EXPECT_EQ(s.maybe->n, 4);
  EXPECT_EQ(s.counts.at("k"), 9);
  EXPECT_EQ(s.any, Json::parse(R"([1,"two"])"));
  EXPECT_EQ(s.object["k"], "v");
  EXPECT_EQ(s.small, -3);
}

TEST(JsonRecord, AbsentKeysAndNullLeaveZeroValues) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"zeta":null,"alpha":null,"tags":null,"maybe":null,"inner":null})", &s).ok());
  EXPECT_EQ(Dump(s), Dump(Sample{}));
  ASSERT_TRUE(Unmarshal("null", &s).ok());
  ASSERT_TRUE(Unmarshal("  {}  ", &s).ok());
  EXPECT_EQ(Dump(s), Dump(Sample{}));
}

TEST(JsonRecord, WrongTypesAndBadTextFail) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      "{} {}",
      "[1] x",
      "[1]",
      R"("text")",
      R"({"alpha":"5"})",
      R"({"alpha":5.5})",
      R"({"alpha":1e2})",
      R"({"alpha":9223372036854775808})",
      R"({"small":2147483648})",
      R"({"zeta":5})",
      R"({"on":"true"})",
      R"({"ratio":"1"})",
      R"({"tags":{}})",
      R"({"tags":["a",1]})",
      R"({"always":[1.5]})",
      R"({"maybe":[]})",
      R"({"counts":{"k":"v"}})",
      R"({"object":[1]})",
      R"({"object":"x"})",
      "{\"zeta\":\"\xff\"}",
  };
  for (const char* text : bad) {
    Sample s;
    EXPECT_FALSE(Unmarshal(text, &s).ok()) << text;
  }
}

TEST(JsonRecord, ErrorNamesThePathOfTheBadValue) {
  Sample s;
  Status st = Unmarshal(R"({"maybe":{"n":"x"}})", &s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("maybe.n"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("string"), std::string::npos) << st.message();
}

TEST(JsonRecord, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth, char open, char close, std::string_view inner) {
    std::string open_text, close_text;
    for (int i = 0; i < depth; ++i) {
      open_text += open == '{' ? std::string(R"({"k":)") : std::string(1, open);
      close_text.push_back(close);
    }
    return open_text + std::string(inner) + close_text;
  };
  Json v;
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth, '[', ']', "1"), &v).ok());
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth, '{', '}', "1"), &v).ok());
  // Brackets inside strings, escaped quotes too, are not nesting.
  EXPECT_TRUE(Unmarshal("[\"" + std::string(100000, '[') + "\\\"[\"]", &v).ok());
  for (const std::string& text : {nested(kMaxDepth + 1, '[', ']', "1"),
                                  nested(100000, '[', ']', ""), nested(60000, '{', '}', "1")}) {
    Status st = Unmarshal(text, &v);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("nested deeper than 512 levels"), std::string::npos)
        << st.message();
  }
}

TEST(JsonRecord, LargeIntegersInDynamicValuesKeepTheirDigits) {
  Json v;
  ASSERT_TRUE(Unmarshal("[9223372036854775807,18446744073709551615,-9223372036854775808,1.0]", &v).ok());
  EXPECT_EQ(Dump(v), "[9223372036854775807,18446744073709551615,-9223372036854775808,1]");
}

}  // namespace
}  // namespace vireon::json
