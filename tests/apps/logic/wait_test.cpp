/*
 * Checks the nodes that pause a run until something outside it happens: a callback arrives, a form
 * is submitted or a child workflow delivers output. The first Run stores what it waits for and
 * returns unfinished, then a second node built for the same run and node id finds that record and
 * finishes with the data. An asynchronous child is the exception and finishes at once. Tests play
 * the outside party by writing to the store or to the form records between the two runs.
 */
#include "apps/logic/wait.h"

#include <gtest/gtest.h>

#include <map>

#include "apps/logic/forms.h"
#include "apps/logic/node_fixture.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/wait.h"
#include "testing/fake_clock.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::BaseOf;
using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

class WaitTest : public apps::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    utils::SetProcessTimeSource(&clock_);
  }
  // The time source, the form hooks and the public host are shared by the whole process, so each
  // is put back before the store closes. A hook left behind would refer to local variables of a
  // test that has ended.
  void TearDown() override {
    utils::SetProcessTimeSource(nullptr);
    ResetForms();
    env::RunTimeCmdFlag.PublicHost = "http://localhost";
    StoreTest::TearDown();
  }
  void AddInst(const std::string& uid, const std::string& node) {
    ASSERT_TRUE(models::AddAppInst("standard", apps::testing::InstOf(uid, node)).ok());
  }
  // Inserts the workflow row directly and returns its new id, or 0 when the insert failed.
  int64_t AddWorkflow(const std::string& user, bool enabled) {
    auto r = db_->Exec(
        "INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES "
        "(?,?,?,?,?,?)",
        {std::string("child of ") + user, user, enabled ? 1 : 0, std::string("start-trigger"),
         std::string("standard"), std::string("{}")});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }

  // Times are rendered as text in the output, so the zone is pinned along with the clock. In UTC
  // the clock stands at exactly 2024-01-03 00:00:00.
  vireon::testing::ScopedTimeZone utc_{"UTC"};
  vireon::testing::FakeTimeSource clock_{
      utils::TimePoint(std::chrono::seconds(1704240000))};  // 2024-01-03
};

TEST_F(WaitTest, CallbackHandsOutARandomTokenAndResumesWithTheDeliveredData) {
  env::RunTimeCmdFlag.PublicHost = "https://flows.example";
  // The callback node keeps its token in the instance row of the run, so that row has to exist
  // before Run.
  AddInst("u-1", "n1");
  auto node = Build(LogicRow("callback"), Describe("callback"));
  base::RunResult first = node->Run();
  EXPECT_FALSE(first.finished);
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  const std::string token = first.output["CallbackId"];
  // A token is a prefix of 5 characters followed by 26 lowercase hex digits, 31 in all.
  ASSERT_EQ(token.size(), 5u + 26u);
  EXPECT_EQ(token.substr(0, 5), "20241");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(first.output["CallbackUrl"], "https://flows.example/v1/webhook/callback/" + token);
  EXPECT_TRUE(first.output["TriggerData"].is_null());
  // The clock has not moved between the two tokens, so a difference after the prefix cannot come
  // from the time.
  EXPECT_NE(NewCallbackToken(clock_.Now()).substr(5), token.substr(5))
      << "not derived from the run";

  // Queued again before any call arrived: the same token, empty data.
  base::RunResult again = Build(LogicRow("callback"), Describe("callback"))->Run();
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.output["CallbackId"], token);
  EXPECT_EQ(again.output["TriggerData"], Json(""));

  // A second run has its own instance row, so the first run's token and state do not affect it.
  AddInst("u-2", "n1");
  std::string token2 = Build(LogicRow("callback"), Describe("callback"), "u-2")->Run().output["CallbackId"];
  // The delivery finds the instance by user and token. Its text is JSON, and the resumed node
  // returns it decoded as an object and not as a string.
  ASSERT_TRUE(models::SetAppInstTriggerData("alice", token2, R"({"paid":true})").ok());
  base::RunResult resumed = Build(LogicRow("callback"), Describe("callback"), "u-2")->Run();
  EXPECT_TRUE(resumed.finished);
  EXPECT_EQ(resumed.output["TriggerData"], Json({{"paid", true}}));
}

