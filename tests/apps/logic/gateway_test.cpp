/*
 * Checks when a join of several branches may go on, and that the plain gateway nodes just finish.
 * The join reads two sources: the workflow graph, whose connections tell which nodes lead to it,
 * and the stored node instances, which tell how far those nodes got. A test therefore records
 * instances first and then asks, and each question builds a new join node over the same graph.
 */
#include "apps/logic/gateway.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "models/app_inst.h"
#include "testing/log_capture.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::BaseOf;
using apps::testing::Build;
using apps::testing::Describe;
using base::Json;

class AggregationTest : public apps::testing::StoreTest {
 protected:
  // Three predecessors p1..p3 of the join "agg" and one unrelated node.
  void SetUp() override {
    // The base class opens the store that Record writes to, so it has to run first.
    StoreTest::SetUp();
    for (const char* id : {"p1", "p2", "p3", "other"}) {
      base::AppData a;
      a.inst_id = id;
      a.name = std::string("name ") + id;
      if (std::string(id) != "other") a.connections = {"agg"};
      graph_.apps.push_back(a);
    }
  }
  // The status is written twice, into the instance row and into the description dumped as its Apps
  // text. A non-empty apps argument replaces that text, which lets a test store a record that
  // cannot be decoded.
  void Record(const std::string& node, const std::string& status, const std::string& op = "throw",
              const std::string& apps = "") {
    base::AppData d;
    d.inst_id = node;
    d.error_handler.operation = op;
    d.runtime.emplace();
    d.runtime->status = status;
    models::AppInst a = apps::testing::InstOf("u-1", node, status);
    a.Apps = apps.empty() ? json::Dump(d) : apps;
    ASSERT_TRUE(models::AddAppInst("standard", a).ok());
  }
  std::pair<Json, Status> Ask(Json params) {
    base::AppData d = Describe("aggregation-condition", std::move(params));
    // The id must equal the "agg" in the predecessors' connections, or the join would find none of
    // them.
    d.inst_id = "agg";
    base::BaseApp b = BaseOf(d);
    // The node gets a pointer to the fixture's graph, which outlives the node built in this call.
    b.ExecutionData = &graph_;
    auto node = LogicRow("aggregation-condition")(&d, std::move(b));
    EXPECT_TRUE(node.ok());
    return dynamic_cast<AggregationCondition&>(**node).GetConditionOutput();
  }

  base::WorkflowData graph_;
};

TEST_F(AggregationTest, AllWaitsForEveryPredecessor) {
  Record("p1", "done");
  Record("p2", "error", "ignore");
  vireon::testing::LogCapture logs;
  EXPECT_EQ(Ask({{"relation", "all"}}).first, Json(false));  // p3 has no instance yet
  // The false alone would not tell which predecessor held the join back, so the log has to name
  // p3.
  bool named = false;
  for (const auto& l : logs.lines()) {
    named |= l.find("multiCalledInstId:agg's previous appInst:p3 is not finished,wait...") !=
             std::string::npos;
  }
  EXPECT_TRUE(named);
  // Now p3 has an instance, but an error whose handler says retry still does not let the join
  // pass.
  Record("p3", "error", "retry");
  EXPECT_EQ(Ask({{"relation", "all"}}).first, Json(false));
}

TEST_F(AggregationTest, AllAnyAndListedRules) {
  Record("p1", "done");
  Record("p2", "doing");
  struct Case {
    Json params;
    bool output;
  };
  // With p1 done, p2 doing and p3 without an instance, "any" passes through p1 and "all" does not.
  // In a listed rule "other" and "ghost" do not hold the join back, as neither is a predecessor,
  // while p2 does.
  const Case cases[] = {
      {{{"relation", "any"}}, true},
      {{{"relation", "all"}}, false},
      {{{"relation", "ALL"}}, true},  // listed rule, empty list
      {Json::object(), true},         // missing relation: listed rule
      {{{"relation", "listed"}, {"prev_instid_list", {"p1", "other", "ghost"}}}, true},
      {{{"relation", "listed"}, {"prev_instid_list", {"p1", "p2"}}}, false},
  };
  for (const Case& c : cases) {
    auto [out, st] = Ask(c.params);
    EXPECT_EQ(out, Json(c.output)) << c.params.dump();
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

TEST_F(AggregationTest, AnyWaitsWhenNothingFinishedAndReportsAnUnreadableRecord) {
  Record("p1", "doing");
  EXPECT_EQ(Ask({{"relation", "any"}}).first, Json(false));
  // The row says done, but its Apps text is not JSON, so the answer stays false and the status
  // carries the failure.
  Record("p2", "done", "throw", "not json");
  auto [out, st] = Ask({{"relation", "any"}});
  EXPECT_EQ(out, Json(false));
  EXPECT_FALSE(st.ok());  // the last record read could not be decoded
}

TEST(PassThroughTest, FinishWithoutOutput) {
  // The three rows share one description, so neither its template name nor its unknown parameter
  // matters to them.
  for (auto make : {LogicRow("parallel"), LogicRow("event-gateway"), LogicRow("do-nothing")}) {
    auto node = Build(make, Describe("parallel", {{"anything", 1}}));
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished && r.output.is_null() && r.error.ok());
  }
}

}  // namespace
}  // namespace vireon::apps::logic
