/*
 * Runs the approval, form and e-mail approval stores against real databases, with the process
 * clock fixed at one instant. Approval tests create an approval with pending answers through Add,
 * settle it by answers, a time-out pass or a cancel, and then read back the rows, the
 * node-instance queue and its counter. The queue and the clock are shared by the whole process, so
 * the fixture drains the one and resets the other around each test. The racing tests start real
 * threads and check that exactly one caller wins.
 */
#include "models/approval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "env/settings.h"
#include "models/app_inst.h"
#include "models/email_approval.h"
#include "models/form.h"
#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "utils/concurrent_maps.h"
#include "utils/queue.h"

namespace vireon::models {
namespace {

using testing::Backend;

// 2026-03-10 22:30:00 UTC.
constexpr auto kNow = utils::TimePoint(std::chrono::seconds(1773181800));
constexpr int64_t kNowUnix = 1773181800;

// Status 0 marks the answer as pending; SubmitApproval later accepts it only for the user stored
// here.
ApprovalOperation Answer(int64_t approval_id, const std::string& user) {
  ApprovalOperation op;
  op.ApprovalId = approval_id;
  op.User = user;
  op.Status = 0;
  return op;
}

// Token is left unset because the store creates it on insert; EmailAnswersRecordOnce reads back 64
// characters.
EmailApprovalOperation MailAnswer(const std::string& approval_id, const std::string& user) {
  EmailApprovalOperation op;
  op.ApprovalId = approval_id;
  op.User = user;
  return op;
}

class ApprovalStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Flags are process-wide, so values left by an earlier test are cleared before the store
    // opens.
    env::RunTimeCmdFlag = {};
    // A plain call would let SetUp go on after a fatal assertion inside OpenStore; the wrapper
    // stops it here.
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_));
    utils::SetProcessTimeSource(&clock_);
    // Elements left in the queue by an earlier test would otherwise be counted by the first
    // Drain() of this one.
    Drain();
  }
  void TearDown() override {
    Drain();
    // The process holds only a pointer to clock_, which is destroyed after TearDown, so the
    // pointer must be cleared first.
    utils::SetProcessTimeSource(nullptr);
    storage::ResetDatabases();
  }

  // An approval of a node run with one pending answer per approver; answers the ids.
  std::pair<int64_t, std::vector<int64_t>> Add(const std::string& attr,
                                               const std::vector<std::string>& users,
                                               const std::string& uid = "run1",
                                               int64_t timeout = 0) {
    Approval a;
    a.WorkflowUser = "owner";
    a.ExecutionUid = uid;
    a.AppInstId = "node1";
    a.Name = "pay " + uid;
    a.Attr = attr;
    a.Status = kApprovalPending;
    a.Template = "approval";
    a.Timeout = timeout;
    // A non-zero timeout gives a deadline one second before kNow, so the approval is due at once;
    // zero means no deadline. With timeout 60, ExpireAt is 1773181799.
    a.ExpireAt = timeout > 0 ? kNowUnix - 1 : 0;
    auto id = AddApproval(a);
    EXPECT_TRUE(id.ok()) << id.status().message();
    std::vector<int64_t> ops;
    for (const auto& u : users) {
      // Operation ids are collected in the order of users, so ops[i] is the answer of users[i];
      // the tests index both lists that way.
      auto op = AddApprovalOperation(Answer(*id, u));
      EXPECT_TRUE(op.ok()) << op.status().message();
      ops.push_back(*op);
    }
    return {*id, ops};
  }
  // Elements pushed onto the node-instance queue (runs unknown to the store are "fast").
  int64_t Drain() {
    int64_t n = 0;
    while (true) {
      auto e = utils::LPopQueue(kAppInstQueue, "fast");
      // An error ends the loop just as an empty queue does, so a failing queue shows up as a count
      // that is too low.
      if (!e.ok() || !e->has_value()) return n;
      ++n;
    }
  }
  int64_t Counter(const std::string& uid) {
    // Popping from the queue does not lower this counter: tests drain one element first and still
    // read 1 here. A failed read gives -1, which no test expects.
    auto n = utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid),
                                                  "fast");
    return n.ok() ? *n : -1;
  }

  vireon::testing::ScopedTimeZone utc_{"UTC"};
  vireon::testing::FakeTimeSource clock_{kNow};
  vireon::testing::TempDir dir_;
};

