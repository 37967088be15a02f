// The approval node on a real store against the fake Bot API.

#include <gtest/gtest.h>

#include "apps/approval/approval.h"
#include "apps/telegram/telegram_store_fixture.h"
#include "env/settings.h"
#include "testing/fake_clock.h"
#include "models/approval.h"
#include "models/store_common.h"
#include "models/user.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"

namespace vireon::apps::testing {
namespace {

// Before the colon stands the bot id, the same 654 that the fixture's constructor receives; keep
// the two alike.
constexpr const char* kToken = "654:SECRET-approval";

// Builds approval nodes over the Telegram store fixture. A test names only the parameters it cares
// about; Params supplies the rest, Describe and Build turn them into a node, and fake_ records
// what the node sends to the Bot API.
class ApprovalNodeTest : public TelegramStoreTest {
 protected:
  ApprovalNodeTest() : TelegramStoreTest(kToken, 654, "approval_bot") {}
  static Constructor Row() { return RowOf(approval::ApprovalApps(), "approval"); }
  // Each key of extra replaces the default value whole, with no merging: {"members", {"erin"}}
  // leaves bob out. The default title and content hold <, > and & so that escaping shows in a sent
  // message.
  Json Params(Json extra) {
    Json p = {{"title", "Pay <b>"}, {"content", "a & b"}, {"attr", "Any"},
              {"members", {"bob"}},  {"channel", {"Web"}}, {"timeout", 0},
              {"yes", "Yes"},        {"no", "No"}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // index tells several approvals of one test apart; it is the number GetApproval takes as its
  // third argument in the last test.
  std::unique_ptr<base::IApp> Node(Json extra, int64_t index = 0) {
    base::AppData d = Describe("approval", Params(std::move(extra)));
    d.index = index;
    return Build(Row(), d);
  }
  void AddUser(const std::string& name, bool enabled, const std::string& telegram_id) {
    models::User u;
    u.Name = name;
    u.Enabled = enabled;
    u.TelegramId = telegram_id;
    ASSERT_TRUE(models::AddOrUpdateUser(u).ok());
  }

};

TEST_F(ApprovalNodeTest, WebOnlyStoresAndWaitsThenFinishesWithTheAnswers) {
  auto node = Node({{"members", {"bob", "carol"}}});
  auto r = node->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.output["approval"]["credId"], 0);
  EXPECT_EQ(r.output["approval"]["users"], "bob,carol");
  EXPECT_EQ(r.output["operationList"], Json::array());
  EXPECT_TRUE(fake_.Calls("sendMessage").empty());
  // Running the same node again takes the place of a resume: it finishes and returns the
  // operations in member order, though nobody has answered and the status is still 0.
  auto again = node->Run();
  EXPECT_TRUE(again.finished);
  ASSERT_EQ(again.output["operationList"].size(), 2u);
  EXPECT_EQ(again.output["operationList"][1]["user"], "carol");
  EXPECT_EQ(again.output["approval"]["status"], 0);
}

// All three members get a stored operation, but one message goes out: nobody has no user record,
// dora is disabled, and erin is enabled with a Telegram id.
TEST_F(ApprovalNodeTest, TelegramGoesToEnabledLinkedApproversOnly) {
  AddUser("dora", false, "111");
  AddUser("erin", true, "222");
  auto r = Node({{"members", {"nobody", "dora", "erin"}},
                 {"channel", {"Web", "Telegram"}},
                 {"telegram_cred", cred_},
                 {"yes", "say \"yes\""},
                 {"no", "no\\"}})
               ->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.output["approval"]["credId"], cred_);
  auto ops = models::GetApprovalOperationListByApprovalId(r.output["approval"]["id"]);
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 3u);
  auto calls = fake_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), 1u);
  const Json& p = calls[0].params;
  EXPECT_EQ(p["chat_id"], 222);
  EXPECT_EQ(p["text"], "【<b>Pay &lt;b&gt;</b>】\n\na &amp; b") << "title and content escaped";
  EXPECT_EQ(p.value("reply_to_message_id", 0), 0);
  const Json markup = p["reply_markup"].is_string()
                          ? Json::parse(p["reply_markup"].get<std::string>())
                          : p["reply_markup"];
  const Json& row = markup["inline_keyboard"][0];
  EXPECT_EQ(row[0]["text"], "say \"yes\"");
  EXPECT_EQ(row[1]["text"], "no\\");
  int64_t erin = 0;
  for (const auto& op : *ops)
    if (op.User == "erin") erin = op.Id;
  // The buttons carry erin's operation id and a fixed yes or no, not the labels, so a label with
  // quotes or a backslash cannot disturb the data.
  EXPECT_EQ(row[0]["callback_data"], "vireonhub#" + std::to_string(erin) + "#yes");
  EXPECT_EQ(row[1]["callback_data"], "vireonhub#" + std::to_string(erin) + "#no");

  // A refused message still leaves the approval waiting for the web.
  fake_.Fail("sendMessage", 403, "Forbidden: bot was blocked by the user");
  r = Node({{"members", {"erin"}}, {"channel", {"Telegram"}}, {"telegram_cred", cred_}}, 1)->Run();
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.finished);
}

