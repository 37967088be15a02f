// Workflows of the real logic and trigger nodes, run by the executor through the jobs.

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

class WorkflowsTest : public EngineTest {
 protected:
  WorkflowsTest() { nodes_.reset(); }
};

TEST_P(WorkflowsTest, AggregationJoinRunsOnceForEachRelation) {
  struct Case {
    Json params;
  };
  const Case cases[] = {{{{"relation", "all"}}}, {{{"relation", "any"}}},
                        {{{"relation", "list"}, {"prev_instid_list", {"B"}}}}};
  for (const Case& c : cases) {
    auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"A", "B"}),
                    Node("A", "do-nothing", {"AG"}), Node("B", "do-nothing", {"AG"}),
                    Node("AG", "aggregation-condition", {"E"}, c.params), Node("E", "do-nothing")},
                   "E");
    std::string uid = Start(g);
    Drain();
    Outcome out = Result(uid);
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(out.status, "done");
    EXPECT_EQ(Runs(uid, "AG"), 1u);
    EXPECT_EQ(Runs(uid, "E"), 1u);
    EXPECT_EQ(out.nodes["AG"].output, List<Json>{true});
    ExpectCountersGone(uid);
  }
}

TEST_P(WorkflowsTest, AThrownExceptionReachesTheErrorTrigger) {
  auto g = Graph({Node("start", "start-trigger", {"T"}),
                  Node("T", "throw-exception", {}, {{"name", "bad"}, {"content", "went wrong"}}),
                  Node("ET", "error-trigger", {"R"}), Node("R", "do-nothing")});
  std::string uid = Start(g);
  EXPECT_EQ(Drain(), 4);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["T"].status, "error");
  ASSERT_EQ(out.nodes["ET"].output.size(), 1u);
  EXPECT_EQ(out.nodes["ET"].output[0].value("ErrorAppInstId", ""), "T");
  EXPECT_EQ(Runs(uid, "R"), 1u);
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(WorkflowsTest);

}  // namespace
}  // namespace vireon::engine::testing
