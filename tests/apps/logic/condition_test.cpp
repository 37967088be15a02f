/*
 * Checks how a list of conditions is reduced to one boolean, and how a Lua expression is. The
 * first test calls handleCondition directly with a table of lists and relations, while the others
 * build the IF, break, continue and condition nodes from JSON parameters and run them or compare
 * their build errors. Results come as a boolean, as an error, or as a null output without an
 * error, and callers have to tell these apart. An invalid condition leaves the output null,
 * whereas a failing Lua expression gives false together with its error.
 */
#include "apps/logic/condition.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

// The second value defaults to empty text for operations that need only one, such as those on
// Boolean.
Condition C(std::string type, Json v1, std::string op, Json v2 = "") {
  return {std::move(type), std::move(v1), std::move(op), std::move(v2)};
}

// An empty list shows the starting value: true for and, false for or. A condition with an unknown
// type or operation is skipped and leaves that value as it is, so an unknown type under or ends as
// false, and between on two valid numbers under and ends as true.
TEST(HandleConditionTest, EvaluatesEveryTypeAndRelation) {
  struct Case {
    const char* name;
    // Conditions are taken in order until the result is settled. 2 gt 1 settles an or, so the bad
    // number behind it is not read; under and the same list goes on to that number and fails.
    std::vector<Condition> list;
    // Matched exactly, including case: AND is neither and nor or, so valid conditions under it
    // give no output and no error.
    std::string relation;
    Json output;  // null: no output
    // The number in brackets is the position in the list, counted from 0, so a fault in the second
    // condition is reported as [1].
    std::string error;
  };
  // A default Json is null, which is how a run without output looks.
  const Json none;
  // Number values must be text: the JSON number 3 is refused, while "-1e2" is read as -100. A
  // Date&Time operation can carry its layout before the # and the relation after it. Both after
  // and before accept the same instant, and a fraction of a second on the first value does not
  // make it later than the second. Among Boolean texts T is accepted and yes is not.
  const Case cases[] = {
      {"empty and", {}, "and", true, ""},
      {"empty or", {}, "or", false, ""},
      {"empty other", {}, "", none, ""},
      {"upper-case AND evaluates all", {C("Number", "1", "gt", "2")}, "AND", none, ""},
      {"numeric not text order", {C("Number", "10", "gt", "9")}, "and", true, ""},
      {"number lte", {C("Number", "-1e2", "lte", "-100")}, "and", true, ""},
      {"number not equal NaN", {C("Number", "NaN", "number_not_equal", "NaN")}, "and", true, ""},
      {"json number refused",
       {C("Number", 3, "gt", "1")},
       "and",
       none,
       "[0]的value1:3 not number, invalid"},
      {"value2 refused",
       {C("Number", "1", "gt", "x")},
       "and",
       none,
       "[0]的value2:x not number, invalid"},
      {"between skipped", {C("Number", "1", "between", "2")}, "and", true, ""},
      {"between still parses",
       {C("Number", "abc", "between", "2")},
       "and",
       none,
       "[0]的value1:abc not number, invalid"},
      {"bool yes", {C("Boolean", "yes", "true")}, "and", none, "[0]的value1:yes not bool value"},
      {"bool T", {C("Boolean", "T", "true")}, "and", true, ""},
      {"bool json true",
       {C("Boolean", true, "true")},
       "and",
       none,
       "[0]的value1:true not bool value"},
      {"bool false op", {C("Boolean", "0", "false")}, "and", true, ""},
      {"contain empty", {C("String", "abc", "contain", "")}, "and", true, ""},
      {"not_start_with", {C("String", "abc", "not_start_with", "b")}, "and", true, ""},
      {"end_with", {C("String", "abc", "end_with", "bc")}, "and", true, ""},
      {"equal bytes", {C("String", "abc", "equal", "ABC")}, "and", false, ""},
      {"regex matches inside", {C("String", "order-42", "regex", "\\d+$")}, "and", true, ""},
      {"regex renders numbers plainly", {C("String", 1234, "regex", "^12")}, "and", true, ""},
      {"regex bad",
       {C("String", "a", "regex", "(")},
       "and",
       none,
       "[0]的value2:( invalid regular expression"},
      {"date after same instant",
       {C("Date&Time", "2024-01-01 00:00:00", "2006-01-02 15:04:05#after", "2024-01-01 00:00:00")},
       "and",
       true,
       ""},
      {"date before same instant with fraction",
       {C("Date&Time", "2024-01-01 0:00:00.75", "2006-01-02 15:04:05#before",
          "2024-01-01 00:00:00")},
       "and",
       true,
       ""},
      {"date value2 tomorrow",
       {C("Date&Time", "2024-01-01 00:00:00", "2006-01-02 15:04:05#after", "tomorrow")},
       "and",
       none,
       "[0]的value1:tomorrow invalid format"},
      {"date value1 error wins",
       {C("Date&Time", "x", "2006-01-02 15:04:05#after", "y")},
       "and",
       none,
       "[0]的value1:x invalid format"},
      {"date unknown op parses nothing", {C("Date&Time", "x", "whenever", "y")}, "and", true, ""},
      {"timestamp after", {C("Date&Time", "+20", "unix_timestamp_after", "10")}, "and", true, ""},
      {"timestamp two signs",
       {C("Date&Time", "+-20", "unix_timestamp_after", "10")},
       "and",
       none,
       "[0]的value1:+-20 not integer, invalid"},
      {"timestamp value1",
       {C("Date&Time", "1.5", "unix_timestamp_before", "2")},
       "and",
       none,
       "[0]的value1:1.5 not integer, invalid"},
      {"timestamp value2",
       {C("Date&Time", "1", "unix_timestamp_before", "z")},
       "and",
       none,
       "[0]的value2:z not number, invalid"},
      {"unknown type skipped", {C("Color", "red", "is")}, "or", false, ""},
      {"or stops before invalid",
       {C("Number", "2", "gt", "1"), C("Number", "bad", "gt", "1")},
       "or",
       true,
       ""},
      {"and stops before invalid",
       {C("Number", "1", "gt", "2"), C("Number", "bad", "gt", "1")},
       "and",
       false,
       ""},
      {"index in message",
       {C("Number", "2", "gt", "1"), C("Number", "bad", "gt", "1")},
       "and",
       none,
       "[1]的value1:bad not number, invalid"},
  };
  // A default app is enough, because the conditions and the relation are passed as arguments.
  base::BaseApp base;
  for (const Case& c : cases) {
    base::RunResult r = handleCondition(base, List<Condition>(c.list), c.relation);
    // A run counts as finished even when a condition is invalid, so this flag does not tell
    // success from failure.
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
  }
}

