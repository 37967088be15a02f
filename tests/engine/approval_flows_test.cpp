// Approvals and forms through the engine: a waiting approval goes on along the branch its
// decision names, a time-out or a lost event gateway; a form-task node inside a loop waits at
// every turn until a member answers.

#include <gtest/gtest.h>

#include "apps/logic/forms.h"
#include "base/app_params.h"
#include "engine/engine_fixture.h"
#include "engine/factory.h"
#include "engine/executor.h"
#include "models/approval.h"
#include "models/form.h"
#include "models/workflow.h"
#include "storage/init.h"
#include "utils/time_source.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// What the approval node does until its own file lands: on its first run it creates the
// approval and one open answer per approver and waits; run again, it hands on the approval.
class ApprovalStandIn : public base::IApp {
 public:
  // The parameters are read once here, so Run works from the members alone. After the move b is
  // empty, which is why Run goes through Base().
  ApprovalStandIn(const base::AppData& d, base::BaseApp b) : IApp(std::move(b)) {
    const Json& p = base::ResolvedParams(d);
    attr_ = base::ParamText(p, "attr");
    users_ = base::FormattedList(base::ParamValue(p, "users"));
    timeout_ = base::ParamInt(p, "timeout");
  }
  // Gives one of three answers: success with the approval's status when the row exists, failure
  // with an error when the store fails, and failure without an error when the node has just begun
  // to wait.
  base::RunResult Run() override {
    const base::BaseApp& b = Base();
    // Execution, node and index together identify the approval, so a second run of the node finds
    // the row made by the first instead of adding another.
    auto found = models::GetApproval(b.ExecutionUid, b.AppInstId, b.Index);
    if (found.ok()) return {true, Json{{"approval", {{"status", found->Status}}}}, {}};
    // Only not-found means a first run. Going on after any other error could create a duplicate
    // approval.
    if (!found.status().IsNotFound()) return {false, Json(), found.status()};
    models::Approval a;
    a.WorkflowId = b.WorkflowId;
    a.WorkflowUser = b.User;
    a.ExecutionUid = b.ExecutionUid;
    a.AppInstId = b.AppInstId;
    a.Index = b.Index;
    a.Name = b.Name;
    a.Attr = attr_;
    a.Status = models::kApprovalPending;
    a.Template = "approval";
    a.Timeout = timeout_;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    // Whole seconds since the epoch: at 1000 with a timeout of 60 the approval expires at 1060. A
    // timeout of zero or less stores 0, meaning no expiry time.
    a.ExpireAt = timeout_ > 0 ? now + timeout_ : 0;
    auto id = models::AddApproval(a);
    if (!id.ok()) return {false, Json(), id.status()};
    // The answers refer to the approval by id, so they can be added only once AddApproval has
    // returned it.
    for (const auto& u : users_) {
      models::ApprovalOperation op;
      op.ApprovalId = *id;
      op.User = u;
      op.Status = 0;
      (void)models::AddApprovalOperation(op);
    }
    // No success and no error together mean waiting; the tests then see the execution stay at
    // "doing".
    return {false, Json(), {}};
  }

 private:
  std::string attr_;
  std::vector<std::string> users_;
  int64_t timeout_ = 0;
};

Result<std::unique_ptr<base::IApp>> NewApprovalStandIn(const base::AppData* d, base::BaseApp b) {
  if (!d) return Status::Error("appData can not be nil");
  return std::unique_ptr<base::IApp>(std::make_unique<ApprovalStandIn>(*d, std::move(b)));
}

class ApprovalFlowTest : public EngineTest {
 protected:
  ApprovalFlowTest() { nodes_.reset(); }
  void SetUp() override {
    OpenStore({.redis = GetParam().redis},
              {.register_models =
                   [] {
                     // Registers the model groups in turn and stops at the first failure, which is
                     // then the status handed back.
                     for (auto reg : {models::RegisterExecutionModels, models::RegisterApprovalModels,
                                      models::RegisterFormModels, models::RegisterWorkflowStoreModels,
                                      storage::RegisterStorageModels}) {
                       if (Status s = reg(); !s.ok()) return s;
                     }
                     return Status();
                   },
               .redis_locks = true});
    // Expiry times are computed from utils::Now, so the process clock has to be the test's own for
    // time_.Now() plus an offset to line up with them.
    utils::SetProcessTimeSource(&time_);
    log::SetLevel(log::Level::kError);
    apps::logic::UseFormStore();
    guard_ = OverrideConstructor("approval", &NewApprovalStandIn);
  }
  void TearDown() override {
    // The override is dropped before the base fixture is torn down, so later tests get the normal
    // constructor back.
    guard_.reset();
    apps::logic::ResetForms();
    EngineTest::TearDown();
  }

  // Builds start, then AP, then three possible ends: Y when approved, N when refused, T when timed
  // out. All three are listed as successors of AP, and its parameters say which outcome leads to
  // which.
  base::WorkflowData Decide(int64_t timeout) {
    return Graph({Node("start", "start-trigger", {"AP"}),
                  Node("AP", "approval", {"Y", "N", "T"},
                       {{"attr", "ANY"},
                        {"users", Json::array({"ann", "ben"})},
                        {"timeout", timeout},
                        {"true", "Y"},
                        {"false", "N"},
                        {"timeout_branch", "T"}}),
                  Node("Y", "do-nothing"), Node("N", "do-nothing"), Node("T", "do-nothing")});
  }
  // Looks up the id of one approver's answer row, which SubmitApproval needs; gives 0 if that user
  // has no row.
  int64_t OperationOf(const std::string& uid, const std::string& user) {
    auto a = models::GetApproval(uid, "AP", 0);
    EXPECT_TRUE(a.ok());
    auto r = db_->QueryRow("select id from approval_operation where approval_id=? and user=?",
                           {a->Id, user});
    return r.ok() ? (*r)[0].Int() : 0;
  }

