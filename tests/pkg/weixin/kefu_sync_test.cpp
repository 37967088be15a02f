// The customer-service message sync against the fake WeChat Work API, on SQLite with and
// without Redis.

#include "pkg/weixin/kefu_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "env/settings.h"
#include "fakes/fake_weixin_work.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/upload_file.h"
#include "testing/store_fixture.h"

namespace vireon::weixin {
namespace {

using nlohmann::json;
using vireon::testing::FakeWeiXinWorkApi;

// The corp, agent and user here match the defaults of Bind, so a plain Bind gives a workflow this
// corp may use.
const KeFuCorp kCorp{"corp-ann", "corp-secret", "1000002", "ann"};

// A text message as the API sends it, with one key the sync does not know. The stored row text
// compared below must come without "unlisted" and with the known but absent fields filled in.
json Text(const std::string& msgid, const std::string& customer, const std::string& content, int origin = 3) {
  return {{"msgid", msgid},  {"open_kfid", "kf1"},     {"external_userid", customer}, {"send_time", 1700000000},
          {"origin", origin}, {"msgtype", "text"},     {"text", {{"content", content}, {"menu_id", ""}}},
          {"unlisted", "dropped"}};
}
// Events carry the customer and the account inside the "event" object, not at the top level, so
// the sync has to take them from there.
json Event(const std::string& msgid, const std::string& type) {
  return {{"msgid", msgid},
          {"send_time", 1700000001},
          {"origin", 4},
          {"msgtype", "event"},
          {"event", {{"event_type", type}, {"scene", "s"}, {"open_kfid", "kf1"}, {"external_userid", "cust-e"}}}};
}

// The parameter chooses the backend: true runs a test with Redis and Redis locks, false without
// them.
class KeFuSyncTest : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam()},
              {.register_models = models::RegisterModels, .db_prefix = "kefusync", .redis_locks = GetParam()});
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    // The closing slash is deliberate: download links must still come out with a single slash
    // before "v1".
    env::RunTimeCmdFlag.PublicHost = "https://flows.example.com/";
    cwd_ = std::filesystem::current_path();
    // Media files are written to a relative "media/<user>" folder, so the test works inside its
    // temporary directory and leaves no files in the source tree.
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is put back before the store is
    // closed and the next test starts.
    std::filesystem::current_path(cwd_);
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    env::RunTimeCmdFlag.PublicHost = "http://localhost";
    CloseStore();
  }
  // An enabled (or disabled) workflow bound to kf1 through an enabled chatbot of ann's.
  int64_t Bind(bool workflow_enabled, const std::string& msg_type, const std::string& user = "ann",
               const std::string& callback = "/v1/weixin_work/callback/corp-ann/1000002") {
    auto wf = db_->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES (?,?,?,?,?,?)",
                        {"kefu", user, workflow_enabled, "weixin-kefu-trigger", "standard", "{}"});
    EXPECT_TRUE(wf.ok()) << wf.status().message();
    // The workflow id is part of the keyword, so several workflows can be bound to kf1 without
    // clashing. The chatbot itself is always enabled here; only the workflow's own switch varies.
    EXPECT_TRUE(db_->Exec("INSERT INTO chatbot (user, workflow_id, bot, bot_id, keyword, msg_type, callback, "
                          "enabled) VALUES (?,?,?,?,?,?,?,1)",
                          {user, wf->last_insert_id, "weixin-kefu", "kf1", "*" + std::to_string(wf->last_insert_id),
                           msg_type, callback})
                    .ok());
    return wf->last_insert_id;
  }
  std::vector<storage::Row> Rows() { return *db_->Query("SELECT * FROM weixin_work_msg ORDER BY id"); }
  // Lists the cursor of each sync request in order, across all syncs of the test, so later syncs
  // are found at higher indexes.
  std::vector<std::string> Cursors() {
    std::vector<std::string> out;
    for (auto& r : api_.RequestsTo("cgi-bin/kf/sync_msg")) out.push_back(json::parse(r.body)["cursor"]);
    return out;
  }

  FakeWeiXinWorkApi api_;
  std::filesystem::path cwd_;
};

