// A stop request ends a run at once, its delays dropped; a node that fails because its run was
// stopped ends "cancel" and runs no error handling; a stop node ends its own branch only.

#include "engine/stop.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/engine_fixture.h"
#include "models/delay.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

class StopTest : public EngineTest {
 protected:
  StopTest() { nodes_.reset(); }  // the real nodes

  // Releases the run's delay as if it had fallen due; false when there was none.
  bool ReleaseDelay() {
    auto released = engine() == "standard" && GetParam().redis
                        ? models::ReleaseExpiredDelayMember(std::numeric_limits<int32_t>::max())
                        : models::ReleaseExpiredDelayAppInst(std::numeric_limits<int32_t>::max());
    return released.ok() && *released;
  }
};

TEST_P(StopTest, AStopDropsTheRunsDelayAndEndsItAtOnce) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"D"}),
                                 Node("D", "interval", {"N"}, {{"interval", 3600}}), Node("N", "do-nothing")}));
  EXPECT_EQ(Drain(), 1);
  ASSERT_EQ(Result(uid).status, "doing");
  ASSERT_TRUE(StopExecution("alice", uid, engine()).ok());
  EXPECT_EQ(DrainInstances(), 1);  // the delayed instance, which does not run
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "stop");
  EXPECT_EQ(out.nodes["D"].status, "cancel");
  EXPECT_EQ(Runs(uid, "N"), 0u);
  EXPECT_FALSE(ReleaseDelay()) << "the delay was left";
  ExpectCountersGone(uid);
}

// The node fails once its run is stopped, on request or by a stop node elsewhere.
template <bool kRequest>
class FailingWhenStopped : public base::IApp {
 public:
  using IApp::IApp;
  base::RunResult Run() override {
    if (kRequest) {
      (void)models::RequestExecutionStop(base_.ExecutionUid, base_.Engine);
    } else {
      (void)models::SetExecutionStatusCache(base_.ExecutionUid, base_.Engine, "stop");
    }
    return {true, Json(), Status::Error("execute command Canceled")};
  }
};

template <bool kRequest>
Result<std::unique_ptr<base::IApp>> NewFailingWhenStopped(const base::AppData*, base::BaseApp b) {
  return std::unique_ptr<base::IApp>(std::make_unique<FailingWhenStopped<kRequest>>(std::move(b)));
}

TEST_P(StopTest, ANodeThatFailsBecauseOfTheStopEndsCancelWithoutErrorHandling) {
  for (const bool request : {true, false}) {
    auto guard = OverrideConstructor("throw-exception",
                                     request ? &NewFailingWhenStopped<true> : &NewFailingWhenStopped<false>);
    for (const char* op : {"throw", "catch", "retry"}) {
      auto w = Node("W", "throw-exception", {"N"}, {{"exception_branch", "C"}});
      w.error_handler.operation = op;
      w.error_handler.retry_count = 2;
      std::string uid = Start(Graph({Node("start", "start-trigger", {"W"}), w, Node("N", "do-nothing"),
                                     Node("C", "do-nothing"), Node("ET", "error-trigger", {"R"}),
                                     Node("R", "do-nothing")}));
      Drain();
      const std::string what = std::string(request ? "request, " : "stop node, ") + op;
      Outcome out = Result(uid);
      EXPECT_EQ(out.status, "stop") << what;
      EXPECT_EQ(out.nodes["W"].status, "cancel") << what;
      EXPECT_EQ(out.nodes["W"].error, "execute command Canceled") << what;
      for (const char* id : {"N", "C", "ET", "R"}) EXPECT_EQ(Runs(uid, id), 0u) << what << ": " << id;
      ExpectCountersGone(uid);
    }
  }
}

TEST_P(StopTest, AStopNodeEndsItsOwnBranchOnly) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"X", "D"}), Node("X", "stop"),
                                 Node("D", "interval", {"N"}, {{"interval", 3600}}), Node("N", "do-nothing")}));
  EXPECT_EQ(Drain(), 2);  // start and the stop node
  ASSERT_TRUE(ReleaseDelay());
  EXPECT_EQ(DrainInstances(), 2);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "stop");
  for (const char* id : {"X", "D", "N"}) EXPECT_EQ(out.nodes[id].status, "done") << id;
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(StopTest);

}  // namespace
}  // namespace vireon::engine::testing
