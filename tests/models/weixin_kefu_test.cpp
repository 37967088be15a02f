/*
 * Covers three tables joined by the KeFu account id: received messages, the mirror rows of the
 * accounts, and the chatbots that bind an account to a workflow. KeFu and Msg build records and
 * the fixture's AddMsg stores a message, optionally at a chosen time. Chatbots, workflows and past
 * timestamps are written with plain SQL, and the model functions are then checked against those
 * rows on SQLite and MySQL.
 */
#include "models/weixin_kefu.h"

#include <gtest/gtest.h>

#include <chrono>

#include "models/store_fixture.h"
#include "models/weixin_work_msg.h"
#include "storage/database.h"
#include "testing/temp_dir.h"

namespace vireon::models {
namespace {

using testing::Backend;

WeiXinKeFu KeFu(const std::string& user, const std::string& kfid, const std::string& name = "",
                const std::string& avatar = "", const std::string& link = "") {
  WeiXinKeFu k;
  k.User = user;
  k.OpenKfId = kfid;
  k.Name = name;
  k.Avatar = avatar;
  k.Link = link;
  return k;
}

WeiXinWorkMsg Msg(const std::string& kf, const std::string& msgid, const std::string& customer,
                  const std::string& cursor = "") {
  WeiXinWorkMsg m;
  m.MsgId = msgid;
  m.ExternalUserId = customer;
  m.OpenKfId = kf;
  m.NextCursor = cursor;
  m.MsgType = "text";
  m.Msg = "{}";
  return m;
}

class WeiXinKeFuStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_)); }
  void TearDown() override { storage::ResetDatabases(); }
  storage::Database& db() { return *storage::DefaultDatabase(); }
  // Stores a message and returns its id, or 0 after recording a failure. It uses EXPECT because
  // the ASSERT macros return without a value and so do not compile in a function that returns one.
  // The time is set by a second statement, since the record built by Msg carries none; an empty
  // created leaves the time of the insert.
  int64_t AddMsg(const std::string& kf, const std::string& msgid, const std::string& customer,
                 const std::string& created = "", const std::string& cursor = "") {
    auto id = AddWeiXinWorkMsg(Msg(kf, msgid, customer, cursor));
    EXPECT_TRUE(id.ok()) << id.status().message();
    if (id.ok() && !created.empty())
      EXPECT_TRUE(db().Exec("UPDATE weixin_work_msg SET create_at=? WHERE id=?", {created, *id}).ok());
    return id.ok() ? *id : 0;
  }
  vireon::testing::TempDir dir_;
};

TEST_P(WeiXinKeFuStoreTest, AMessageIsStoredOncePerAccount) {
  int64_t first = AddMsg("kf1", "m1", "c1");
  // Called directly because AddMsg would report the expected refusal as a test failure.
  auto again = AddWeiXinWorkMsg(Msg("kf1", "m1", "c1"));
  ASSERT_FALSE(again.ok());
  // Callers can tell a message delivered twice from a real storage error by this status.
  EXPECT_TRUE(IsDuplicateWeiXinWorkMsg(again.status())) << again.status().message();
  EXPECT_GT(AddMsg("kf2", "m1", "c1"), first) << "the same msgid of another account is another message";
  ASSERT_TRUE(SetWeiXinWorkMsgExecution(first, "uid-1").ok());
  EXPECT_EQ(db().QueryRow("SELECT execution_uid FROM weixin_work_msg WHERE id=?", {first})->Text("execution_uid"),
            "uid-1");
  EXPECT_EQ(db().QueryRow("SELECT count(*) AS cnt FROM weixin_work_msg")->Int("cnt"), 2);
}