TEST_P(KeFuSyncTest, PagesByCursorAndStartsARunPerMessage) {
  Bind(true, R"(["text"])");
  // With two messages a page, m1 and m2 come first under an empty cursor and m3 follows under
  // "cur-2".
  api_.SetPageSize(2);
  api_.SetMessages("kf1", {Text("m1", "c1", "hi"), Text("m2", "c2", "yo", 5), Text("m3", "c1", "again")});
  ASSERT_TRUE(SyncWeiXinWorkMsg("sync-tok", "kf1", kCorp).ok());
  EXPECT_EQ(Cursors(), (std::vector<std::string>{"", "cur-2"})) << "a first sync sends an empty cursor";
  // The body is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(api_.RequestsTo("cgi-bin/kf/sync_msg")[0].body, R"({"cursor":"","token":"sync-tok","limit":0,"voice_format":0,"open_kfid":"kf1"})");
  EXPECT_EQ(api_.token_calls(), 1);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // A row stores the cursor that follows its own page: m1 gets "cur-2", and m3 from the second
  // page gets "cur-3".
  EXPECT_EQ(rows[0].Text("next_cursor"), "cur-2");
  EXPECT_EQ(rows[2].Text("next_cursor"), "cur-3");
  EXPECT_EQ(rows[1].Int("origin"), 5);
  EXPECT_EQ(rows[0].Text("msg"),
            R"({"msgid":"m1","open_kfid":"kf1","external_userid":"c1","send_time":1700000000,"origin":3,)"
            R"("servicer_userid":"","msgtype":"text","text":{"content":"hi","menu_id":""},"event":null,"image":null})");
  // Each stored message has its own run, m2 with origin 5 included. The run gets the same JSON as
  // the row, and the customer is its executor.
  for (auto& r : rows) {
    ASSERT_FALSE(r.Text("execution_uid").empty());
    auto e = models::GetExecutionById("ann", r.Text("execution_uid"), "standard");
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->TriggerData, r.Text("msg"));
    EXPECT_EQ(e->Executor, r.Text("external_userid"));
  }
  EXPECT_TRUE(api_.replies().empty());

  // The next announcement starts from the newest row's cursor; a message fetched again is not
  // stored or run twice.
  api_.SetMessages("kf1", {Text("m1", "c1", "hi"), Text("m2", "c2", "yo"), Text("m3", "c1", "again"),
                           Text("m4", "c3", "new")});
  ASSERT_TRUE(SyncWeiXinWorkMsg("sync-tok2", "kf1", kCorp).ok());
  // Index 2 is the first request of the second sync, after the two pages of the first.
  EXPECT_EQ(Cursors().at(2), "cur-3");
  EXPECT_EQ(Rows().size(), 4u);
  api_.SetMessages("kf1", {Text("m1", "c1", "hi"), Text("m2", "c2", "yo"), Text("m3", "c1", "again")});
  // Clearing the cursors makes the next sync start from the beginning, so m1 to m3 are fetched
  // again. They are known by their msgid, and the count stays at 4.
  db_->Exec("UPDATE weixin_work_msg SET next_cursor=''");
  ASSERT_TRUE(SyncWeiXinWorkMsg("sync-tok3", "kf1", kCorp).ok());
  EXPECT_EQ(Rows().size(), 4u) << "refetched messages start nothing";
}

TEST_P(KeFuSyncTest, TypeFilter) {
  Bind(true, R"(["text","event/enter_session"])");
  // Events are matched as "event/" plus their type: e1 is on the list, e2 is not and leaves no
  // row. The voice message passes although the list does not name it.
  api_.SetMessages("kf1", {Event("e1", "enter_session"), Event("e2", "msg_send_fail"),
                           json{{"msgid", "i1"}, {"msgtype", "voice"}, {"external_userid", "c1"}}});
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text("msgid"), "e1");
  EXPECT_EQ(rows[0].Text("external_userid"), "cust-e") << "an event's customer and account are the event's";
  EXPECT_EQ(rows[1].Text("msgtype"), "voice") << "other types pass whatever the list holds";

  db_->Exec("UPDATE chatbot SET msg_type='[\"event/enter_session\"]'");
  api_.SetMessages("kf1", {Text("t1", "c1", "hi")});
  // The earlier rows must go, or the check for an empty table below could not hold.
  db_->Exec("DELETE FROM weixin_work_msg");
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  EXPECT_TRUE(Rows().empty()) << "text is not among the allowed types";
}

