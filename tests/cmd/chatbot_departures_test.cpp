// Chatbots through the real executable, in a zone east of UTC, with WeChat Work and Telegram
// answered by fakes on loopback: the customer-service reply without anyone to answer, an
// account another workflow of the owner holds, a command polled right after its workflow
// was enabled, and the times of chatbot rows (written and converted once).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/api_calls.h"
#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "fakes/fake_telegram.h"
#include "fakes/fake_weixin_work.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "utils/crypto.h"
#include "utils/timefmt.h"

namespace vireon::cmd {
namespace {

using json::Json;

constexpr const char* kToken = "900:desk-token";

// Each test gets its own server process, fakes and SQLite file, so rows and accounts from one test
// never reach another. The server is driven over its API as user "ann", while db_ is a second
// connection to the same database file, for looking at rows and planting them.
class ChatbotDepartures : public ::testing::Test {
 protected:
  void SetUp() override {
    // kf-standard and kf-fast match the engine names that the first test appends to "kf-"; kf-1 is
    // the account two workflows compete for.
    kefu_.SetAccounts({{"kf-standard", "Desk S", ""}, {"kf-fast", "Desk F", ""}, {"kf-1", "Desk 1", ""}});
    telegram_.AddBot(kToken, 900, "deskbot");
    // The fakes must already have their addresses here, since they are written into the
    // configuration. The child gets the same zone that zone_ sets in this process, so both format
    // times with one offset.
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .conf = "ConsumerStartDelayMs = 0\nWeiXinWorkApiEndpoint = " + kefu_.Base() +
                "\nTelegramApiEndpoint = " + telegram_.Url() + "\n",
        .env = {std::string("TZ=") + kZone}});
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use api_ and
    // db_ without null checks.
    ASSERT_TRUE(server_->started()) << server_->Output();
    api_ = std::make_unique<ApiCalls>(*server_, "ann");
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
  }
  // Runs after a failed assertion too. Without it, a poll still held would block its handler until
  // the 20 second limit.
  void TearDown() override { ReleasePoll(); }

  int64_t WorkCredential() {
    return api_->Credential("weixin-work", {{"corp_id", "corp-ann"},
                                            {"corp_secret", "corp-secret"},
                                            {"agent_id", "1000002"},
                                            {"token", "tk"},
                                            {"encoding_aes_key", std::string(43, 'k')}});
  }
  // The message travels as JSON text inside the parameters' JSON, hence the two dumps. The reply
  // node names no recipient, so who is answered depends on the trigger's message. The trigger's
  // own open_kfid parameter is set in every case and does not stand in for one missing from the
  // message.
  static std::string KeFuApps(int64_t cred, const std::string& open_kfid, const Json& message) {
    return Node("t", "weixin-kefu-trigger", "r",
                Json{{"cred", cred}, {"msg_type", Json::array({"text"})}, {"open_kfid", open_kfid},
                     {"debug_data", message.dump()}}
                    .dump()) +
           "," + Node("r", "send-weixin-kefu-message", "", R"({"msg_type":"text","text":"hello"})");
  }
  static std::string CommandApps(int64_t cred, const std::string& command) {
    return Node("t", "telegram-bot-trigger", "e",
                Json{{"cred", cred}, {"msg_type", "text"}, {"keyword_match", "exact"}, {"command", command},
                     {"targets", "[]"}}
                    .dump()) +
           "," + Node("e", "do-nothing");
  }
  int64_t TelegramCredential() {
    return api_->Credential("telegram", {{"access_token", kToken}, {"receive_message", "pull"}});
  }
  // First column of the row, or the error message in "<...>" when the query fails. A comparison
  // then prints the cause, and a caller that waits for a value can tell a failure by its first
  // character.
  std::string Text(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    return r.ok() ? (*r)[0].Text() : "<" + r.status().message() + ">";
  }

