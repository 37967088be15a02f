/*
 * Checks how a loop node turns its parameter into a count, which descriptions it refuses, and that
 * the node closing a loop finishes without output.
 */
#include "apps/logic/loop.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

TEST(ForLoopTest, CountsAndConstructorMessages) {
  struct Case {
    Json params;
    std::string error;
    int64_t count;
  };
  // Text is parsed and fractions are cut, so 2.9 gives 2. The misspelt "loops" passes, since one
  // parameter is present, but the count is read from "loop" and becomes 0. A count of -1 gets past
  // the parameter check and fails on its range.
  const Case cases[] = {
      {{{"loop", "3"}}, "", 3},
      {{{"loop", 2.9}}, "", 2},
      {{{"loop", "abc"}}, "", 0},
      {{{"loops", 5}}, "", 0},
      {{{"loop", 0}}, "", 0},
      {{{"loop", -1}}, "App Name:node one,Template: for-loop,error:loops should be >= 0", 0},
      {{{"loop", 1}, {"x", 2}}, "invalid parameters, loops is required", 0},
      {Json::object(), "invalid parameters, loops is required", 0},
  };
  for (const Case& c : cases) {
    base::AppData d = Describe("for-loop", c.params);
    EXPECT_EQ(BuildError(LogicRow("for-loop"), d), c.error) << c.params.dump();
    // A refused description yields no node, so there is nothing to run.
    if (!c.error.empty()) continue;
    auto node = Build(LogicRow("for-loop"), d);
    EXPECT_EQ(node->Run().output, Json(c.count));
    EXPECT_EQ(dynamic_cast<ForLoop&>(*node).GetLoopCounts(), c.count);
  }
}

TEST(EndForLoopTest, FinishesWithoutOutput) {
  auto node = Build(LogicRow("end-for-loop"), Describe("end-for-loop", {{"a", 1}, {"b", 2}}));
  base::RunResult r = node->Run();
  EXPECT_TRUE(r.finished && r.output.is_null() && r.error.ok());
}

}  // namespace
}  // namespace vireon::apps::logic