  std::unique_ptr<ConstructorOverride> guard_;
};

TEST_P(ApprovalFlowTest, TheDecisionPicksTheBranch) {
  struct Case {
    const char* user;
    int64_t status;  // 0: the time-out pass decides
    const char* branch;
  } cases[] = {{"ann", 1, "Y"}, {"ben", -1, "N"}, {nullptr, 0, "T"}};
  for (const auto& c : cases) {
    // A fresh execution for each case, so the run counts below belong to this decision alone.
    std::string uid = Start(Decide(60));
    Drain();
    ASSERT_EQ(Result(uid).status, "doing");
    if (c.user) {
      ASSERT_TRUE(models::SubmitApproval(OperationOf(uid, c.user), c.user, c.status, "").ok());
    } else {
      // 61 seconds is just past the 60 second timeout. The count is 1 because the approvals of the
      // earlier cases have already been decided and no longer expire.
      EXPECT_EQ(models::TimeOutApprovals(time_.Now() + std::chrono::seconds(61)), 1);
    }
    EXPECT_EQ(DrainInstances(), 2) << "the approval again, then its branch";
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done") << c.branch;
    for (const char* n : {"Y", "N", "T"}) {
      // The chosen branch runs once and the other two not at all, although AP lists all three.
      EXPECT_EQ(Runs(uid, n), std::string(n) == c.branch ? 1u : 0u) << c.branch << " " << n;
    }
    ExpectCountersGone(uid);
  }
}

// The gateway starts both AP and D. AP waits for an answer while D finishes without one, so D wins
// and the execution ends with nobody having answered.
TEST_P(ApprovalFlowTest, ALosingGatewayBranchCancelsItsApproval) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"EG"}),
                                 Node("EG", "event-gateway", {"AP", "D"}),
                                 Node("AP", "approval", {}, {{"attr", "ANY"}, {"users", Json::array({"ann"})}}),
                                 Node("D", "do-nothing")}));
  Drain();
  EXPECT_EQ(Result(uid).status, "done");
  auto a = models::GetApproval(uid, "AP", 0);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->Status, models::kApprovalCancel);
  // A late answer must be refused, or it could revive a branch of a finished execution.
  EXPECT_FALSE(models::SubmitApproval(OperationOf(uid, "ann"), "ann", 1, "").ok());
}

// The approval node runs on the standard engine only.
INSTANTIATE_TEST_SUITE_P(Sides, ApprovalFlowTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

// A form-task node in a loop of two turns: each turn waits until a member answers it.
class FormLoopTest : public ApprovalFlowTest {};

TEST_P(FormLoopTest, AMemberAnswersEveryTurn) {
  models::Form f;
  f.WorkflowId = 7;
  // The form is stored under the id of the graph node that will ask for it.
  f.InstId = "F";
  f.User = "alice";
  f.JsonStr = R"({"fields":[]})";
  ASSERT_TRUE(models::AddForm(f).ok());
  auto form = Node("F", "form-task", {"N"}, {{"members", Json::array({"ann"})}});
  form.loop_handler.loop_type = "for";
  // Two turns give the loop indexes 0 and 1, matched against turn below.
  form.loop_handler.max_iteration = 2;
  std::string uid = Start(Graph({Node("start", "start-trigger", {"F"}), form, Node("N", "do-nothing")}));
  Drain();
  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_EQ(Result(uid).status, "doing") << turn;
    // Each turn opens its own form instance, so the latest unsubmitted one must carry the current
    // loop index.
    auto open = models::GetLatestUnSubmitFormInst(uid, "F");
    ASSERT_TRUE(open.ok()) << "turn " << turn << ": " << open.status().message();
    EXPECT_EQ(open->LoopIndex, turn);
    auto op = models::GetUserFormInstOperation("ann", open->Id);
    ASSERT_TRUE(op.ok());
    // The value tells whether this call was the one that completed the form; a repeat succeeds but
    // yields false, so two submitters can't both go on to resume the node.
    auto won = models::CompleteFormInst(open->Id, "{\"turn\":" + std::to_string(turn) + "}");
    ASSERT_TRUE(won.ok() && *won);
    EXPECT_FALSE(*models::CompleteFormInst(open->Id, "{}")) << "completed once";
    op->Status = 1;
    ASSERT_TRUE(models::UpdateFormInstOperation(*op).ok());
    // The form and the member's answer are stored first, then the node is put back on the queue.
    // It runs only in DrainInstances, and by then it must find the answer.
    auto q = models::ResumeWaitingNode("alice", uid, "F", open->Index, open->LoopIndex);
    ASSERT_TRUE(q.pushed.ok());
    DrainInstances();
  }
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  // The successor runs once after the last turn, not once per turn.
  EXPECT_EQ(Runs(uid, "N"), 1u);
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(FormLoopTest);

}  // namespace
}  // namespace vireon::engine::testing