  // Holds the next getUpdates as a long poll does, until ReleasePoll hands it the update.
  void HoldPoll() {
    telegram_.Answer("getUpdates", [this](const testing::BotCall&) {
      std::unique_lock lock(poll_mu_);
      // Once the update has been handed out, later polls get an empty list at once, so it is
      // delivered a single time.
      if (delivered_) return testing::FakeTelegram::Reply{Json::array(), 0, ""};
      held_ = true;
      poll_cv_.notify_all();
      // Waiting gives up the mutex, which lets WaitHeld and ReleasePoll take it. The release has
      // to come within these 20 seconds: a timeout also sets delivered_, and polls arriving after
      // that get nothing.
      poll_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
      delivered_ = true;
      // pending_ is null when TearDown made the release or the wait ran out; the answer is then an
      // empty list, not a list holding null.
      return testing::FakeTelegram::Reply{pending_.is_null() ? Json::array() : Json::array({pending_}), 0, ""};
    });
  }
  // held_ is never reset and the predicate is checked before sleeping, so a poll that arrived
  // before this call counts as well.
  bool WaitHeld() {
    std::unique_lock lock(poll_mu_);
    return poll_cv_.wait_for(lock, std::chrono::seconds(15), [&] { return held_; });
  }
  // Only the first call has an effect, so the one in TearDown cannot replace an update already
  // set. The update is stored under the same lock as released_, so the woken handler sees both.
  void ReleasePoll(Json update = nullptr) {
    std::lock_guard lock(poll_mu_);
    if (released_) return;
    pending_ = std::move(update);
    released_ = true;
    poll_cv_.notify_all();
  }

  testing::ScopedTimeZone zone_{kZone};
  std::mutex poll_mu_;
  // Shared by both directions, the handler announcing held_ and the test announcing released_, so
  // each side notifies all and waits on its own flag.
  std::condition_variable poll_cv_;
  bool held_ = false, released_ = false, delivered_ = false;
  Json pending_;
  testing::FakeWeiXinWorkApi kefu_;
  testing::FakeTelegram telegram_;  // after the poll state its answer reads
  // Declared after the fakes and therefore destroyed before them, so the addresses in its
  // configuration stay served for as long as it lives. api_, built on it, goes earlier still.
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiCalls> api_;
  std::unique_ptr<storage::Database> db_;
};

