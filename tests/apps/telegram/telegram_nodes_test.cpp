// The forward and receive-inline-keyboard-event nodes on a real store against the fake Bot API.

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/telegram/telegram.h"
#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "models/app_inst.h"
#include "utils/thread_group.h"

namespace vireon::apps::testing {
namespace {

constexpr const char* kToken = "321:SECRET-nodes";

class TelegramNodesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kToken, 321, "nodes_bot");
    cred_ = AddCredential("alice", "telegram",
                          Json{{"access_token", kToken}, {"receive_message", "pull"}}.dump());
    utils::Background().WaitIdle();
  }
  void TearDown() override {
    utils::Background().WaitIdle();
    env::RunTimeCmdFlag = {};
    StoreTest::TearDown();
  }
  Json Forward(Json chat, Json from, Json message) {
    return {{"cred", cred_}, {"chat_id", chat}, {"from_chat_id", from}, {"message_id", message}};
  }

  vireon::testing::FakeTelegram fake_;
  int64_t cred_ = 0;
};

Constructor ForwardRow() { return RowOf(telegram::TelegramApps(), "forward-telegram-message"); }
Constructor ReceiveRow() {
  return RowOf(telegram::TelegramApps(), "receive-inline-keyboard-event");
}

TEST_F(TelegramNodesTest, ForwardBuildsFromExactlyItsFourParameters) {
  const std::string wrapped =
      "App Name:node one,Template: forward-telegram-message,error:chat_id/from_chat_id/message_id "
      "should be set";
  Json five = Forward(1, 2, 3);
  five["caption"] = "left over";
  struct Case {
    std::string label;
    Json params;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a fifth entry", five,
       "invalid parameters, credential/chat_id/from_chat_id/message_id is required"},
      {"three", Json{{"cred", cred_}, {"chat_id", 1}, {"message_id", 3}},
       "invalid parameters, credential/chat_id/from_chat_id/message_id is required"},
      {"abc", Forward(1, 2, "abc"), wrapped},
      {"42 as text", Forward(1, 2, "42"), ""},
      {"unknown credential",
       Json{{"cred", 999}, {"chat_id", 1}, {"from_chat_id", 2}, {"message_id", 3}},
       "invalid credential id:999 in app name:node one "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildError(ForwardRow(), Describe("forward-telegram-message", c.params)), c.error)
        << c.label;
  EXPECT_EQ(ForwardRow()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
}

TEST_F(TelegramNodesTest, ForwardSendsAndPassesRefusalsOn) {
  auto node = Build(ForwardRow(), Describe("forward-telegram-message", Forward(-1001, 5, "42")));
  ASSERT_TRUE(node);
  auto r = node->Run();
  EXPECT_TRUE(r.finished);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(fake_.Calls("forwardMessage").at(0).params,
            (Json{{"chat_id", -1001}, {"from_chat_id", 5}, {"message_id", 42}}));
  fake_.Fail("forwardMessage", 400, "Bad Request: message to forward not found", 1);
  r = node->Run();
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.output.is_null());
  EXPECT_EQ(r.error.message(), "Bad Request: message to forward not found");
  const std::string text = telegram::TelegramNodeString(*node);
  EXPECT_NE(text.find("\"MessageId\":42"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(TelegramNodesTest, ReceiveOutputsThePressOrWaits) {
  const std::string uid = NewRun();
  struct Case {
    std::string label, data;
    bool finished;
    Json output;
  };
  const std::vector<Case> cases{{"object", "{}", true, Json::object()},
                                {"word", "pressed", true, "pressed"},
                                {"list", "[1]", true, Json::array({1})},
                                {"nothing", "", false, Json()}};
  int64_t index = 0;
  for (const auto& c : cases) {
    models::AppInst a = InstOf(uid, "n1");
    a.Index = ++index;
    a.TriggerData = c.data;
    ASSERT_TRUE(models::AddAppInst("standard", a).ok());
    base::AppData d = Describe("receive-inline-keyboard-event");
    d.index = index;
    d.loop_index = 3;  // the press is stored at loop index 0 whatever this one's
    auto node = Build(ReceiveRow(), d, uid);
    ASSERT_TRUE(node);
    auto r = node->Run();
    EXPECT_EQ(r.finished, c.finished) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    EXPECT_TRUE(r.error.ok()) << c.label;
    EXPECT_FALSE(node->Resume(Json()).finished) << "a resume does not run it";
  }
}

}  // namespace
}  // namespace vireon::apps::testing