TEST_F(ApprovalNodeTest, BuildRules) {
  const int64_t other = AddCredential("alice", "smtp", Json{{"host", "h"}}.dump());
  struct Case {
    std::string label;
    Json extra;
    std::string error;
  };
  // An empty error means that the node builds. Without members, timeouts of 0 and -5 fail and 60
  // passes.
  const std::vector<Case> cases{
      {"no members, no timeout", {{"members", Json::array()}},
       "App Name:node one,Template: approval,error:approval needs members or a timeout above 0"},
      {"no members, a negative timeout", {{"members", Json::array()}, {"timeout", -5}},
       "App Name:node one,Template: approval,error:approval needs members or a timeout above 0"},
      {"no members, a timeout", {{"members", Json::array()}, {"timeout", 60}}, ""},
      {"unknown credential", {{"channel", {"Telegram"}}, {"telegram_cred", 999}},
       "invalid credential id:999 in app name:node one "},
      {"another template", {{"channel", {"Telegram"}}, {"telegram_cred", other}}, ""},
      {"Web only ignores the credential", {{"telegram_cred", 999}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildError(Row(), Describe("approval", Params(c.extra))), c.error) << c.label;
  // The smtp credential builds and the run keeps its id, but no message is sent and the approval
  // waits.
  auto r = Node({{"channel", {"Telegram"}}, {"telegram_cred", other}})->Run();
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.output["approval"]["credId"], other);
  EXPECT_TRUE(fake_.Calls("sendMessage").empty());
  EXPECT_EQ(Row()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
}

TEST_F(ApprovalNodeTest, ExpiryAndAFailedStore) {
  vireon::testing::FakeTimeSource clock(utils::TimePoint(std::chrono::seconds(1'800'000'000)));
  // Declared after clock, so it is destroyed first and the fake source is still alive while it is
  // in use.
  vireon::testing::ScopedTimeSource use(clock);
  auto r = Node({{"timeout", 90}}, 1)->Run();
  EXPECT_EQ(r.output["approval"]["expireAt"], 1'800'000'090);
  // A negative timeout is stored as expireAt 0, not as 1,799,999,995.
  EXPECT_EQ(Node({{"timeout", -5}}, 2)->Run().output["approval"]["expireAt"], 0);

  auto db = models::Db();
  ASSERT_TRUE(db.ok());
  // Without this table the operations cannot be stored. The approval of index 3 must then be
  // absent too, which holds only if both writes succeed or fail together.
  ASSERT_TRUE((*db)->Exec("drop table approval_operation", {}).ok());
  r = Node({}, 3)->Run();
  EXPECT_TRUE(r.finished) << "nothing could resume it";
  EXPECT_FALSE(r.error.ok());
  EXPECT_TRUE(models::GetApproval("u-1", "n1", 3).status().IsNotFound()) << "all or nothing";
}

}  // namespace
}  // namespace vireon::apps::testing
