// WeChat end to end through the real executable, without and with a real redis-server and on
// both engines: a sealed Official Account message whose reply kind is "workflow" runs the saved
// workflow through the queues and is answered with its output; a workflow with the group-bot
// node posts to a fake webhook, and the run shows the node's output.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/server_process.h"
#include "fakes/fake_wechat.h"
#include "fakes/official_account_sealer.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Drives the server through its HTTP API, with the bool test parameter choosing whether Redis
// settings go into its configuration. Each test starts a fresh server and signs alice in, then
// creates credentials and workflows for both engines on that one server. Credential and Workflow
// go through Value, which records an error answer as a test failure and hands back null, so they
// return 0 and the test stops at its own check. One test then plays the messaging platform calling
// in, the other starts a run and polls it until it is done.
class WeChat : public ::testing::TestWithParam<bool> {
 protected:
  // Redis has to be running first because its port goes into the server's configuration text. If
  // the server does not start, the fatal assertion leaves SetUp early and GoogleTest skips the
  // test body, so alice_ is not used while empty.
  void SetUp() override {
    std::string conf = "ConsumerStartDelayMs = 0\n";
    if (GetParam()) {
      redis_ = std::make_unique<vireon::testing::RedisServer>();
      conf += "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis_->port()) + "\n";
    }
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = conf});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = server_->SignIn("alice");
  }

  vireon::testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body,
                                  bool signed_in = true) {
    vireon::testing::HttpClient client(server_->Base());
    return client.Call(method, path, body, signed_in ? std::vector<std::string>{alice_} : std::vector<std::string>{});
  }
  Json Value(const std::string& path, const std::string& body) {
    auto j = json::Parse(Call("POST", path, body).body);
    // The order of the checks matters: the parsed value is touched only after ok(), and "response"
    // is looked up only once it is known to exist. A failed parse prints the request body instead,
    // as there is no document to dump.
    if (!j.ok() || !j->contains("response") || (*j)["response"].contains("error")) {
      ADD_FAILURE() << path << ": " << (j.ok() ? j->dump() : body);
      return Json();
    }
    return (*j)["response"];
  }
  int64_t Credential(const std::string& templ, const Json& params) {
    // The shared counter keeps names apart across both helpers: in the Official Account test the
    // first round makes "w1" and "weixin-official-account2", the second "w3" and
    // "weixin-official-account4".
    Json v = Value("/v1/credential/create",
                   Json{{"name", templ + std::to_string(++made_)}, {"template", templ}, {"parameters", params}}.dump());
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  int64_t Workflow(const std::string& engine, const std::string& apps, bool enable) {
    Json v = Value("/v1/workflow/create", R"({"name":"w)" + std::to_string(++made_) + R"(","desc":"d","engine":")" +
                                              engine + R"(","apps":[)" + apps + "]}");
    const int64_t id = v.is_object() ? v.value("id", int64_t{0}) : 0;
    // A failed enable is recorded by Value, but the id is still returned, since the workflow
    // itself exists.
    if (enable && id > 0) Value("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})");
    return id;
  }

  // Members are destroyed in reverse order, so the server object goes before the Redis it is
  // connected to.
  std::unique_ptr<vireon::testing::RedisServer> redis_;
  std::unique_ptr<ServerProcess> server_;
  std::string alice_;
  int made_ = 0;
};

