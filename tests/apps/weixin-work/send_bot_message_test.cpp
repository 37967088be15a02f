// "send-weixin-work-bot-message" against a fake group-bot webhook.

#include <gtest/gtest.h>

#include <chrono>

#include "apps/logic/node_fixture.h"
#include "apps/weixin-work/weixin_work.h"
#include "fakes/fake_wechat.h"
#include "models/credential.h"

namespace vireon::apps::testing {
namespace {

using namespace std::chrono_literals;

Constructor Row() { return RowOf(weixin_work::WeiXinWorkApps(), "send-weixin-work-bot-message"); }

class SendBotMessageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The function returns a reference to a process-wide setting. 300ms keeps the timeout case
    // short and is less than that case's delay of 600ms; TearDown puts 5000ms back.
    weixin_work::BotMessageTimeout() = 300ms;
  }
  void TearDown() override {
    weixin_work::BotMessageTimeout() = 5000ms;
    StoreTest::TearDown();
  }
  // Stores a credential and returns its id. The counter gives each one a name of its own within a
  // test: c1, c2 and so on.
  int64_t Cred(const std::string& user, const std::string& templ, const std::string& params, bool is_default = false) {
    models::Credential c;
    c.User = user;
    c.Name = "c" + std::to_string(++made_);
    c.Template = templ;
    c.Parameters = params;
    c.Default = is_default;
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }
  // The JSON text is joined by hand around the webhook address, which works as long as the address
  // holds no quote or backslash.
  int64_t Bot() { return Cred("alice", "weixin-work-bot", R"({"webhook_url":")" + bot_.WebhookUrl() + R"("})"); }
  // The default for mentioned is an empty text and not an empty list; the node receives it as a
  // text to split.
  Json Params(int64_t cred, const std::string& type, const Json& mentioned = "") {
    return {{"cred", cred}, {"chat_id", "chat-1"}, {"msg_type", type}, {"content", "hello <b>"},
            {"mentioned_list", mentioned}};
  }

  vireon::testing::FakeGroupBot bot_;
  int made_ = 0;
};

TEST_F(SendBotMessageTest, BuildErrors) {
  // A valid credential of the wrong template: it is found by id but must be refused for its kind.
  const int64_t work = Cred("alice", "weixin-work",
                            R"({"corp_id":"c","corp_secret":"s","agent_id":"1","token":"t","encoding_aes_key":"k"})");
  struct Case {
    Json cred;
    std::string error;
  } cases[] = {
      {0, "invalid credential id:0 in app name:node one "},
      {work, "weixin-work-bot credential is required, not weixin-work credential"},
  };
  // Id 0 fails here because alice has no default bot credential yet. The same parameters succeed
  // at the end of the test, once one is stored, so this order matters.
  for (const auto& c : cases) {
    Json p = Params(0, "text");
    p["cred"] = c.cred;
    EXPECT_EQ(BuildError(Row(), Describe("send-weixin-work-bot-message", p)), c.error);
  }
  EXPECT_EQ(Row()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  // "cred" 0 takes the owner's default.
  Cred("alice", "weixin-work-bot", R"({"webhook_url":")" + bot_.WebhookUrl() + R"("})", true);
  EXPECT_TRUE(Build(Row(), Describe("send-weixin-work-bot-message", Params(0, "text"))));
}

TEST_F(SendBotMessageTest, PostsTextAndMarkdownWithoutAContentType) {
  const int64_t cred = Bot();
  // The mentioned text is split at each bar and empty parts are kept: "a|b||d" gives "a", "b", "",
  // "d", and an empty text gives a list with one empty entry.
  struct Case {
    std::string type;
    Json mentioned;
    std::string body;
  } cases[] = {
      {"text", "a|b||d",
       R"({"chatid":"chat-1","msgtype":"text","text":{"content":"hello <b>","mentioned_list":["a","b","","d"]}})"},
      {"markdown", "",
       R"({"chatid":"chat-1","msgtype":"markdown","markdown":{"content":"hello <b>","mentioned_list":[""]}})"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    auto node = Build(Row(), Describe("send-weixin-work-bot-message", Params(cred, c.type, c.mentioned)));
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output, (Json{{"errcode", 0}, {"errmsg", "ok"}}));
    auto reqs = bot_.requests();
    // Requests pile up in the fake bot over both cases, so the running count shows that each run
    // posts exactly once.
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().path, "/cgi-bin/webhook/send?key=bot-key-123");
    // Comparing parsed values ignores the order of keys, which is why the next check looks at the
    // raw text: position 1 is right after the opening brace.
    EXPECT_EQ(Json::parse(reqs.back().body), Json::parse(c.body));
    EXPECT_EQ(reqs.back().body.find(R"("chatid")"), 1u) << "chatid comes first";
    EXPECT_EQ(reqs.back().headers.count("content-type"), 0u);
  }
  // Another type sends nothing.
  auto image = Build(Row(), Describe("send-weixin-work-bot-message", Params(cred, "image")));
  // An unknown type is not caught when the node is built, only when it runs, and the request count
  // must then stay the same.
  ASSERT_TRUE(image);
  base::RunResult r = image->Run();
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.error.message(), " invalid message type");
  EXPECT_EQ(bot_.requests().size(), seen);
  // The diagnostic text leaves the webhook address out.
  const std::string text = weixin_work::SendBotMessageString(*image);
  EXPECT_NE(text.find("chat-1"), std::string::npos);
  EXPECT_EQ(text.find("bot-key-123"), std::string::npos);
}

TEST_F(SendBotMessageTest, AnswersAreTheOutputWhateverTheirStatus) {
  const int64_t cred = Bot();
  // The HTTP status does not decide the outcome: a 500 with a JSON body is a normal output, and a
  // body that is not JSON is passed on as text. Only the third case fails, since its answer comes
  // after 600ms and the limit is 300ms.
  struct Case {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    Json output;
    std::string error;
  } cases[] = {
      {500, R"({"errcode":93000,"errmsg":"invalid webhook url"})", 0ms,
       Json{{"errcode", 93000}, {"errmsg", "invalid webhook url"}}, ""},
      {200, "not json", 0ms, Json("not json"), ""},
      {200, R"({"errcode":0})", 600ms, Json(), "接口执行错误"},
  };
  for (const auto& c : cases) {
    // The answer has to be set before Run, as it replaces the one from the case before.
    bot_.Answer(c.status, c.body, c.delay);
    auto node = Build(Row(), Describe("send-weixin-work-bot-message", Params(cred, "text")));
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.error.message(), c.error) << c.body;
    EXPECT_EQ(r.output, c.output) << c.body;
    // Holds for the timeout case above all: its message must not carry the key from the webhook
    // address.
    EXPECT_EQ(r.error.message().find("bot-key-123"), std::string::npos);
  }
}

}  // namespace
}  // namespace vireon::apps::testing