TEST_P(ApprovalStoreTest, DecisionRule) {
  // ANY takes the first answer that is not pending, so {0, -1, 1} gives -1. ALL waits while an
  // answer is pending, and then one rejection rejects: {1, -1, 0} gives 0, {1, -1, 1} gives -1.
  // Without approvers ALL gives 1 and ANY gives 0. Case is ignored and the two Chinese names work
  // alike, but other text, even "Any " with a trailing space, stays at 0.
  struct Case {
    std::string attr;
    std::vector<int64_t> answers;  // one per approver, 0 pending
    int64_t want;
  } cases[] = {
      {"ANY", {0, 0}, 0},         {"ANY", {0, -1, 1}, -1},   {"any", {1, 0}, 1},
      {"或签", {0, 1}, 1},        {"ALL", {1, -1, 0}, 0},    {"ALL", {1, -1, 1}, -1},
      {"会签", {1, 1}, 1},        {"all", {}, 1},            {"ANY", {}, 0},
      {"", {1, 1}, 0},            {"majority", {1, 1}, 0},   {"Any ", {1}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> users;
    for (size_t i = 0; i < c.answers.size(); ++i) users.push_back(std::string("u").append(std::to_string(i)));
    auto [id, ops] = Add(c.attr, users, std::string("rule").append(std::to_string(n++)));
    for (size_t i = 0; i < ops.size(); ++i) {
      // Answers are written straight into the table because SubmitApproval would decide the
      // approval on the way; here GetApprovalResult alone has to judge the finished set of rows.
      ASSERT_TRUE(storage::DefaultDatabase()
                      ->Exec("update approval_operation set status=? where id=?",
                             {c.answers[i], ops[i]})
                      .ok());
    }
    auto got = GetApprovalResult(id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << "attr '" << c.attr << "' with " << c.answers.size() << " answers";
  }
}

TEST_P(ApprovalStoreTest, AnswersDecideOnceAndResumeTheNode) {
  auto [id, ops] = Add("ALL", {"ann", "ben", "cid"});
  EXPECT_FALSE(SubmitApproval(ops[0], "ben", 1, "").ok()) << "another approver's answer";
  // A rejection does not end an ALL approval early: the status stays 0 until cid has answered too,
  // and only then becomes -1.
  ASSERT_TRUE(SubmitApproval(ops[0], "ann", -1, "no").ok());
  ASSERT_TRUE(SubmitApproval(ops[1], "ben", 1, "").ok());
  EXPECT_EQ(GetApprovalById(id).Status, 0) << "one answer still open";
  EXPECT_EQ(Drain(), 0);
  ASSERT_TRUE(SubmitApproval(ops[2], "cid", 1, "ok").ok());
  Approval a = GetApprovalById(id);
  EXPECT_EQ(a.Status, -1);
  EXPECT_TRUE(a.IsTimeout);
  EXPECT_FALSE(a.EndAt.empty());
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Counter("run1"), 1);
  // The refusal names the approval by id and Name; Add built the name as "pay " plus the run's
  // uid, hence "pay run1".
  Status again = SubmitApproval(ops[2], "cid", -1, "");
  std::string finished = "[";
  finished.append(std::to_string(id)).append("] pay run1 is finished");
  EXPECT_EQ(again.message(), finished);
  EXPECT_EQ(Drain(), 0);

  // First-answer mode: the others' open answers are removed.
  auto [any, any_ops] = Add("ANY", {"ann", "ben"}, "run2");
  ASSERT_TRUE(SubmitApproval(any_ops[1], "ben", 1, "").ok());
  EXPECT_EQ(GetApprovalById(any).Status, 1);
  EXPECT_TRUE(GetApprovalOperationById(any_ops[0]).status().IsNotFound());
  EXPECT_EQ(Drain(), 1);

  // A row without a node run is decided, nobody is queued.
  Approval loose;
  loose.Attr = "ANY";
  loose.Status = 0;
  loose.ExecutionUid = "";
  auto loose_id = AddApproval(loose);
  ASSERT_TRUE(loose_id.ok());
  auto loose_op = AddApprovalOperation(Answer(*loose_id, "ann"));
  ASSERT_TRUE(SubmitApproval(*loose_op, "ann", 1, "").ok());
  EXPECT_EQ(GetApprovalById(*loose_id).Status, 1);
  EXPECT_EQ(Drain(), 0);
}

TEST_P(ApprovalStoreTest, TimeOutQueryAndPass) {
  // Four approvals differ in what makes them due: "due" has passed its deadline, "never" has none,
  // "later" is moved to 100 seconds after kNow, and "old" has passed its deadline but was created
  // months earlier.
  auto [due, due_ops] = Add("ALL", {"ann", "ben"}, "due", 60);
  auto [never, never_ops] = Add("ALL", {"ann"}, "never", 0);
  auto [later, later_ops] = Add("ALL", {"ann"}, "later", 60);
  ASSERT_TRUE(storage::DefaultDatabase()
                  ->Exec("update approval set expire_at=? where id=?", {kNowUnix + 100, later})
                  .ok());
  auto [old, old_ops] = Add("ALL", {"ann"}, "old", 60);
  ASSERT_TRUE(storage::DefaultDatabase()
                  ->Exec("update approval set create_at=? where id=?",
                         {std::string("2025-12-01 00:00:00"), old})
                  .ok());
  // One of two ALL answers leaves the approval open, so the pass below meets both an answered and
  // a pending operation.
  ASSERT_TRUE(SubmitApproval(due_ops[0], "ann", 1, "").ok());

  auto rows = GetApprovalWithTimeoutConfig(kNow);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // Only "due" comes back. "old" has the same past deadline, so its creation date is what keeps it
  // out.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, due);
  EXPECT_EQ((*rows)[0].deadline, kNowUnix - 1);
  EXPECT_EQ((*rows)[0].workflow_user, "owner");

  EXPECT_EQ(TimeOutApprovals(kNow), 1);
  EXPECT_EQ(GetApprovalById(due).Status, kApprovalTimeout);
  EXPECT_EQ(GetApprovalOperationById(due_ops[0])->Status, 1) << "answered keeps its status";
  EXPECT_EQ(GetApprovalOperationById(due_ops[1])->Status, kApprovalTimeout);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(TimeOutApprovals(kNow), 0) << "a second pass finds nothing";
  // Once the clock passes the later deadline it is due too.
  EXPECT_EQ(TimeOutApprovals(kNow + std::chrono::seconds(200)), 1);
  // The single hit is "later", whose deadline of kNow + 100 lies before kNow + 200; "never" and
  // "old" are still passed over.
  EXPECT_EQ(Drain(), 1);
  (void)never;
  (void)never_ops;
  (void)later_ops;
  (void)old_ops;
}

TEST_P(ApprovalStoreTest, CancelPassesToOpenAnswers) {
  auto [id, ops] = Add("ALL", {"ann", "ben"});
  CancelApproval("run1", "node1", 0);
  EXPECT_EQ(GetApprovalById(id).Status, kApprovalCancel);
  EXPECT_EQ(GetApprovalOperationById(ops[1])->Status, kApprovalCancel);
  // The answer was still open when the cancel came, so it is the cancel that makes this submission
  // fail.
  EXPECT_FALSE(SubmitApproval(ops[0], "ann", 1, "").ok());
  EXPECT_EQ(Drain(), 0) << "a cancel queues nothing";
}

// Eight approvers answer one first-answer approval while the time-out pass runs: the node is
// queued once, and every caller that did not decide is refused.
TEST_P(ApprovalStoreTest, RacingDecidersQueueOnce) {
  std::vector<std::string> users;
  for (int i = 0; i < 8; ++i) users.push_back(std::string("u").append(std::to_string(i)));
  // The deadline has already passed, so the time-out pass is a real rival of the eight answers and
  // not a bystander.
  auto [id, ops] = Add("ANY", users, "race", 60);
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Status s = SubmitApproval(ops[i], users[i], 1, "");
      (s.ok() ? ok : refused)++;
    });
  }
  threads.emplace_back([&] { timed_out += static_cast<int>(TimeOutApprovals(kNow)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load() + timed_out.load(), 1);
  // If an answer wins, seven callers are refused; if the time-out wins, ok is 0 and all eight are.
  EXPECT_EQ(refused.load(), 8 - ok.load());
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Counter("race"), 1);
  EXPECT_NE(GetApprovalById(id).Status, 0);
}