TEST_F(ChatbotDepartures, AReplyWithNoOneToAnswerFails) {
  const int64_t cred = WorkCredential();
  ASSERT_GT(cred, 0);
  for (const std::string engine : {"standard", "fast"}) {
    // One account per engine: the standard workflow still exists during the fast pass, and an
    // account held by one workflow is refused to another.
    const std::string kf = "kf-" + engine;
    const int64_t wf = api_->Workflow(engine, KeFuApps(cred, kf, Json::object()));
    ASSERT_GT(wf, 0) << server_->Output();
    // A missing key and a null one are separate cases, since code that only checks for presence
    // would accept the null.
    struct Case {
      const char* name;
      Json message;
      bool sent;
    } cases[] = {
        {"no external_userid", {{"msgid", "m1"}, {"open_kfid", kf}}, false},
        {"null external_userid", {{"msgid", "m1"}, {"external_userid", nullptr}, {"open_kfid", kf}}, false},
        {"no open_kfid", {{"msgid", "m1"}, {"external_userid", "cust-1"}}, false},
        {"null open_kfid", {{"msgid", "m1"}, {"external_userid", "cust-1"}, {"open_kfid", nullptr}}, false},
        {"both", {{"msgid", "m1"}, {"external_userid", "cust-1"}, {"open_kfid", kf}}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(engine + ": " + c.name);
      // The fake keeps its replies across cases and engines. The standard pass leaves one, so in
      // the fast pass before is 1 and only "both" raises it to 2.
      const size_t before = kefu_.replies().size();
      const std::string uid = api_->TestRun(engine, KeFuApps(cred, kf, c.message), wf);
      ASSERT_FALSE(uid.empty());
      Json run = api_->Ended(uid, engine);
      ASSERT_TRUE(run.is_object()) << server_->Output();
      Json reply = ApiCalls::Runtime(run, "r");
      if (c.sent) {
        EXPECT_EQ(run.value("status", ""), "done") << reply.dump();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_EQ(kefu_.replies().size(), before + 1);
        EXPECT_EQ(kefu_.replies().back()["touser"], "cust-1");
        EXPECT_EQ(kefu_.replies().back()["open_kfid"], kf);
      } else {
        EXPECT_EQ(run.value("status", ""), "error") << run.dump();
        EXPECT_EQ(reply.value("status", ""), "error") << reply.dump();
        EXPECT_NE(reply.dump().find("open kfid or external userid required"), std::string::npos) << reply.dump();
        EXPECT_EQ(kefu_.replies().size(), before);
      }
    }
  }
}

TEST_F(ChatbotDepartures, AnAccountHeldByAnotherWorkflowIsNamed) {
  const int64_t cred = WorkCredential();
  ASSERT_GT(cred, 0);
  const int64_t holder = api_->Workflow("standard", KeFuApps(cred, "kf-1", Json::object()), "desk flow");
  ASSERT_GT(holder, 0) << server_->Output();
  // The whole text is compared, so the holder's name and id must both be right.
  const std::string named = "OpenKfId kf-1 is already bound to the workflow \"desk flow\" (id " +
                            std::to_string(holder) + "), do not duplicated";
  // A new workflow, and one modified to the held account: the holder is disabled, so the
  // in-use check of enabled chatbots passes, and the owner's row keeps the account.
  Json created = api_->Create("standard", KeFuApps(cred, "kf-1", Json::object()), "second");
  // A missing key reads as null here, so an answer without an error fails the comparison.
  EXPECT_EQ(created["response"]["error"]["message"], named) << created.dump();
  const int64_t other = api_->Workflow("standard", KeFuApps(cred, "kf-standard", Json::object()), "other");
  ASSERT_GT(other, 0);
  Json modified = api_->Post("/v1/workflow/modify",
                             ApiCalls::Body("standard", KeFuApps(cred, "kf-1", Json::object()), other, "other"));
  EXPECT_EQ(modified["response"]["error"]["message"], named) << modified.dump();
  EXPECT_EQ(Text("SELECT count(*) FROM chatbot WHERE bot_id='kf-1'"), "1");
  // The refused change must leave the other workflow's row on its earlier account.
  EXPECT_EQ(Text("SELECT bot_id FROM chatbot WHERE workflow_id=?", {other}), "kf-standard");
  // The holder itself is saved again unchanged.
  EXPECT_TRUE(api_->Post("/v1/workflow/modify",
                         ApiCalls::Body("standard", KeFuApps(cred, "kf-1", Json::object()), holder, "desk flow"))
                  ["response"]
                      .value("error", Json())
                      .is_null());
}

TEST_F(ChatbotDepartures, ACommandPolledRightAfterItsWorkflowIsEnabledStartsIt) {
  const int64_t cred = TelegramCredential();
  ASSERT_GT(cred, 0);
  // Both workflows use one credential, so the single held poll serves the commands of both.
  const int64_t first = api_->Workflow("standard", CommandApps(cred, "/first"));
  const int64_t later = api_->Workflow("standard", CommandApps(cred, "/later"));
  ASSERT_GT(first, 0);
  ASSERT_GT(later, 0);
  // Set before anything is enabled, so that the first poll made for "/first" is already held.
  HoldPoll();
  api_->Enable(first);
  // A pass has read the enabled commands and waits in its long poll; then "/later" is enabled
  // and sent.
  ASSERT_TRUE(WaitHeld()) << server_->Output();
  // Must fall between WaitHeld and ReleasePoll: the update then arrives in a poll that began
  // before "/later" was enabled.
  api_->Enable(later);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ReleasePoll({{"update_id", 501},
               {"message",
                {{"message_id", 1},
                 {"from", {{"id", 77}, {"is_bot", false}, {"username", "ann"}}},
                 {"chat", {{"id", 77}, {"type", "private"}}},
                 {"date", now},
                 {"text", "/later"}}}});
  std::string uid;
  EXPECT_TRUE(vireon::testing::Eventually(
      [&] {
        // Rows carry the MD5 of the token as bot_id, not the number 900. An empty uid or Text's
        // "<" means the run is not there yet, and the wait goes on.
        uid = Text("SELECT execution_uid FROM telegram_msg WHERE update_id=501 AND bot_id=?", {utils::MD5(kToken)});
        return !uid.empty() && uid[0] != '<';
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << uid << server_->Output();
  // The run of "/later"'s workflow, with the update as its trigger data.
  Json run = api_->Ended(uid, "standard");
  ASSERT_TRUE(run.contains("apps")) << run.dump();
  // Tells the two workflows apart: a run of the other would show "/first".
  EXPECT_EQ(run["apps"][0]["parameters"].value("command", ""), "/later") << run.dump();
  EXPECT_NE(run.value("triggerData", "").find("\"update_id\":501"), std::string::npos) << run.dump();
}

TEST_F(ChatbotDepartures, ChatbotTimesAreStoredAsTheStoreStoresThem) {
  const auto start = std::chrono::system_clock::now();
  const int64_t cred = TelegramCredential();
  ASSERT_GT(cred, 0);
  const int64_t wf = api_->Workflow("standard", CommandApps(cred, "/now"));
  ASSERT_GT(wf, 0);
  // New rows: UTC texts, as SQLite's own times; answered in the server's zone.
  const std::string stored = Text("SELECT create_at FROM chatbot WHERE workflow_id=?", {wf});
  auto at = utils::ParseUtcTime(stored);
  ASSERT_TRUE(at.ok()) << stored;
  // The zone is eight hours from UTC, so a local time stored by mistake would miss by hours, far
  // beyond the two minutes allowed for a slow run.
  EXPECT_LE(std::chrono::abs(*at - start), std::chrono::minutes(2)) << stored;
  Json list = api_->Value("/v1/chatbot/telegram", "{}");
  ASSERT_EQ(list["list"].size(), 1u) << list.dump();
  EXPECT_EQ(list["list"][0]["createAt"], utils::FormatRfc3339(*at));

  // Rows an older store wrote as local texts (10:00 in the server's zone) are converted once.
  ASSERT_TRUE(db_->Exec("DELETE FROM chatbot", {}).ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (user, workflow_id, bot, name, msg_type, keyword_match, keyword, "
                        "enabled, create_at, update_at) VALUES ('ann',?,'telegram','old','text','exact','/old',0,"
                        "'2026-03-01 10:00:00','2026-03-02 11:30:00')",
                        {wf})
                  .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot_parameter (bot_id, workflow_id, keyword, short, type, create_at, "
                        "update_at) VALUES (1,?,'/old','n','String','2026-03-01 10:00:00','2026-03-01 10:00:00')",
                        {wf})
                  .ok());
  ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS schema_version", {}).ok());  // as an older store had none
  // The first start converts, the second must leave the rows alone. 10:00 less eight hours is
  // 02:00; converted again it would become 18:00 of the day before.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(server_->Restart()) << server_->Output();
    EXPECT_EQ(Text("SELECT create_at || ' ' || update_at FROM chatbot"), "2026-03-01 02:00:00 2026-03-02 03:30:00");
    EXPECT_EQ(Text("SELECT create_at || ' ' || update_at FROM chatbot_parameter"),
              "2026-03-01 02:00:00 2026-03-01 02:00:00");
    Json old = api_->Value("/v1/chatbot/telegram", "{}");
    ASSERT_EQ(old["list"].size(), 1u) << old.dump();
    // The stored 02:00 UTC comes back as the 10:00 local time the row originally held.
    EXPECT_EQ(old["list"][0]["createAt"], "2026-03-01T10:00:00+08:00");
    // This key is spelled with a capital U, unlike createAt, and the lookup is case-sensitive.
    EXPECT_EQ(old["list"][0]["UpdateAt"], "2026-03-02T11:30:00+08:00");
  }
}

}  // namespace
}  // namespace vireon::cmd