TEST(ConditionNodesTest, BuildFromTheirParameters) {
  Json list =
      Json::array({{{"type", "Number"}, {"value1", "5"}, {"operation", "gte"}, {"value2", "5"}}});
  // The description names IF each time, so it is the constructor that decides which node is built.
  // All three must treat the same parameters alike.
  for (auto make : {LogicRow("IF"), LogicRow("break"), LogicRow("continue")}) {
    auto node = Build(make, Describe("IF", {{"condition_list", list}, {"relation", "and"}}));
    ASSERT_NE(node, nullptr);
    // 5 gte 5 checks the boundary, where equal values count as true.
    EXPECT_EQ(node->Run().output, Json(true));
    // No list: no conditions; a relation that is not text reads as "".
    auto empty = Build(make, Describe("IF", {{"relation", 1}}));
    // With the relation read as empty text the run ends like the table's empty other case: no
    // output, no error.
    EXPECT_TRUE(empty->Run().output.is_null());
    // A condition_list that is not a list is refused when the node is built, not when it runs.
    EXPECT_NE(BuildError(make, Describe("IF", {{"condition_list", "nope"}})), "");
  }
}

TEST(ConditionAppTest, ConstructorMessages) {
  const Json three = {{"expr", "1 < 2"}, {"true", "a"}, {"false", "b"}};
  Json four = three;
  // The extra key leaves the three required ones in place, so the refusal below is about the set
  // of keys and not about a missing one.
  four["extra"] = 1;
  EXPECT_EQ(BuildError(LogicRow("condition"), Describe("condition", three)), "");
  EXPECT_EQ(BuildError(LogicRow("condition"), Describe("condition", three, four)),
            "invalid parameters, expr/true/false is required");
  Json blank = three;
  // Here the key is present but its value is empty, which has its own message naming the node and
  // the template.
  blank["expr"] = "";
  EXPECT_EQ(BuildError(LogicRow("condition"), Describe("condition", blank)),
            "App Name:node one,Template: condition,error:expr should be set");
}

// The output is the truth of the expression itself; the texts given under true and false do not
// appear in it.
TEST(ConditionAppTest, EvaluatesLuaExpressions) {
  struct Case {
    std::string expr;
    bool output;
    // Kept apart from output because false alone is ambiguous. An undefined name is nil, which Lua
    // counts as false without an error, while a syntax error or a call into the absent os library
    // gives false with one.
    bool failed;
  };
  const Case cases[] = {
      {"1 < 2", true, false},
      {"undefined_name", false, false},
      {"string.len(\"abc\") == 3 and math.max(1, 2) == 2", true, false},
      {"1 <", false, true},
      {"os.time() > 0", false, true},  // no os library
  };
  for (const Case& c : cases) {
    auto node = Build(LogicRow("condition"),
                      Describe("condition", {{"expr", c.expr}, {"true", "a"}, {"false", "b"}}));
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.output, Json(c.output)) << c.expr;
    EXPECT_EQ(!r.error.ok(), c.failed) << c.expr << ": " << r.error.message();
  }
}

}  // namespace
}  // namespace vireon::apps::logic
