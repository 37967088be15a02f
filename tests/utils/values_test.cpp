/*
 * Pins down the helpers that move between loosely typed JSON values and C++ types, and the list
 * helpers for searching and removing duplicates. Much of it concerns input of the wrong kind: some
 * conversions answer with a neutral value such as 0, false or an empty string, while others return
 * an error status. Callers depend on which of the two they get.
 */
#include "utils/values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vireon::utils {
namespace {

using json::Json;

TEST(JsonMarshalTest, PlainTextWithLineFeed) {
  const std::pair<Json, std::string> cases[] = {
      {Json::parse(R"({"b":"<a&b>","a":[1,2.5,null,true]})"),
       "{\"a\":[1,2.5,null,true],\"b\":\"<a&b>\"}\n"},
      {Json("x"), "\"x\"\n"},
      {Json(), "null\n"},
      {Json(1e21), "1e+21\n"},
  };
  // Object keys come out sorted, the characters < > & stay unescaped, and one line feed ends each
  // text.
  for (const auto& [value, text] : cases) EXPECT_EQ(*JSONMarshal(value), text);
  // JSON has no form for NaN, so marshalling it must give an error rather than a text.
  EXPECT_FALSE(JSONMarshal(Json(std::nan(""))).ok());
}

TEST(StrToJsonObjTest, MostSpecificReading) {
  const std::pair<std::string, Json> cases[] = {
      {R"({"a":1})", Json::parse(R"({"a":1})")},
      {"[{}]", Json::parse("[{}]")},
      {"[1, 2]", Json::parse("[1,2]")},
      {"5", Json("5")},
      {"not json", Json("not json")},
      {"\"quoted\"", Json("\"quoted\"")},
      {"", Json("")},
  };
  // Only arrays and objects are decoded. A bare 5 stays the text "5", and a quoted text keeps its
  // quotes.
  for (const auto& [text, want] : cases) EXPECT_EQ(StrToJsonObj(text), want) << text;
  // A value held inside stored records leaves room for their levels: deeper, it stays a text.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(StrToJsonObj(nested(json::kMaxValueDepth)), Json::parse(nested(json::kMaxValueDepth)));
  EXPECT_EQ(StrToJsonObj(nested(json::kMaxValueDepth + 1)), Json(nested(json::kMaxValueDepth + 1)));
}

TEST(InterfaceNumberToFloat64Test, Cases) {
  // Every JSON number counts, whether the decoder kept it as an integer or a float.
  const std::pair<Json, double> ok[] = {
      {Json(2.5), 2.5}, {Json(3), 3},       {Json(-7), -7},          {Json("1.25"), 1.25},
      {Json("-1e3"), -1000}, {Json("+4"), 4}, {Json(nullptr), 0},   {Json(true), 0},
      {Json::array({1}), 0},  {Json::object(), 0}};
  // A null, bool, array or object counts as 0 without an error, so a caller can't tell it from a
  // real zero. Texts are parsed, and a leading plus is allowed.
  for (const auto& [value, want] : ok) {
    auto r = InterfaceNumberToFloat64(value);
    ASSERT_TRUE(r.ok()) << value.dump();
    EXPECT_EQ(*r, want) << value.dump();
  }
  // Unlike the other kinds, a text that is not entirely a number is an error: spaces and hex are
  // refused, and 1e400 lies beyond the range of a double.
  for (const char* bad : {"abc", "", " 1", "1 ", "0x10", "1e400"}) {
    auto r = InterfaceNumberToFloat64(Json(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(InterfaceNumberToFloat64(Json("abc")).status().message(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
}

TEST(InterfaceBoolToBoolTest, OnlyTrueAndTheTextTrue) {
  EXPECT_TRUE(InterfaceBoolToBool(Json(true)));
  EXPECT_TRUE(InterfaceBoolToBool(Json("true")));
  // The match is exact in case and kind; neither the number 1 nor an array holding true counts.
  for (const Json& v : {Json(false), Json("True"), Json("TRUE"), Json("1"), Json(1), Json("yes"),
                        Json(nullptr), Json::array({true})}) {
    EXPECT_FALSE(InterfaceBoolToBool(v)) << v.dump();
  }
}

TEST(InterfaceToStringTest, OnlyTexts) {
  EXPECT_EQ(InterfaceToString(Json("abc")), "abc");
  for (const Json& v : {Json(1), Json(true), Json(nullptr), Json::array({"a"})}) {
    EXPECT_EQ(InterfaceToString(v), "") << v.dump();
  }
}

TEST(InArrayTest, DeepEqualityOnJsonLists) {
  // "a" stands at 0 and 4; the search must report the first, index 0.
  Json list = Json::parse(R"(["a", 1, {"k":[1,2]}, [3], "a", 2.5])");
  const std::tuple<Json, bool, int64_t> cases[] = {
      {Json("a"), true, 0},
      {Json(1.0), true, 1},  // a decoded number is one kind of value
      {Json::parse(R"({"k":[1,2]})"), true, 2},
      {Json::parse("[3]"), true, 3},
      {Json(2.5), true, 5},
      {Json("1"), false, -1},
      {Json::parse(R"({"k":[2,1]})"), false, -1},
      {Json(nullptr), false, -1},
  };
  for (const auto& [value, found, index] : cases) {
    EXPECT_EQ(InArray(value, list), std::make_pair(found, index)) << value.dump();
  }
  // Only an array can be searched: a text equal to the value, or an object holding it, gives false
  // and -1.
  EXPECT_EQ(InArray(Json("a"), Json("a")), std::make_pair(false, int64_t{-1}));
  EXPECT_EQ(InArray(Json("a"), Json::object({{"a", "a"}})), std::make_pair(false, int64_t{-1}));
}

struct TemplateName {
  std::string name;
  bool operator==(const TemplateName&) const = default;
};

// True when the call compiles for these types. The mismatch must be refused by the signature of
// InArray, since an error inside its body would break the build instead of yielding false.
template <class V, class L>
concept Searchable = requires(V v, L l) { InArray(v, l); };

TEST(InArrayTest, TypedListsMatchOnlyTheirItemType) {
  std::vector<TemplateName> names = {{"crontab"}, {"IF"}};
  EXPECT_EQ(InArray(TemplateName{"IF"}, names), std::make_pair(true, int64_t{1}));
  EXPECT_EQ(InArray(TemplateName{"if"}, names), std::make_pair(false, int64_t{-1}));
  static_assert(!Searchable<std::string, std::vector<TemplateName>>);
  static_assert(Searchable<TemplateName, std::vector<TemplateName>>);
}

TEST(RemoveDuplicateTest, KeepsFirstOccurrenceInPlace) {
  std::vector<std::string> s = {"b", "a", "b", "c", "a"};
  // The vector is edited in place and returned by reference, so the result is the caller's own
  // object, not a copy.
  auto& same = RemoveDuplicateString(s);
  EXPECT_EQ(&same, &s);
  EXPECT_EQ(s, (std::vector<std::string>{"b", "a", "c"}));
  // The survivors keep their order: 3, 3, 1, 2, 1, 3 becomes 3, 1, 2, not a sorted list.
  std::vector<int64_t> n = {3, 3, 1, 2, 1, 3};
  EXPECT_EQ(RemoveDuplicateInt64(n), (std::vector<int64_t>{3, 1, 2}));
  std::vector<int64_t> empty;
  EXPECT_TRUE(RemoveDuplicateInt64(empty).empty());
}

}  // namespace
}  // namespace vireon::utils