TEST_F(WaitTest, FormTaskCreatesItsInstanceAndFinishesOnceSubmitted) {
  // These two vectors stand in for the form tables. The hooks below capture them by reference, so
  // no hook may be called once the test body has returned.
  std::vector<FormInst> insts;
  std::vector<FormInstOperation> ops;
  Forms().GetFormById = [](int64_t wf, const std::string& node) -> Result<FormDefinition> {
    if (wf != 7 || node != "n1") return Status::NotFound();
    return FormDefinition{1, wf, node, R"({"fields":[]})"};
  };
  Forms().AddFormInst = [&](const FormInst& f) -> Result<int64_t> {
    insts.push_back(f);
    insts.back().Id = static_cast<int64_t>(insts.size());
    return insts.back().Id;
  };
  // An instance is found by run, node, index and loop index together. This lookup is how the
  // second Run recognises the form made by the first.
  Forms().GetFormInst = [&](const std::string& uid, const std::string& node, int64_t index,
                            int64_t loop) -> Result<FormInst> {
    for (const FormInst& f : insts) {
      if (f.ExecutionUid == uid && f.NodeId == node && f.Index == index && f.LoopIndex == loop)
        return f;
    }
    return Status::NotFound();
  };
  Forms().AddFormInstOperation = [&](const FormInstOperation& op) -> Result<int64_t> {
    ops.push_back(op);
    // Operation ids start at 101, so they cannot be mistaken for the form instance id 1.
    ops.back().Id = 100 + static_cast<int64_t>(ops.size());
    return ops.back().Id;
  };
  Forms().GetAllFormInstOperationByFormInstId = [&](int64_t id) {
    std::vector<FormInstOperation> out;
    for (const auto& op : ops)
      if (op.FormInstId == id) out.push_back(op);
    return out;
  };

  base::AppData d = Describe("form-task", {{"members", {"alice", "bob"}}});
  base::RunResult first = Build(LogicRow("form-task"), d)->Run();
  EXPECT_FALSE(first.finished);
  EXPECT_TRUE(first.error.ok() && first.output.is_null());
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0].Members, "alice,bob");
  EXPECT_EQ(insts[0].Status, "todo");
  EXPECT_EQ(insts[0].Uid.size(), 32u);
  // Two members give one form instance with the joined names and one open operation per member, in
  // the order of the list.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].User, "bob");
  EXPECT_EQ(ops[1].Status, 0);

  // Alice alone submits and bob's operation stays open. One submission is enough to finish the
  // node, and the output still lists both operations.
  ops[0].Status = 1;
  ops[0].SubmitData = R"({"ok":1})";
  base::RunResult done = Build(LogicRow("form-task"), d)->Run();
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.output["Name"], "node one");
  EXPECT_EQ(done.output["Members"], "alice,bob");
  EXPECT_EQ(done.output["CreateAt"], "2024-01-03 00:00:00");
  ASSERT_EQ(done.output["SubmitList"].size(), 2u);
  EXPECT_EQ(done.output["SubmitList"][0]["SubmitData"], R"({"ok":1})");
  EXPECT_EQ(done.output["SubmitList"][0]["Status"], 1);

  base::AppData other = d;
  // The form lookup knows node n1 alone, so this id yields NotFound, and the error reaches the
  // result with the node unfinished.
  other.inst_id = "no-draft";
  base::RunResult missing = Build(LogicRow("form-task"), other)->Run();
  EXPECT_FALSE(missing.finished);
  EXPECT_TRUE(missing.error.IsNotFound());
}

TEST_F(WaitTest, WorkflowExecuteChecksItsChildWhenBuilt) {
  const int64_t theirs = AddWorkflow("bob", true);
  const int64_t disabled = AddWorkflow("alice", false);
  // The child is checked while the node is being built, so these errors come from the constructor
  // and no Run is needed.
  auto err = [&](int64_t id) {
    return BuildError(LogicRow("workflow-execute"),
                      Describe("workflow-execute", {{"child_workflow_id", id}}));
  };
  const std::string wrap = "App Name:node one,Template: workflow-execute,error:";
  // The ids cover a workflow that does not exist, an enabled one of another user, and one of
  // alice's own that is disabled.
  EXPECT_EQ(err(999), wrap + "999 not exist!");
  EXPECT_EQ(err(theirs), wrap + std::to_string(theirs) + " is not permitted!");
  EXPECT_EQ(err(disabled), wrap + std::to_string(disabled) + " is not enabled!");
}

TEST_F(WaitTest, WorkflowExecuteStartsTheChildAndResumesWithItsOutput) {
  const int64_t child = AddWorkflow("alice", true);
  base::AppData sync = Describe(
      "workflow-execute",
      {{"child_workflow_id", std::to_string(child)}, {"operation", "sync"}, {"data", "payload"}});
  auto node = Build(LogicRow("workflow-execute"), sync);
  // Resuming before the first Run has started a child must not finish the node.
  EXPECT_FALSE(node->Resume(Json()).finished);
  base::RunResult first = node->Run();
  EXPECT_FALSE(first.finished);
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  // The link from parent to child is stored under the parent's workflow, run, index, loop index
  // and node id. It holds the uid of the child run, which the steps below use.
  auto link = models::GetSubExecution(7, "u-1", 0, 0, "n1");
  ASSERT_TRUE(link.ok()) << link.status().message();
  EXPECT_EQ(link->CWorkflowId, child);
  auto run = models::GetExecutionById("alice", link->CUid, "standard");
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->PUid, "u-1");
  EXPECT_EQ(run->Mode, "webhook");
  EXPECT_EQ(run->TriggerData, "payload");

  // Writing an output to the child run is what lets the parent go on: the next Run follows the
  // link and returns the text decoded as JSON.
  ASSERT_TRUE(models::SetExecutionOutput("alice", link->CUid, R"({"r":1})", "standard").ok());
  base::RunResult resumed = Build(LogicRow("workflow-execute"), sync)->Run();
  EXPECT_TRUE(resumed.finished);
  EXPECT_EQ(resumed.output, Json({{"r", 1}}));

  base::AppData async = sync;
  // A new node id means that no link exists yet, so this node has to start a child of its own
  // instead of picking up the finished one.
  async.inst_id = "n2";
  // Just the resolved parameters change while the saved ones still say sync, so finishing at once
  // shows that the resolved value is used.
  async.runtime->parameters["operation"] = "async";
  base::RunResult at_once = Build(LogicRow("workflow-execute"), async)->Run();
  EXPECT_TRUE(at_once.finished);
  EXPECT_TRUE(at_once.output.is_null() && at_once.error.ok());
  // The link is stored for an asynchronous child too, although the parent does not wait for it.
  EXPECT_TRUE(models::GetSubExecution(7, "u-1", 0, 0, "n2").ok());
}

}  // namespace
}  // namespace vireon::apps::logic
