// A customer-service workflow end to end: "weixin-kefu-trigger → send-weixin-kefu-message"
// saved through the workflow endpoints (which write its chatbot row), enabled, and started by
// a sealed announcement POSTed to the WeChat Work callback; the sync pulls the message from
// the fake WeChat Work API, the run goes through the real queues on both engines, in process
// and with redis-server, and the reply reaches the fake for that customer and message.

#include <gtest/gtest.h>

#include <thread>

#include "controllers/base_controller.h"
#include "controllers/trigger_kind.h"
#include "controllers/weixin_work_controller.h"
#include "controllers/workflow_controller.h"
#include "engine/workflow_fixture.h"
#include "fakes/fake_weixin_work.h"
#include "fakes/official_account_sealer.h"
#include "http/context.h"
#include "http/session.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/credential.h"
#include "models/execution.h"
#include "models/weixin_kefu.h"
#include "pkg/weixin/kefu_account.h"
#include "testing/graph_node.h"
#include "utils/thread_group.h"

namespace vireon::engine::testing {
namespace {

using base::Json;
using vireon::testing::GraphNode;

// The same corp id has to appear in the credential, the callback path, the event and the sealed
// text, so they all take it from here.
constexpr const char* kCorp = "wwcorp-e2e";
constexpr const char* kAgent = "1000002";
// Announce signs with this token and the credential stores it; if the two differed, the callback's
// signature check could not succeed.
constexpr const char* kCallbackToken = "cb-token";

// Holds one customer-service account, "kf1", on the fake API and one credential of alice's that
// both the workflow and the callback rely on.
class WeiXinKeFuWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    // Set before the credential and the workflow are saved, because saving the workflow already
    // asks the API for its accounts.
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    api_.SetAccounts({{"kf1", "Help desk", ""}});
    models::Credential c;
    c.User = "alice";
    c.Name = "work";
    c.Template = "weixin-work";
    c.Default = true;
    // The token and the AES key are the ones Announce signs and seals with, so the callback can
    // open what the test posts.
    c.Parameters = Json{{"corp_id", kCorp},
                        {"corp_secret", "corp-secret"},
                        {"agent_id", kAgent},
                        {"token", kCallbackToken},
                        {"encoding_aes_key", vireon::testing::kTestEncodingAesKey}}
                       .dump();
    auto r = models::AddCred(c);
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  void TearDown() override {
    // Syncs run in the background and call the fake API, so they must end before the endpoint is
    // put back and the fixture goes.
    utils::Background().WaitIdle();
    controllers::ResetTriggerKinds();
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    WorkflowEngineTest::TearDown();
  }

  // Builds the two-node graph for the engine under test. The account id is written with blanks
  // around it, " kf1 ", and the first test expects the saved row to hold "kf1".
  std::string Definition() {
    base::WorkflowData w;
    w.name = "customer service";
    w.engine = engine();
    w.apps.push_back(GraphNode("trigger", "weixin-kefu-trigger", {"reply"},
                               Json{{"cred", 0},
                                    {"msg_type", Json::array({"text"})},
                                    {"open_kfid", " kf1 "},
                                    {"create_new_open_kfid", false},
                                    {"debug_data", "{}"}}));
    w.apps.push_back(GraphNode("reply", "send-weixin-kefu-message", {},
                               Json{{"msg_type", "text"}, {"text", "thanks for writing"}}));
    auto text = json::Marshal(w);
    EXPECT_TRUE(text.ok());
    return *text;
  }

  // One announcement for kf1, sealed as WeChat Work does, POSTed to the callback.
  std::string Announce(const std::string& sync_token) {
    // The event carries no message text, only a sync token and the account. The message itself has
    // to be fetched from the API afterwards.
    const std::string event =
        std::string("<xml><ToUserName><![CDATA[") + kCorp +
        "]]></ToUserName><MsgType><![CDATA[event]]></MsgType><Event><![CDATA[kf_msg_or_event]]>"
        "</Event><Token><![CDATA[" +
        sync_token +
        "]]></Token><OpenKfId><![CDATA[kf1]]>"
        "</OpenKfId></xml>";
    // The plain text is built from 16 fixed filler characters, the event and the corp id, and then
    // encrypted. A fixed filler gives the same sealed text for the same sync token.
    const std::string enc = vireon::testing::SealerEncrypt(
        vireon::testing::TestAesKeyBytes(),
        vireon::testing::SealerPlain("0123456789abcdef", event, kCorp));
    http::Context ctx;
    ctx.request.method = "POST";
    ctx.request.path = std::string("/v1/weixin_work/callback/") + kCorp + "/" + kAgent;
    // The signature covers the callback token, the timestamp, the nonce and the encrypted text.
    // The timestamp and nonce therefore have to be the same in the signed list and in the query.
    ctx.request.query = "msg_signature=" +
                        vireon::testing::SealerSha1Hex({kCallbackToken, "1700000000", "nn", enc}) +
                        "&timestamp=1700000000&nonce=nn";
    ctx.request.body = "<xml><Encrypt><![CDATA[" + enc + "]]></Encrypt></xml>";
    // No router runs here, so the two route parameters are filled in by hand to match the path.
    ctx.request.params = {{"corpId", kCorp}, {"agentID", kAgent}};
    http::Session session(nullptr, "", {}, true);
    controllers::BaseController c(ctx, session);
    controllers::WeiXinWorkController::Callback(c);
    // Returns as soon as the callback has answered. The sync may still be running, so callers wait
    // for the background group before looking at its effects.
    return ctx.response.body;
  }

