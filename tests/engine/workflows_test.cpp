// Workflows of the real logic and trigger nodes, run by the executor through the jobs.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// A test constructor runs before SetUp, so the node override is already cleared when the fixture
// is prepared, and the graphs below run the real nodes.
class WorkflowsTest : public EngineTest {
 protected:
  WorkflowsTest() { nodes_.reset(); }
};

// P forks into A and B, and both lead to AG, so AG is reached twice in one run. Whatever the
// relation, AG and then E must run exactly once. With "any", the branch that arrives second must
// not start them again.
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

// No edge leads from T to ET: the error trigger starts because the run failed. The four instances
// drained are start, T, ET and R. The run still ends as "error" although the handling branch
// itself succeeds.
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

// A run waiting in a delay node of an hour, controlled as the execution endpoints do for its
// owner; then the hour passes and the rest of the run goes on. The waiting nodes exist on the
// standard engine only.
class WaitingRunTest : public WorkflowsTest {};

// Each case starts a fresh run, parks it in the delay, applies the controls in order, then
// releases the delay and drains what follows.
TEST_P(WaitingRunTest, StopPauseAndResume) {
  struct Case {
    std::vector<std::string> controls;
    std::string end;  // the run's final status
    int runs;         // instances popped once the delay is released
    std::string n;    // the status of the node after the delay
  } cases[] = {
      {{}, "done", 2, "done"},
      // The released instance of a stopped run does not run, nor queue its successor.
      {{"stop"}, "stop", 1, "todo"},
      {{"pause"}, "done", 2, "done"},
      {{"pause", "resume"}, "done", 2, "done"},
  };
  for (const auto& c : cases) {
    const std::string what = c.controls.empty() ? "none" : c.controls.back();
    std::string uid = Start(Graph({Node("start", "start-trigger", {"D"}),
                                   Node("D", "interval", {"N"}, {{"interval", 3600}}), Node("N", "do-nothing")}));
    // Only start is counted here. D is now waiting in the delay, so neither it nor N is ready to
    // be popped.
    EXPECT_EQ(Drain(), 1) << what;
    for (const std::string& control : c.controls) {
      // A stop is only a request, so the run still reads "doing" until the released instance is
      // popped. Pause and resume write their own word as the run's status at once.
      Status st = control == "stop" ? models::RequestExecutionStop(uid, engine())
                                    : models::UpdateExecutionStatus("alice", uid, control, engine(), nullptr);
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(Result(uid).status, control == "stop" ? "doing" : control) << what;
    }
    // The largest int32 as the time makes the hour-long delay count as expired, so the test need
    // not wait. The side with Redis keeps the delay as a member there, the other in the stored
    // instance, hence the two calls.
    auto released = GetParam().redis ? models::ReleaseExpiredDelayMember(std::numeric_limits<int32_t>::max())
                                     : models::ReleaseExpiredDelayAppInst(std::numeric_limits<int32_t>::max());
    ASSERT_TRUE(released.ok() && *released) << what;
    EXPECT_EQ(DrainInstances(), c.runs) << what;
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, c.end) << what;
    EXPECT_EQ(out.nodes["N"].status, c.n) << what;
    ExpectCountersGone(uid);
  }
}

TEST_P(WorkflowsTest, BranchesLoopAndJoinOnceUpToTheEndNode) {
  // start -> P -> {L (a "for" loop of three passes), B} -> J (plain join) -> E (end node) -> X
  auto loop = Node("L", "do-nothing", {"J"});
  loop.loop_handler.loop_type = "for";
  loop.loop_handler.max_iteration = 3;
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"L", "B"}), loop,
                  Node("B", "do-nothing", {"J"}), Node("J", "do-nothing", {"E"}), Node("E", "do-nothing", {"X"}),
                  Node("X", "do-nothing")},
                 "E");
  std::string uid = Start(g);
  // Eight instances: start, P, three passes of L, B, J and E. X follows the end node and is never
  // queued.
  EXPECT_EQ(Drain(), 8);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  for (const char* id : {"start", "P", "L", "B", "J", "E"}) EXPECT_EQ(out.nodes[id].status, "done") << id;
  // The passes of the loop are stored as separate instances, numbered from 0, so 0, 1 and 2 must
  // all exist.
  for (int64_t pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(models::GetAppInst("alice", uid, "L", 0, pass, engine()).ok()) << pass;
  }
  EXPECT_EQ(Runs(uid, "J"), 1u);
  EXPECT_EQ(Runs(uid, "E"), 1u);
  EXPECT_EQ(Runs(uid, "X"), 0u);
  EXPECT_EQ(out.nodes["X"].status, "todo");
  ExpectCountersGone(uid);
}

// T fails in every case and keeps the status "error", even where the run ends as "done". Only
// "ignore" goes on to N, and only "catch" goes to the exception branch H.
TEST_P(WorkflowsTest, AThrownExceptionUnderEachErrorOperation) {
  struct Case {
    const char* operation;
    const char* run_status;
    bool next_runs;
    bool handler_runs;
    int64_t slept_ms;
  };
  const Case cases[] = {
      {"ignore", "done", true, false, 0},  {"retry", "error", false, false, 6000},
      {"throw", "error", false, false, 0}, {"stop", "error", false, false, 0},
      {"catch", "done", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // The recorded sleeps add up over the cases, so without this the 6000 ms of "retry" would also
    // be counted for "throw" and those after it.
    time_.ClearSleeps();
    auto t = Node("T", "throw-exception", {"N"},
                  {{"name", "bad"}, {"content", "went wrong"}, {"exception_branch", "H"}});
    // Only "retry" makes use of the 2 and the 3: their product in seconds is the 6000 ms expected.
    // The retries happen inside one instance, which is why T still counts as a single run.
    t.error_handler = {c.operation, 2, 3};
    std::string uid =
        Start(Graph({Node("start", "start-trigger", {"T"}), t, Node("N", "do-nothing"), Node("H", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, c.run_status);
    EXPECT_EQ(out.nodes["T"].status, "error");
    EXPECT_EQ(Runs(uid, "T"), 1u);
    EXPECT_EQ(Runs(uid, "N"), c.next_runs ? 1u : 0u);
    EXPECT_EQ(Runs(uid, "H"), c.handler_runs ? 1u : 0u);
    EXPECT_EQ(time_.SleptMs(), c.slept_ms);
    EXPECT_NE(out.nodes["T"].error.find("went wrong"), std::string::npos) << out.nodes["T"].error;
    ExpectCountersGone(uid);
  }
}

VIREON_ENGINE_SIDES(WorkflowsTest);
// A derived suite does not inherit the instantiation of its base, so it needs its own list: the
// standard engine without and with Redis.
INSTANTIATE_TEST_SUITE_P(Sides, WaitingRunTest, ::testing::Values(Side{"standard", false}, Side{"standard", true}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