TEST_P(WeiXinKeFuStoreTest, NextCursorIsTheNewestRowsOfTheAccount) {
  EXPECT_TRUE(GetNextCursor("kf1").status().IsNotFound());
  AddMsg("kf1", "m1", "c1", "", "cur-1");
  AddMsg("kf1", "m2", "c1", "", "cur-2");
  AddMsg("kf2", "m3", "c1", "", "other");
  // The account's latest row decides, m2 over m1; the still newer m3 belongs to kf2 and must not
  // leak in.
  EXPECT_EQ(*GetNextCursor("kf1"), "cur-2");
  EXPECT_EQ(*GetNextCursor("kf2"), "other");
}

TEST_P(WeiXinKeFuStoreTest, CustomerCounts) {
  // c1 wrote to kf2 before the range: active on kf1, not new. c2 is new; c3 wrote after it.
  AddMsg("kf2", "m0", "c1", "2026-03-01 10:00:00");
  AddMsg("kf1", "m1", "c1", "2026-03-05 10:00:00");
  AddMsg("kf1", "m2", "c2", "2026-03-05 11:00:00");
  AddMsg("kf1", "m3", "c2", "2026-03-05 12:00:00");
  AddMsg("kf1", "m4", "c3", "2026-03-09 12:00:00");
  const std::string start = "2026-03-05 00:00:00", end = "2026-03-05 23:59:59";
  // Counts customers, not messages: c1, c2 and c3, with no limit in time.
  EXPECT_EQ(GetWxKeFuTotalUserCount("kf1"), 3);
  // c1 and c2 wrote within the day; c3 came four days later.
  EXPECT_EQ(GetWxKeFuActiveUserCount("kf1", start, end), 2);
  // Only c2 is new: the message c1 sent on 1 March rules it out, although that went to kf2.
  EXPECT_EQ(GetWxKeFuNewUserCount("kf1", start, end), 1);
  // Here messages count, so m1, m2 and m3 give 3 although c2 sent two of them.
  EXPECT_EQ(GetWxKeFuReceivedMsgCount("kf1", start, end), 3);
  EXPECT_EQ(GetWxKeFuTotalUserCount("nobody"), 0);
}

TEST_P(WeiXinKeFuStoreTest, WorkflowByBotIdTakesTheEnabledChatbot) {
  EXPECT_TRUE(GetWorkflowByBotId("kf1").status().IsNotFound());
  auto wf = db().Exec("INSERT INTO workflow (name, user, enabled, apps) VALUES ('w','ann',1,'{}')");
  ASSERT_TRUE(wf.ok());
  // The chatbot starts disabled, so the first lookup fails although account and workflow are
  // already linked.
  ASSERT_TRUE(db().Exec("INSERT INTO chatbot (user, workflow_id, bot, bot_id, enabled) VALUES ('ann',?,?,?,0)",
                        {wf->last_insert_id, "weixin-kefu", "kf1"})
                  .ok());
  EXPECT_TRUE(GetWorkflowByBotId("kf1").status().IsNotFound()) << "a disabled chatbot binds nothing";
  ASSERT_TRUE(db().Exec("UPDATE chatbot SET enabled=1").ok());
  auto found = GetWorkflowByBotId("kf1");
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->Id, wf->last_insert_id);
  EXPECT_EQ(found->User, "ann");
}

