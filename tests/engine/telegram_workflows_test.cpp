// The example "Telegram Bot Trigger" end to end: saved through the workflow endpoints (which
// write its chatbot row), enabled, and started by a "/demo" update handed to the command
// routing, then run through the real queues and jobs on both engines, in process and with
// redis-server. Its send and button nodes are stand-ins: what they do belongs to their own
// node types.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "controllers/base_controller.h"
#include "controllers/trigger_hooks.h"
#include "controllers/trigger_kind.h"
#include "controllers/workflow_controller.h"
#include "engine/workflow_fixture.h"
#include "fakes/fake_telegram.h"
#include "http/context.h"
#include "http/session.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/execution.h"
#include "pkg/telegram/routing.h"
#include "testing/log_capture.h"
#include "utils/crypto.h"
#include "utils/thread_group.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

constexpr const char* kToken = "5150:SECRET-demo-bot";

class SentStandIn final : public base::IApp {
 public:
  explicit SentStandIn(base::BaseApp b) : IApp(std::move(b)) {}
  base::RunResult Run() override { return {true, Json{{"sent", base_.AppInstId}}, {}}; }
};

Result<std::unique_ptr<base::IApp>> NewSentStandIn(const base::AppData* d, base::BaseApp b) {
  if (!d) return Status::Error("appData can not be nil");
  return std::unique_ptr<base::IApp>(std::make_unique<SentStandIn>(std::move(b)));
}

class TelegramWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    guards_.push_back(OverrideConstructor("send-telegram-message", &NewSentStandIn));
    guards_.push_back(OverrideConstructor("receive-inline-keyboard-event", &NewSentStandIn));
    models::SetFastTriggerDataReader(models::FastExecutionTriggerData);
    // The chatbot hooks start-up installs (cmd/chatbot_services.cpp).
    auto& chat = controllers::Triggers().chatbot;
    chat.CreateChatbotTrans = [](storage::Session& tx, const std::string& user, bool enabled,
                                 const base::WorkflowData& graph, const std::string& trigger) {
      return models::CreateChatbotTrans(tx, user, enabled, graph, trigger).status();
    };
    chat.DeleteChatbotTrans = models::DeleteChatbotTrans;
    chat.CacheEnabledChatBotList = [] { (void)models::CacheEnabledChatBotList(); };
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kToken, 5150, "demo_bot");
  }
  void TearDown() override {
    utils::Background().WaitIdle();
    guards_.clear();
    controllers::ResetTriggerKinds();
    controllers::ResetTriggers();
    models::SetFastTriggerDataReader(nullptr);
    env::RunTimeCmdFlag.TelegramApiEndpoint = std::string(env::kDefaultTelegramApiEndpoint);
    WorkflowEngineTest::TearDown();
  }

  // Calls a workflow endpoint as alice; the answer's body.
  static std::string Call(void (*handler)(controllers::BaseController&), const std::string& body) {
    http::Context ctx;
    ctx.request.body = body;
    ctx.request.remote_ip = "127.0.0.1";
    http::Session session(nullptr, "", {}, true);
    controllers::BaseController c(ctx, session);
    c.User = "alice";
    handler(c);
    return ctx.response.body;
  }

  std::string Example() {
    const char* root = std::getenv("VIREON_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "") / "examples" / "Telegram Bot Trigger.json");
    std::ostringstream text;
    text << in.rdbuf();
    auto j = json::Parse(text.str());
    EXPECT_TRUE(j.ok());
    (*j)["engine"] = engine();
    return j->dump();
  }

  void AddDefaultCred() {
    auto enc = utils::AesEncrypt(env::RunTimeCmdFlag.CredentialKey,
                                 Json{{"access_token", kToken}, {"receive_message", "pull"}}.dump());
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO credential (name, user, template, `default`, parameters) VALUES (?,?,?,?,?)",
                          {"demo bot", "alice", "telegram", true, *enc})
                    .ok());
  }

  vireon::testing::FakeTelegram fake_;
  std::vector<std::unique_ptr<ConstructorOverride>> guards_;
};

TEST_P(TelegramWorkflowTest, DemoCommandRunsTheExample) {
  vireon::testing::LogCapture logs;
  AddDefaultCred();
  auto created = json::Parse(Call(controllers::WorkflowController::Create, Example()));
  ASSERT_TRUE(created.ok());
  const int64_t id = (*created)["response"].value("id", int64_t{0});
  ASSERT_GT(id, 0) << created->dump();
  auto bot = models::GetChatBotByWorkflowId(id);
  ASSERT_TRUE(bot.ok()) << bot.status().message();
  EXPECT_EQ(bot->Keyword, "/demo");
  EXPECT_EQ(bot->Token, utils::MD5(kToken));
  EXPECT_EQ(bot->Targets, "[]");
  EXPECT_FALSE(bot->Enabled);
  EXPECT_EQ(Call(controllers::WorkflowController::Enable, R"({"id":)" + std::to_string(id) + "}"),
            "{\"response\":{}}\n");
  utils::Background().WaitIdle();  // the enabled-bot list is refreshed in the background
  auto bots = models::GetEnabledChatBotListFromCache();
  ASSERT_TRUE(bots.ok()) << bots.status().message();
  ASSERT_EQ(bots->size(), 1u);

  auto update = telegram::ParseUpdate(
      R"({"update_id":77,"message":{"message_id":3,"from":{"id":42,"is_bot":false,"username":"ann"},)"
      R"("chat":{"id":42,"type":"private"},"date":1700000000,"text":"/demo"}})");
  ASSERT_TRUE(update.ok());
  telegram::RouteResult routed = telegram::RouteTelegramUpdate(*bots, kToken, *update, telegram::Unmatched::kReply);
  ASSERT_EQ(routed.outcome, telegram::Routed::kStarted) << routed.error.message();
  EXPECT_EQ(telegram::RouteTelegramUpdate(*bots, kToken, *update, telegram::Unmatched::kReply).outcome,
            telegram::Routed::kSeenBefore);

  Outcome out = RunQueued();
  EXPECT_EQ(out.status, "done") << out.error;
  ASSERT_EQ(out.nodes["trigger"].output.size(), 1u);
  EXPECT_EQ(out.nodes["trigger"].output[0],
            (Json{{"command", "/demo"},
                  {"cmdParameters", Json::object()},
                  {"from", {{"id", "42"}, {"username", "ann"}, {"chatType", "private"}}},
                  {"origin", ""}}));
  EXPECT_EQ(out.nodes["welcome"].status, "done");
  EXPECT_EQ(out.nodes["menu"].status, "done");
  // The welcome text resolved from the trigger's output.
  EXPECT_NE(out.nodes["welcome"].parameters.value("text", "").find("<b>ann</b>"), std::string::npos);
  EXPECT_TRUE(fake_.Sent().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Sides, TelegramWorkflowTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}, Side{"fast", false},
                                           Side{"fast", true}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