TEST_P(ApprovalStoreTest, RacingFormSubmissionsCompleteOnce) {
  FormInst inst;
  inst.ExecutionUid = "formrun";
  inst.InstId = "f1";
  inst.Status = "todo";
  auto id = AddFormInst(inst);
  ASSERT_TRUE(id.ok()) << id.status().message();
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = CompleteFormInst(*id, "{\"n\":" + std::to_string(i) + "}");
      // A loser may get an error or a false value; both count as not having completed the form.
      if (r.ok() && *r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(GetLatestUnSubmitFormInst("formrun", "f1").status().IsNotFound());
}

TEST_P(ApprovalStoreTest, Forms) {
  Form f;
  f.WorkflowId = 7;
  f.InstId = "n1";
  f.User = "ann";
  f.Uid = "a";
  auto first = AddForm(f);
  ASSERT_TRUE(first.ok()) << first.status().message();
  f.Uid = "b";
  auto second = AddForm(f);
  ASSERT_TRUE(second.ok());
  // The same user may add the form of a node again: this gives a new id, and GetForm then returns
  // the newer Uid.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(GetForm("ann", 7, "n1")->Uid, "b");
  f.User = "ben";
  EXPECT_FALSE(AddForm(f).ok()) << "one form per node";

  // Submissions of two turns of one node: each shows its own instance.
  std::vector<int64_t> op_ids;
  for (int turn = 0; turn < 2; ++turn) {
    FormInst i;
    i.ExecutionUid = "loop";
    i.InstId = "f1";
    // Both turns share ExecutionUid and InstId, so only the FormInstId stored in the operation can
    // tell their instances apart.
    i.Index = turn;
    i.Status = "todo";
    i.SubmitData = "";
    auto iid = AddFormInst(i);
    ASSERT_TRUE(iid.ok());
    FormInstOperation op;
    op.ExecutionUid = "loop";
    op.InstId = "f1";
    op.FormInstId = *iid;
    op.User = "ann";
    op.Name = "Turn form";
    op.SubmitData = "{\"turn\":" + std::to_string(turn) + "}";
    op.Status = turn;  // the first open, the second submitted
    op_ids.push_back(*AddFormInstOperation(op));
  }
  for (int turn = 0; turn < 2; ++turn) {
    auto d = GetSubmitFormInstDetail("ann", "loop", "f1", op_ids[turn]);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->first.Index, turn);
    // The instance was stored with empty SubmitData, so the text shown here comes from the user's
    // operation.
    EXPECT_EQ(d->first.SubmitData, "{\"turn\":" + std::to_string(turn) + "}");
  }
  EXPECT_TRUE(GetSubmitFormInstDetail("ben", "loop", "f1", op_ids[0]).status().IsNotFound());
  EXPECT_EQ(GetFormInstOperationList("ann", "", "done", 20, 0)->total, 1);
  EXPECT_EQ(GetFormInstOperationList("ann", "", "todo", 20, 0)->total, 1);
  // The upper-case search finds both turns, and the empty status sets no filter.
  EXPECT_EQ(GetFormInstOperationList("ann", "TURN", "", 20, 0)->total, 2);
}