TEST_P(WeiXinKeFuStoreTest, OneMirrorRowPerAccount) {
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("ann", "kf1", "A")).ok());
  // The account id alone is unique, so a second user cannot mirror an account that someone else
  // holds.
  EXPECT_FALSE(AddWeiXinKeFuRow(KeFu("bob", "kf1", "B")).ok());
  auto row = GetWeiXinKeFuByOpenKfId("kf1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->User, "ann");
  // This lookup also requires the owner, whereas GetWeiXinKeFuByOpenKfId finds the row for anyone.
  EXPECT_TRUE(GetUserWeiXinKeFu("bob", "kf1").status().IsNotFound());
  row->Name = "renamed";
  row->Link = "https://work.weixin.qq.com/kfid/x";
  ASSERT_TRUE(UpdateWeiXinKeFuRow(*row).ok());
  auto again = GetUserWeiXinKeFu("ann", "kf1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Name, "renamed");
  EXPECT_EQ(again->Link, "https://work.weixin.qq.com/kfid/x");
}

TEST_P(WeiXinKeFuStoreTest, ListAsChatbotRecords) {
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("ann", "kf1", "one", "a1", "l1")).ok());
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("ann", "kf2", "two", "a2", "l2")).ok());
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("bob", "kf3", "three")).ok());
  // Only kf1 gets a chatbot, so the list has to handle one bound account and one unbound account.
  ASSERT_TRUE(db().Exec("INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, enabled) VALUES "
                        "('ann', 7, 'weixin-kefu', 'kf1', 'bound', 1)")
                  .ok());
  auto page = GetWeiXinKeFuList("ann", 10, 0);
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->rows.size(), 2u);
  // A mirror row without a chatbot still becomes a ChatBot record, filled from the mirror. Its Id
  // of 0 shows that no chatbot row stands behind it.
  const ChatBot& blank = page->rows[0];  // newest first
  EXPECT_EQ(blank.Bot, "weixin-kefu");
  EXPECT_EQ(blank.BotId, "kf2");
  EXPECT_EQ(blank.User, "ann");
  EXPECT_EQ(blank.Id, 0);
  EXPECT_EQ(blank.WorkflowId, 0);
  EXPECT_FALSE(blank.Enabled);
  EXPECT_EQ(blank.Name, "two");
  const ChatBot& bound = page->rows[1];
  EXPECT_GT(bound.Id, 0);
  EXPECT_EQ(bound.WorkflowId, 7);
  EXPECT_TRUE(bound.Enabled);
  EXPECT_EQ(bound.Name, "one") << "the mirror's name, avatar and link win";
  EXPECT_EQ(bound.Avatar, "a1");
  EXPECT_EQ(bound.Link, "l1");
  // Limit 1 and offset 1 skip the newer kf2 and leave kf1; the total remains 2.
  auto second = GetWeiXinKeFuList("ann", 1, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->total, 2);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0].BotId, "kf1");
}

TEST_P(WeiXinKeFuStoreTest, StaleAndSingleDeletes) {
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("ann", "old")).ok());
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("ann", "fresh")).ok());
  ASSERT_TRUE(AddWeiXinKeFuRow(KeFu("bob", "bobs")).ok());
  // Rows of both users are aged, so that only the user condition can save bob's.
  ASSERT_TRUE(db().Exec("UPDATE weixin_kefu SET update_at='2020-01-01 00:00:00' WHERE open_kfid IN ('old','bobs')").ok());
  // The cutoff lies 24 hours back: "old" was last written in 2020 and goes, "fresh" was written
  // moments ago and stays.
  ASSERT_TRUE(DeleteWeiXinKeFuNotWrittenSince("ann", utils::Now() - std::chrono::hours(24)).ok());
  EXPECT_TRUE(GetWeiXinKeFuByOpenKfId("old").status().IsNotFound());
  EXPECT_TRUE(GetWeiXinKeFuByOpenKfId("fresh").ok());
  EXPECT_TRUE(GetWeiXinKeFuByOpenKfId("bobs").ok()) << "another user's rows stay";
  // User and account must both match. A mismatch deletes nothing and still returns ok.
  ASSERT_TRUE(DeleteWeiXinKeFuRow("bob", "fresh").ok());
  EXPECT_TRUE(GetWeiXinKeFuByOpenKfId("fresh").ok()) << "only the owner's row goes";
  ASSERT_TRUE(DeleteWeiXinKeFuRow("ann", "fresh").ok());
  EXPECT_TRUE(GetWeiXinKeFuByOpenKfId("fresh").status().IsNotFound());
}

INSTANTIATE_TEST_SUITE_P(Backends, WeiXinKeFuStoreTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