  vireon::testing::FakeWeiXinWorkApi api_;
};

// Follows one message all the way: the save writes the bot row, the announcement triggers the
// sync, the sync starts a run, and the run's reply reaches the fake.
TEST_P(WeiXinKeFuWorkflowTest, ACustomerMessageIsAnsweredByTheSavedWorkflow) {
  const int64_t id = CreateAndEnable(Definition());
  auto bot = models::GetChatBotByWorkflowId(id);
  ASSERT_TRUE(bot.ok()) << bot.status().message();
  EXPECT_EQ(bot->Bot, "weixin-kefu");
  // The blanks around the id in the definition are gone, so the row can match the account id "kf1"
  // in the event.
  EXPECT_EQ(bot->BotId, "kf1");
  EXPECT_EQ(bot->MsgType, R"(["text"])");
  // This is the same path Announce posts to, made from the credential's corp and agent ids.
  EXPECT_EQ(bot->Callback, std::string("/v1/weixin_work/callback/") + kCorp + "/" + kAgent);
  EXPECT_TRUE(bot->Enabled);
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("kf1").ok()) << "the save refreshed the mirror";

  // Placed on the fake before the announcement, since the sync that follows it has to find the
  // message there.
  api_.SetMessages("kf1", {Json{{"msgid", "msg-7"},
                                {"open_kfid", "kf1"},
                                {"external_userid", "wm-customer"},
                                {"send_time", 1700000000},
                                {"origin", 3},
                                {"msgtype", "text"},
                                {"text", {{"content", "hello"}}}}});
  EXPECT_EQ(Announce("sync-1"), "{\"response\":{}}\n");
  // The run is queued by the background sync, so RunQueued would find nothing if it were called
  // earlier.
  utils::Background().WaitIdle();
  Outcome out = RunQueued();
  EXPECT_EQ(out.status, "done") << out.error;
  ASSERT_EQ(out.nodes["trigger"].output.size(), 1u);
  EXPECT_EQ(out.nodes["trigger"].output[0]["text"]["content"], "hello");
  EXPECT_EQ(out.nodes["reply"].status, "done");
  auto replies = api_.replies();
  ASSERT_EQ(replies.size(), 1u);
  // The customer, message and account ids are not in the reply node's parameters; they come from
  // the message that triggered the run.
  EXPECT_EQ(replies[0]["touser"], "wm-customer");
  EXPECT_EQ(replies[0]["msgid"], "msg-7");
  EXPECT_EQ(replies[0]["open_kfid"], "kf1");
  EXPECT_EQ(replies[0]["text"]["content"], "thanks for writing");
}

// Both syncs can fetch the same message m1, and it must still be stored once, run once and
// answered once.
TEST_P(WeiXinKeFuWorkflowTest, TwoAnnouncementsAtOnceStartOneRunPerMessage) {
  CreateAndEnable(Definition());
  api_.SetMessages("kf1", {Json{{"msgid", "m1"},
                                {"external_userid", "c1"},
                                {"msgtype", "text"},
                                {"text", {{"content", "a"}}}}});
  // The sync tokens differ, so the two posts are not copies of each other and the message id is
  // what they have in common.
  std::thread first([&] { Announce("sync-a"); });
  std::thread second([&] { Announce("sync-b"); });
  first.join();
  second.join();
  // Joining the threads only ends the two posts; the syncs they started may go on in the
  // background.
  utils::Background().WaitIdle();
  // One row for m1, however many syncs fetched it.
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS cnt FROM weixin_work_msg")->Int("cnt"), 1);
  Outcome out = RunQueued();
  EXPECT_EQ(out.status, "done") << out.error;
  // A second run would have sent a second reply, unless it were still queued; the row count above
  // covers the message itself.
  EXPECT_EQ(api_.replies().size(), 1u);
}

// The fake lists only "kf1", so a definition that names another account must be refused when it is
// saved, before a bot row could be used for it.
TEST_P(WeiXinKeFuWorkflowTest, ASaveTakesOnlyTheUsersAccounts) {
  auto created = json::Parse(Call(controllers::WorkflowController::Create, [&] {
    auto d = json::Parse(Definition());
    (*d)["apps"][0]["parameters"]["open_kfid"] = "someone-elses";
    return d->dump();
  }()));
  // A refusal is also answered in JSON, so parsing succeeds and the reason is looked for in the
  // text.
  ASSERT_TRUE(created.ok());
  EXPECT_NE(created->dump().find("is not an account of this credential"), std::string::npos)
      << created->dump();
}

// Both engines, each in process and with redis-server, so the single-run rule is tried with either
// kind of queue.
INSTANTIATE_TEST_SUITE_P(Sides, WeiXinKeFuWorkflowTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true},
                                           Side{"fast", false}, Side{"fast", true}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