TEST_P(KeFuSyncTest, DisabledWorkflowIsAnsweredServiceNotEnabled) {
  // The chatbot is enabled and only the workflow is off. The message is then stored without a run,
  // and the customer gets one fixed answer.
  Bind(false, R"(["text"])");
  api_.SetMessages("kf1", {Text("m1", "c1", "hi")});
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("execution_uid"), "");
  auto replies = api_.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].dump(),
            R"({"msgid":"m1","msgtype":"text","open_kfid":"kf1","text":{"content":"service not enabled"},"touser":"c1"})");
}

TEST_P(KeFuSyncTest, OnlyTheAnnouncingCorpsOwnerTakesTheAccount) {
  // Each binding fails on one point: the first has the right callback but another user, the second
  // the right user but another corp's callback. A match needs both, and without one the message is
  // neither stored nor answered.
  Bind(true, R"(["text"])", "mallory");
  Bind(true, R"(["text"])", "ann", "/v1/weixin_work/callback/other-corp/1");
  api_.SetMessages("kf1", {Text("m1", "c1", "hi")});
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(api_.replies().empty());
}

TEST_P(KeFuSyncTest, ImageIsDownloadedIntoTheOwnersMediaFolder) {
  // The list names only text, yet both images are taken, since the type list limits texts and
  // events alone.
  Bind(true, R"(["text"])");
  api_.SetMedia("media-9", "JPEGDATA", "cat.jpg");
  api_.SetMessages("kf1", {json{{"msgid", "i1"},
                                {"external_userid", "c1"},
                                {"msgtype", "image"},
                                {"image", {{"media_id", "media-9"}}}},
                           json{{"msgid", "i2"},
                                {"external_userid", "c1"},
                                {"msgtype", "image"},
                                {"image", {{"media_id", "unknown"}}}}});
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The download link goes into the run's trigger data only, so here, unlike for text, row and
  // trigger data differ.
  EXPECT_EQ(json::parse(rows[0].Text("msg"))["image"]["media_url"], "") << "the row keeps the message as received";
  auto e = models::GetExecutionById("ann", rows[0].Text("execution_uid"), "standard");
  ASSERT_TRUE(e.ok());
  std::string url = json::parse(e->TriggerData)["image"]["media_url"];
  const std::string prefix = "https://flows.example.com/v1/user/download/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // What follows the prefix is the upload's file id, and the file is looked up as ann's.
  auto file = models::GetUploadFile(url.substr(prefix.size()), "ann");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Name, "cat.jpg");
  // The stored path uses the file id rather than "cat.jpg", so two images of the same name do not
  // overwrite each other.
  EXPECT_EQ(file->Content, "media/ann/" + file->FileId);
  std::ifstream in(file->Content);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JPEGDATA");
  // A media download answered with an errcode leaves no file and still starts the run.
  auto failed = models::GetExecutionById("ann", rows[1].Text("execution_uid"), "standard");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(json::parse(failed->TriggerData)["image"]["media_url"], "");
  size_t files = 0;
  // One regular file for two images shows that the failed download left nothing behind, not even a
  // partial file.
  for (auto& f : std::filesystem::directory_iterator("media/ann")) files += f.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_P(KeFuSyncTest, ATokenFailureIsReported) {
  Bind(true, R"(["text"])");
  // A copy is changed, so the shared corp keeps its right secret for the second sync.
  KeFuCorp wrong = kCorp;
  wrong.corp_secret = "wrong";
  EXPECT_EQ(SyncWeiXinWorkMsg("t", "kf1", wrong).message(), "invalid secret");
  // The account's lock was let go: the next sync runs.
  api_.SetMessages("kf1", {Text("m1", "c1", "hi")});
  ASSERT_TRUE(SyncWeiXinWorkMsg("t", "kf1", kCorp).ok());
  EXPECT_EQ(Rows().size(), 1u);
}

// Every test above runs twice, and its name ends in "Memory" or "Redis", which tells the failing
// backend at once.
INSTANTIATE_TEST_SUITE_P(Sides, KeFuSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::weixin