TEST_P(WeChat, AnOfficialAccountMessageIsAnsweredByItsWorkflow) {
  for (const std::string engine : {"standard", "fast"}) {
    // The output has the engine's name in angle brackets, which shows both which workflow answered
    // and whether the text is escaped for XML.
    const int64_t wf = Workflow(engine,
                                Node("t", "weixin-official-account-trigger", "out") + "," +
                                    Node("out", "workflow-output", "", R"({"workflow_output":"answer <)" + engine + R"(>"})"),
                                true);
    ASSERT_GT(wf, 0);
    // Both credentials live on the same server, so each round needs its own app id: the callback
    // path ends in "wxe2estandard" or "wxe2efast" and so names this round's credential.
    const std::string appid = "wxe2e" + engine;
    ASSERT_GT(Credential("weixin-official-account", {{"appid", appid},
                                                     {"app_secret", "sec"},
                                                     {"token", "tok"},
                                                     {"encoding_aes_key", vireon::testing::kTestEncodingAesKey},
                                                     {"enable_reply_msg", true},
                                                     {"msg_type", "workflow"},
                                                     {"workflow_id", wf}}),
              0);
    // The message is sealed with the same token and app id that the credential was stored with;
    // sealed.Query() has to travel with sealed.body.
    auto sealed = vireon::testing::SealPost("tok", appid, vireon::testing::TextMessageXml("gh_e2e", "open-9", "hello"));
    const auto start = std::chrono::steady_clock::now();
    // The call carries no session header, as the caller here is the messaging platform and not a
    // signed-in user.
    auto reply = Call("POST", "/v1/wx_official_account/callback/" + appid + "?" + sealed.Query(), sealed.body, false);
    // The measured time covers the whole path, including the workflow run, because the output
    // comes back in this same HTTP reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<MsgType>text</MsgType><Content>answer &lt;" + engine + "&gt;</Content>"),
              std::string::npos)
        << engine << ": " << reply.body << server_->Output();
    // The reply swaps the two ids: the follower open-9 who wrote is now the receiver, and the
    // account gh_e2e the sender.
    EXPECT_NE(reply.body.find("<ToUserName>open-9</ToUserName><FromUserName>gh_e2e</FromUserName>"), std::string::npos);
  }
}

TEST_P(WeChat, TheGroupBotNodePostsAndTheRunShowsItsOutput) {
  vireon::testing::FakeGroupBot bot;
  bot.Answer(200, R"({"errcode":0,"errmsg":"sent"})");
  const int64_t cred = Credential("weixin-work-bot", {{"webhook_url", bot.WebhookUrl()}});
  ASSERT_GT(cred, 0);
  for (const std::string engine : {"standard", "fast"}) {
    // The same node text is used twice, for the stored workflow and for the test request, so both
    // describe one graph.
    const std::string apps =
        Node("s", "start-trigger", "bot") + "," +
        Node("bot", "send-weixin-work-bot-message", "",
             R"({"cred":)" + std::to_string(cred) + R"(,"chat_id":"c1","msg_type":"markdown","content":"**hi**","mentioned_list":"a|b"})");
    // The workflow stays disabled; the test endpoint runs it all the same.
    const int64_t wf = Workflow(engine, apps, false);
    ASSERT_GT(wf, 0);
    Json run = Value("/v1/workflow/test", R"({"workflowId":)" + std::to_string(wf) + R"(,"name":"t","desc":"d","engine":")" +
                                              engine + R"(","apps":[)" + apps + "]}");
    const std::string uid = run.is_object() ? run.value("uid", std::string()) : "";
    ASSERT_FALSE(uid.empty());
    Json got;
    // The lambda leaves the last answer in got, which the checks below read. Value records a
    // failure for an error answer, so one error while polling fails the test even if a later poll
    // sees "done".
    ASSERT_TRUE(vireon::testing::Eventually(
        [&] {
          got = Value("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":")" + engine + R"("})");
          return got.is_object() && got.value("status", std::string()) == "done";
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20)))
        << got.dump() << server_->Output();
    Json output;
    for (const Json& a : got["apps"]) {
      // If the bot node has no runtime record, output stays null and the comparison below fails
      // with the whole run printed.
      if (a["instId"] == "bot" && a.contains("runtime")) output = a["runtime"]["output"];
    }
    // The run keeps a node's outputs by index.
    EXPECT_EQ(output, (Json::array({{{"errcode", 0}, {"errmsg", "sent"}}}))) << got.dump();
    auto requests = bot.requests();
    // The bot serves both rounds and keeps collecting, so the last request is the one to look at.
    ASSERT_FALSE(requests.empty());
    // Comparing parsed JSON ignores key order and spacing. The node's "a|b" has to arrive split
    // into the array ["a","b"], inside the object named after the message type.
    EXPECT_EQ(Json::parse(requests.back().body),
              Json::parse(R"({"chatid":"c1","msgtype":"markdown","markdown":{"content":"**hi**","mentioned_list":["a","b"]}})"));
  }
}

// The name generator turns the parameter into the test name's ending, so a failure reads
// ".../Memory" or ".../Redis" instead of an index.
INSTANTIATE_TEST_SUITE_P(Sides, WeChat, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::cmd
