// "email-approval" against a fake SMTP server on loopback: the mails and their links, the rows,
// the waiter's looks (its pause injected: no test waits 5 s) with the decision rules, the
// time-out and a stop of the run, and the send's bound against a server that never answers.
#include "apps/email/email.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/logic/node_fixture.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/email_approval.h"
#include "models/user_space.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/fake_smtp.h"
#include "testing/temp_dir.h"
#include "utils/concurrent_maps.h"
#include "utils/timefmt.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeSmtpServer;
using Op = models::EmailApprovalOperation;

Constructor Row() { return RowOf(email::EmailApps(), "email-approval"); }

// The statuses are 1 for yes, -1 for no and 0 for no answer yet. With "and" one no decides even
// while others are open, and a yes needs everybody. With "or" one yes decides, and a no needs
// everybody. With "any" the first answer in list order that is not 0 counts, so {0, -1, 1} gives
// -1. The unknown type "all" stays at 0.
TEST(EmailDecisionTest, RulesOverTheAnswersInOrder) {
  auto ops = [](std::vector<int64_t> statuses) {
    std::vector<Op> list;
    for (int64_t s : statuses) {
      Op op;
      op.Status = s;
      list.push_back(op);
    }
    return list;
  };
  struct Case {
    std::string type;
    std::vector<int64_t> answers;
    int64_t status;
  } cases[] = {
      {"and", {1, -1, 1}, -1}, {"and", {1, 1, 0}, 0},   {"and", {1, 1, 1}, 1},  {"and", {0, -1}, -1},
      {"or", {0, 1}, 1},       {"or", {-1, -1}, -1},    {"or", {-1, 0}, 0},     {"any", {0, -1, 1}, -1},
      {"any", {1, -1}, 1},     {"any", {0, 0}, 0},      {"all", {1, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(email::Decide(c.type, ops(c.answers)), c.status) << c.type;
}

// Gives each test its own working folder, user space, SMTP server and control over the waiter's
// looks. Much of this is process-wide state, which TearDown has to put back.
class EmailApprovalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);  // "views/" of the working folder
    models::SetUserSpaceRoot(work_.File("space"));
    std::filesystem::create_directories(work_.File("space/alice/docs"));
    // The temporary stream is closed at the end of the statement, so the certificate is completely
    // on disk before its path is handed on.
    std::ofstream(work_.File("ca.pem")) << smtp_.ca_pem();
    env::RunTimeCmdFlag.TrustedCaFile = work_.File("ca.pem");
    // The trailing slash is deliberate input: the links expected below have a single slash after
    // the host.
    env::RunTimeCmdFlag.PublicHost = "https://flows.example/";
    // Each look waits for the test's permit.
    email::SetLookPause([this](std::stop_token stop) {
      // Returning true allows one look and returning false ends the waiter. Without a permit the
      // loop keeps polling, so a wait stays open until the test grants one or the waiter is
      // stopped.
      while (!stop.stop_requested()) {
        int n = permits_.load();
        // The exchange takes a permit only if the count is still n. If it changed meanwhile, or
        // the weak form fails without cause, the loop simply tries again a millisecond later.
        if (n > 0 && permits_.compare_exchange_weak(n, n - 1)) {
          ++looks_;
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
    email::SetSendTimeout(std::chrono::milliseconds(2000));
  }
  void TearDown() override {
    // Comes first: the pause function holds a pointer to this fixture and uses its counters, so
    // the waiter must have ended before the function is replaced and the members go away.
    email::StopApprovalWaiter();
    email::SetLookPause(nullptr);
    email::SetSendTimeout(std::chrono::milliseconds(0));
    models::SetUserSpaceRoot("");
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    // Leaves the temporary folder before the fixture's destructor removes it.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    StoreTest::TearDown();
  }
  int64_t Smtp(int port) {
    return AddCredential("alice", "smtp", Json{{"host", "127.0.0.1"}, {"port", port}, {"password", "smtp-secret"},
                                              {"from", "sender@example.com"}}.dump());
  }
  // Each call stores a new SMTP credential, even when extra brings its own "cred". Keys in extra
  // replace the defaults one by one.
  Json Params(Json extra = Json::object()) {
    Json p = {{"cred", Smtp(smtp_.port())},
              {"title", "Buy <b>laptop</b>"},
              {"text_content", "  for the new hire  "},
              {"type", "any"},
              {"members", {"ann@example.com", "ben@example.com"}},
              {"followers", {"fay@example.com"}},
              {"attachments", Json::array()},
              {"true_text", "Yes"},
              {"false_text", "No"},
              {"timeout", 60}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // The first run, then the run the waiter's queue element brings.
  base::RunResult First(const std::string& uid, const Json& params) {
    // Kept in a member because Again builds the second node from the same description.
    d_ = Describe("email-approval", params);
    auto node = Build(Row(), d_, uid);
    // A failed build gives a default RunResult and not the build's message; tests of those
    // messages use BuildError instead.
    return node ? node->Run() : base::RunResult{};
  }
  // Plays the queue's part: the node is marked as "doing" and gets the first run's output back,
  // through which it finds its approval. It needs a preceding call of First, whose description it
  // changes.
  base::RunResult Again(const std::string& uid, const base::RunResult& first) {
    d_.runtime->status = "doing";
    d_.runtime->output = List<Json>{first.output};
    auto node = Build(Row(), d_, uid);
    return node ? node->Run() : base::RunResult{};
  }
  // Looks happen on another thread, so the end of a wait is polled for and not assumed.
  bool WaitEnded() {
    return vireon::testing::Eventually([] { return email::WaitingApprovals() == 0; });
  }
  std::vector<Op> Answers(const std::string& approval_id) {
    auto ops = models::GetEmailApprovalOperationsByApprovalId(approval_id);
    return ops.ok() ? *ops : std::vector<Op>{};
  }

  // Read when the fixture is constructed, before SetUp changes the folder.
  std::string cwd_ = std::filesystem::current_path().string();
  vireon::testing::TempDir work_;
  FakeSmtpServer smtp_{{}};
  // Atomic because the waiter's thread changes both counters while the test reads or sets them.
  std::atomic<int> looks_{0};
  std::atomic<int> permits_{0};
  base::AppData d_;
};

TEST_F(EmailApprovalTest, ConstructorMessages) {
  // The missing description must be caught before anything is read from it.
  EXPECT_EQ(Row()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  const int64_t foreign = AddCredential("bob", "smtp", R"({"host":"h","port":25,"password":"p"})");
  const int64_t dropbox = AddCredential("alice", "dropbox-access-token", R"({"access_token":"t"})");
  const std::string required = "App Name:node one,Template: email-approval,error:title/members/type is required";
  struct Case {
    Json extra;
    std::string error;
  } cases[] = {
      {{{"cred", 999}}, "invalid credential id in + app[node one]"},
      {{{"cred", foreign}}, "invalid credential id in + app[node one]"},
      {{{"cred", dropbox}}, "smtp credential is required, not dropbox-access-token credential"},
      {{{"title", ""}}, required},
      {{{"members", "ann@example.com"}}, required},
      {{{"type", "all"}}, required},
  };
  // Bob's credential and an unknown id give the same message. An empty title, members given as a
  // string instead of a list, and the type "all" share one message as well.
  for (const Case& c : cases) EXPECT_EQ(BuildError(Row(), Describe("email-approval", Params(c.extra))), c.error) << c.extra;
}

TEST_F(EmailApprovalTest, MailsLinksToMembersOnlyAndWaitsOutsideTheSlots) {
  // A fixed clock makes StartAt exact and lets the deadline in the mail be compared as text, one
  // day later.
  vireon::testing::FakeTimeSource time{*utils::ParseLocalTime("2026-03-04 05:06:07")};
  vireon::testing::ScopedTimeSource scoped{time};
  std::ofstream(work_.File("space/alice/docs/quote.pdf")) << "PDF";
  std::ofstream(work_.File("outside.txt")) << "secret";
  const std::string uid = NewRun();
  // Of the three attachments one exists, one is missing and one climbs from space/alice to a file
  // that does exist outside the space. Only the first may be sent, and the other two do not fail
  // the run.
  auto first = First(uid, Params({{"attachments", {"docs/quote.pdf", "missing.txt", "../../outside.txt"}}, {"timeout", "abc"}}));
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  EXPECT_FALSE(first.finished);
  const std::string id = first.output.value("ApprovalId", "");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(first.output["StartAt"], "2026-03-04 05:06:07");

  auto mails = smtp_.messages();
  // Two members and one follower. The members' mails come first, which the index test in the loop
  // relies on.
  ASSERT_EQ(mails.size(), 3u);
  for (size_t i = 0; i < mails.size(); ++i) {
    auto parts = vireon::testing::ParseSmtpMessage(mails[i].data);
    EXPECT_EQ(parts.subject, "Buy <b>laptop</b>");
    EXPECT_NE(parts.html.find("Buy &lt;b&gt;laptop&lt;/b&gt;"), std::string::npos) << "values are escaped";
    EXPECT_NE(parts.html.find("2026-03-05 05:06:07"), std::string::npos) << "a time-out of \"abc\" is a day";
    EXPECT_NE(parts.html.find("https://flows.example/v1/webhook/email_approval_info/" + id), std::string::npos);
    ASSERT_EQ(parts.attachments.size(), 1u) << "only the file of the owner's space";
    EXPECT_EQ(parts.attachments[0].first, "quote.pdf");
    const bool member = i < 2;
    // The slash after "email_approval" matters: the info link, which followers get too, continues
    // with "_info" and does not match.
    EXPECT_EQ(parts.html.find("/v1/webhook/email_approval/") != std::string::npos, member) << mails[i].to[0];
    EXPECT_TRUE(mails[i].tls);
  }
  auto ops = Answers(id);
  // Only members have an answer row, in the order of the list, so ops[0] belongs to ann and ops[1]
  // to ben.
  ASSERT_EQ(ops.size(), 2u);
  auto ann = vireon::testing::ParseSmtpMessage(mails[0].data).html;
  EXPECT_NE(ann.find("https://flows.example/v1/webhook/email_approval/" + ops[0].Token + ".true"), std::string::npos);
  EXPECT_NE(ann.find("https://flows.example/v1/webhook/email_approval/" + ops[0].Token + ".false"), std::string::npos);
  auto row = models::GetEmailApproval(id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Members, "ann@example.com,ben@example.com");
  EXPECT_EQ(row->Content, "for the new hire");

  // The wait is the waiter's, counted apart; a rejection ends it at the next look.
  ASSERT_TRUE(models::UpdateEmailApprovalOperationById(ops[1].Id, -1, "").ok());
  // Granted only after the rejection is stored, so the single look is certain to see it. Ann has
  // not answered, and "any" skips her 0 and takes ben's -1.
  permits_ = 1;
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(looks_.load(), 1);
  auto again = Again(uid, first);
  ASSERT_TRUE(again.error.ok()) << again.error.message();
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.output["Status"], -1);
  EXPECT_EQ(again.output["Type"], "any");
  EXPECT_FALSE(again.output.contains("Waiting"));
  EXPECT_EQ(again.output["Operations"].size(), 2u);
  EXPECT_EQ(models::GetEmailApproval(id)->Status, -1);
}

TEST_F(EmailApprovalTest, TimeOutAfterItsLooks) {
  const std::string uid = NewRun();
  // More permits than needed, so it is the time-out and not a lack of permits that ends the looks.
  permits_ = 100;
  auto first = First(uid, Params({{"timeout", 12}}));
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(looks_.load(), 3) << "looks after 5, 10 and 15 seconds";
  auto again = Again(uid, first);
  // 99 marks an approval that ended without a decision.
  EXPECT_EQ(again.output["Status"], 99);
  EXPECT_FALSE(again.output["EndAt"].get<std::string>().empty());
}

TEST_F(EmailApprovalTest, AStoppedRunEndsTheWaitAndCancelsTheNode) {
  const std::string uid = NewRun();
  // The node's instance must be stored first, or there would be no record whose status could turn
  // to "cancel".
  ASSERT_TRUE(models::AddAppInst("standard", InstOf(uid, "n1")).ok());
  auto first = First(uid, Params({{"timeout", 3600}}));
  ASSERT_TRUE(first.error.ok());
  const std::string id = first.output.value("ApprovalId", "");
  ASSERT_TRUE(models::SetExecutionStatusCache(uid, "standard", "stop").ok());
  // One look is enough although the time-out is an hour: the stop status was written before the
  // permit was given.
  permits_ = 1;
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(models::GetEmailApproval(id)->Status, 99);
  auto inst = models::GetAppInst("alice", uid, "n1", 0, 0, "standard");
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->Status, "cancel");
}

TEST_F(EmailApprovalTest, AGivenApprovalIsWaitedOnWithoutMails) {
  const std::string uid = NewRun();
  auto first = First(uid, Params());
  const std::string id = first.output.value("ApprovalId", "");
  // Counted after the first run, so that any mail sent for the given approval would show as a
  // difference.
  const size_t sent = smtp_.messages().size();
  ASSERT_TRUE(models::UpdateEmailApprovalOperationById(Answers(id)[0].Id, 1, "").ok());
  permits_ = 1;
  ASSERT_TRUE(WaitEnded());
  auto given = First(uid, Params({{"approval_id", id}}));
  // The approval is already decided, yet the run does not finish at once; it is handed to the
  // waiter like a new one. No permit is left, so that wait lasts until TearDown stops it.
  EXPECT_FALSE(given.finished);
  EXPECT_EQ(smtp_.messages().size(), sent);
  EXPECT_EQ(First(uid, Params({{"approval_id", "nothing"}})).error.ok(), false);
  auto row = models::GetEmailApproval(id);
  // Changes only the stored workflow, so the id that was accepted a moment ago is now refused,
  // with the same credentials and user.
  row->WorkflowId = 8;
  ASSERT_TRUE(models::UpdateEmailApproval(*row).ok());
  EXPECT_EQ(First(uid, Params({{"approval_id", id}})).error.message(), "invalid approval id:" + id)
      << "another workflow's approval";
}

TEST_F(EmailApprovalTest, AMemberSendFailureLeavesNoApproval) {
  int port = 0;
  // The kernel completes the connection but no SMTP greeting ever arrives, so only the send's own
  // time limit can end the attempt.
  const int silent = vireon::testing::SilentLoopbackListener(&port);
  ASSERT_GE(silent, 0);
  // Shorter than the 2000 ms of SetUp, to keep the test quick.
  email::SetSendTimeout(std::chrono::milliseconds(300));
  const std::string uid = NewRun();
  auto r = First(uid, Params({{"cred", Smtp(port)}}));
  ::close(silent);
  EXPECT_EQ(r.error.message(), "timeout");
  // A failed send ends the node instead of leaving it waiting, and the output still names the
  // approval id although its row is gone.
  EXPECT_TRUE(r.finished);
  const std::string id = r.output.value("ApprovalId", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_FALSE(models::GetEmailApproval(id).ok());
  // One row and not two: sending stopped at the first member, before a row for the second was
  // made.
  EXPECT_EQ(Answers(id).size(), 1u) << "the first member's answer row stays";
  EXPECT_EQ(email::WaitingApprovals(), 0u);
}

}  // namespace
}  // namespace vireon::apps::testing