TEST_P(ApprovalStoreTest, FormDocumentKeepsItsOwnKeys) {
  FormData d;
  ASSERT_TRUE(json::Unmarshal(
                  R"({"fields":[{"__config__":{"label":"Name","required":true,"defaultValue":"x"},
                     "__vModel__":"name","extra":1,"__slot__":{"options":[{"label":"a","value":1}]}}],
                     "formRef":"f","unknown":{"a":1},"gutter":0})",
                  &d)
                  .ok());
  // Output follows a fixed key order, not that of the input: defaultValue now precedes required.
  // The keys extra and unknown are dropped, as is gutter with its 0, while an empty style object
  // appears although the input had none.
  EXPECT_EQ(json::Marshal(d).value(),
            R"({"fields":[{"__config__":{"label":"Name","defaultValue":"x","required":true},)"
            R"("style":{},"__slot__":{"options":[{"label":"a","value":1}]},"__vModel__":"name"}],)"
            R"("formRef":"f"})");
  EXPECT_FALSE(json::Unmarshal(R"({"fields":[{"__slot__":{"options":[{"value":"one"}]}}]})", &d)
                   .ok())
      << "an option value that is not an integer";
}

TEST_P(ApprovalStoreTest, EmailAnswersRecordOnce) {
  EmailApproval a;
  a.ExecutionUid = "mail";
  a.ApprovalId = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(AddEmailApproval(a).ok());
  auto ann = AddEmailApprovalOperation(MailAnswer(a.ApprovalId, "ann"));
  auto ben = AddEmailApprovalOperation(MailAnswer(a.ApprovalId, "ben"));
  ASSERT_TRUE(ann.ok() && ben.ok());
  // An approver can be added once per approval; a second row for ann is refused.
  EXPECT_FALSE(AddEmailApprovalOperation(MailAnswer(a.ApprovalId, "ann")).ok());
  auto op = GetEmailApprovalOperationById(*ann);
  ASSERT_EQ(op->Token.size(), 64u);
  EXPECT_EQ(GetEmailApprovalOperationByToken(op->Token)->Id, *ann);
  EXPECT_EQ(EmailApprovalLinkData(op->Token, false), op->Token + ".false");
  ASSERT_TRUE(UpdateEmailApprovalOperationById(*ann, 1, "").ok());
  // The second answer is refused and the first one stands, so the status read next is still 1.
  EXPECT_EQ(UpdateEmailApprovalOperationById(*ann, -1, "").message(), "repeat operation");
  EXPECT_EQ(GetEmailApprovalOperationById(*ann)->Status, 1);
  auto stored = GetEmailApproval(a.ApprovalId);
  stored->Status = 99;
  ASSERT_TRUE(UpdateEmailApproval(*stored).ok());
  // ben's own answer is still open; it is the status now stored on the approval that blocks it,
  // and his row stays at 0.
  EXPECT_EQ(UpdateEmailApprovalOperationById(*ben, 1, "").message(), "approval is finished");
  EXPECT_EQ(GetEmailApprovalOperationById(*ben)->Status, 0);
}

// TEST_P bodies run only through an instantiation, so this line is what runs each test on both
// backends.
INSTANTIATE_TEST_SUITE_P(Backends, ApprovalStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
