// The example "Telegram Bot Trigger" end to end: saved through the workflow endpoints (which
// write its chatbot row), enabled, and started by a "/demo" update handed to the command
// routing, then run through the real queues and jobs on both engines, in process and with
// redis-server. The first test's send and button nodes are stand-ins; the second runs the real
// ones against the fake Bot API, with "/demo" and the press arriving by the webhook endpoint and
// by the poll loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "controllers/base_controller.h"
#include "controllers/trigger_kind.h"
#include "controllers/webhook_controller.h"
#include "controllers/workflow_controller.h"
#include "engine/workflow_fixture.h"
#include "fakes/fake_telegram.h"
#include "http/context.h"
#include "http/session.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/credential_cache.h"
#include "models/execution.h"
#include "models/telegram_webhook.h"
#include "pkg/telegram/routing.h"
#include "tasks/chatbot/telegram_updates.h"
#include "testing/log_capture.h"
#include "utils/crypto.h"
#include "utils/thread_group.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// The word SECRET in the token is what the tests search the captured log lines for, so a log line
// that prints the token whole fails them. The digits before the colon are the bot id 5150 that
// SetUp registers with the fake.
constexpr const char* kDemoBotToken = "5150:SECRET-demo-bot";

// Finishes at once with its own node id as output and sends nothing, so a run built from it
// neither waits for a press nor reaches the fake Bot API.
class SentStandIn final : public base::IApp {
 public:
  explicit SentStandIn(base::BaseApp b) : IApp(std::move(b)) {}
  base::RunResult Run() override { return {true, Json{{"sent", base_.AppInstId}}, {}}; }
};

// Has the signature OverrideConstructor expects. A null node description comes back as an error
// instead of a node.
Result<std::unique_ptr<base::IApp>> NewSentStandIn(const base::AppData* d, base::BaseApp b) {
  if (!d) return Status::Error("appData can not be nil");
  return std::unique_ptr<base::IApp>(std::make_unique<SentStandIn>(std::move(b)));
}

class TelegramWorkflowTest : public WorkflowEngineTest {
 protected:
  // The overrides go in after the base set-up and stay for as long as guards_ holds them. The
  // endpoint is pointed at the fake before a test can make a call, so no test talks to the real
  // Bot API.
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    guards_.push_back(OverrideConstructor("send-telegram-message", &NewSentStandIn));
    guards_.push_back(OverrideConstructor("receive-inline-keyboard-event", &NewSentStandIn));
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kDemoBotToken, 5150, "demo_bot");
  }
  // Background work is waited for first, because it may still use the fake endpoint or the
  // database that the later steps take away. The base fixture is torn down last for the same
  // reason.
  void TearDown() override {
    utils::Background().WaitIdle();
    guards_.clear();
    controllers::ResetTriggerKinds();
    env::RunTimeCmdFlag.TelegramApiEndpoint = std::string(env::kDefaultTelegramApiEndpoint);
    WorkflowEngineTest::TearDown();
  }

  // Reads the example from the source tree, or relative to the working directory when
  // VIREON_SOURCE_DIR is unset. The engine field is overwritten with the side under test, so one
  // example file serves both engines.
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

  // Writes the credential row directly, so the parameters have to be encrypted here with the same
  // CredentialKey the program uses. The column name `default` is quoted because it is a reserved
  // word in SQL.
  void AddDefaultCred() {
    auto enc = utils::AesEncrypt(
        env::RunTimeCmdFlag.CredentialKey,
        Json{{"access_token", kDemoBotToken}, {"receive_message", "pull"}}.dump());
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO credential (name, user, template, `default`, parameters) VALUES (?,?,?,?,?)",
                          {"demo bot", "alice", "telegram", true, *enc})
                    .ok());
  }

  vireon::testing::FakeTelegram fake_;
  std::vector<std::unique_ptr<ConstructorOverride>> guards_;
};

// Calls the routing directly instead of going through the webhook or the poll loop, which leaves
// the saved row, the routing and the run as the things under test. The order matters: credential,
// save, enable, then the update.
TEST_P(TelegramWorkflowTest, DemoCommandRunsTheExample) {
  vireon::testing::LogCapture logs;
  AddDefaultCred();
  auto created = json::Parse(Call(controllers::WorkflowController::Create, Example()));
  ASSERT_TRUE(created.ok());
  // A refused save has no id in its response, so the default 0 makes the next assertion fail and
  // print the whole answer.
  const int64_t id = (*created)["response"].value("id", int64_t{0});
  ASSERT_GT(id, 0) << created->dump();
  auto bot = models::GetChatBotByWorkflowId(id);
  ASSERT_TRUE(bot.ok()) << bot.status().message();
  EXPECT_EQ(bot->Keyword, "/demo");
  // The row keeps the MD5 of the token and not the token itself, while the routing below is handed
  // the plain token.
  EXPECT_EQ(bot->Token, utils::MD5(kDemoBotToken));
  EXPECT_EQ(bot->Targets, "[]");
  // Saving alone does not switch the bot on; the row becomes enabled only through the Enable call
  // that follows.
  EXPECT_FALSE(bot->Enabled);
  EXPECT_EQ(Call(controllers::WorkflowController::Enable, R"({"id":)" + std::to_string(id) + "}"),
            "{\"response\":{}}\n");
  utils::Background().WaitIdle();  // the enabled-bot list is refreshed in the background
  auto bots = models::GetEnabledChatBotListFromCache();
  ASSERT_TRUE(bots.ok()) << bots.status().message();
  // Exactly one bot must be listed, since the routing below searches just this list.
  ASSERT_EQ(bots->size(), 1u);

  // The sender and the chat share the id 42, as in a private chat. The ids are numbers here, but
  // the trigger's output and the run's Executor hold them as the string "42".
  auto update = telegram::ParseUpdate(
      R"({"update_id":77,"message":{"message_id":3,"from":{"id":42,"is_bot":false,"username":"ann"},)"
      R"("chat":{"id":42,"type":"private"},"date":1700000000,"text":"/demo"}})");
  ASSERT_TRUE(update.ok());
  telegram::RouteResult routed =
      telegram::RouteTelegramUpdate(*bots, kDemoBotToken, *update, telegram::Unmatched::kReply);
  ASSERT_EQ(routed.outcome, telegram::Routed::kStarted) << routed.error.message();
  // A chat starts a run as any outside trigger does, run by the chat's user.
  auto run = models::GetExecutionById("alice", routed.execution_uid, engine());
  // The run is looked up under alice, who owns the workflow, although its Executor is the chat
  // user 42.
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->Mode, "trigger");
  EXPECT_EQ(run->Executor, "42");
  // Handing over update 77 a second time must not start a second run. It is recognised as seen, so
  // the queue still holds one run when RunQueued takes it.
  EXPECT_EQ(
      telegram::RouteTelegramUpdate(*bots, kDemoBotToken, *update, telegram::Unmatched::kReply)
          .outcome,
      telegram::Routed::kSeenBefore);

  Outcome out = RunQueued();
  EXPECT_EQ(out.status, "done") << out.error;
  ASSERT_EQ(out.nodes["trigger"].output.size(), 1u);
  // The whole object is compared, so an added or renamed field fails here. "/demo" has no
  // arguments, hence the empty cmdParameters.
  EXPECT_EQ(out.nodes["trigger"].output[0],
            (Json{{"command", "/demo"},
                  {"cmdParameters", Json::object()},
                  {"from", {{"id", "42"}, {"username", "ann"}, {"chatType", "private"}}},
                  {"origin", ""}}));
  EXPECT_EQ(out.nodes["welcome"].status, "done");
  EXPECT_EQ(out.nodes["menu"].status, "done");
  // The welcome text resolved from the trigger's output.
  EXPECT_NE(out.nodes["welcome"].parameters.value("text", "").find("<b>ann</b>"), std::string::npos);
  // Neither overridden template contacts the fake, so a recorded call would mean that a real node
  // ran.
  EXPECT_TRUE(fake_.Sent().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// The real send and button nodes: the welcome and the menu go out, a press on the menu's
// "Who am I?" resumes the run at its button node, and the reply names the presser.
class TelegramBotExampleTest : public TelegramWorkflowTest {
 protected:
  // Used both as the date of the messages and as the poll loop's clock, so a polled message is
  // zero seconds old whatever the real time is.
  static constexpr int64_t kNow = 1'700'000'000;
  // Serves as user id and chat id alike, which is why the replies are expected at this same
  // number.
  static constexpr int64_t kAnn = 42;

  // The base SetUp has just installed the overrides, so dropping the guards afterwards brings the
  // real constructors back while the fake endpoint and its bot stay. The poll offsets live outside
  // the fixture and are cleared because the test uses the same update ids on every side; an offset
  // left from an earlier side could hide them.
  void SetUp() override {
    TelegramWorkflowTest::SetUp();
    guards_.clear();  // the real nodes
    tasks::chatbot::ClearTelegramOffsets();
  }
  void TearDown() override {
    tasks::chatbot::ClearTelegramOffsets();
    TelegramWorkflowTest::TearDown();
  }

  // Hands an update to the bot's webhook with the registration's secret; the answer's body.
  std::string Webhook(const Json& update) {
    // The controller is called without a server or router, so the token has to be given twice: in
    // the path and as the route parameter a router would have taken from it.
    http::Context ctx;
    ctx.request.method = "POST";
    ctx.request.path = ctx.request.raw_path = std::string("/v1/webhook/telegram/") + kDemoBotToken;
    ctx.request.body = update.dump();
    ctx.request.params = {{"token", kDemoBotToken}};
    // The secret is derived from the token by the same function the program uses, so the header
    // matches what the handler expects of a registered webhook.
    ctx.request.headers.emplace("X-Telegram-Bot-Api-Secret-Token",
                                models::TelegramWebhookSecret(kDemoBotToken));
    http::Session session(nullptr, "", {}, true);
    controllers::BaseController c(ctx, session);
    controllers::WebHookController::Telegram(c);
    // The handler may leave work to the background group; waiting here lets the caller look at
    // queues and sent messages as soon as this returns.
    utils::Background().WaitIdle();
    return ctx.response.body;
  }
  // Queues an update for getUpdates and runs one pass of the poll loop.
  void Poll(const Json& update) {
    // The update must be queued before the pass, because with a long poll of zero seconds the pass
    // does not wait for one to arrive.
    fake_.QueueUpdate(kDemoBotToken, update);
    tasks::chatbot::PollOptions o;
    o.now = [] { return kNow; };
    o.long_poll_seconds = 0;
    // The poller lives for this one pass only; the offsets that ClearTelegramOffsets resets are
    // not part of it.
    tasks::chatbot::TelegramPoller(std::move(o)).Pass();
    utils::Background().WaitIdle();
  }

  static Json Ann() { return {{"id", kAnn}, {"is_bot", false}, {"username", "ann"}}; }
  static Json Chat() { return {{"id", kAnn}, {"type", "private"}}; }

  // The run a trigger queued, executed up to where it waits; its uid.
  std::string RunStarted() {
    // Failures are reported with EXPECT and an empty uid, since gtest's ASSERT macros cannot be
    // used in a function that returns a value. The caller stops on the empty uid.
    auto graph = models::GetTodoExecutionData(engine());
    EXPECT_TRUE(graph.ok()) << graph.status().message();
    if (!graph.ok()) return "";
    (void)tasks::executionJob(run_ends_, *graph, engine(), slots_);
    // Runs the queued nodes until none is left to run; the run itself may still be unfinished
    // because a node is waiting.
    DrainInstances();
    return graph->uid;
  }
};

// Plays the same conversation twice on one saved workflow, first by webhook and then by polling,
// so both ways must lead to the same messages and node results. Each round starts a new run and
// finishes it before the next begins.
TEST_P(TelegramBotExampleTest, DemoByWebhookAndByPollingSendsTheMenuAndAnswersThePress) {
  vireon::testing::LogCapture logs;
  AddDefaultCred();
  models::CacheAllTelegramToken();  // as start-up does; the poll loop reads the tokens there
  const int64_t id = CreateAndEnable(Example());
  ASSERT_GT(id, 0);

  struct Way {
    std::string label;
    std::function<void(const Json&)> deliver;
  };
  // A webhook delivery has an answer to check, while a poll has none, so only the first one
  // compares a body.
  const std::vector<Way> ways{
      {"webhook", [this](const Json& u) { EXPECT_EQ(Webhook(u), "{\"response\":{}}\n"); }},
      {"polling", [this](const Json& u) { Poll(u); }},
  };
  // Raised before each use and shared by both ways: the webhook sends updates 71 and 72, polling
  // 73 and 74. A repeated id would be dropped as already seen.
  int64_t update_id = 70;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.label);
    // The fake keeps the calls of the earlier round, so the counts are taken relative to this. It
    // is 0 for the webhook and 3 for polling, after the first round's welcome, menu and reply.
    const size_t before = fake_.Calls("sendMessage").size();
    way.deliver({{"update_id", ++update_id},
                 {"message",
                  {{"message_id", 3},
                   {"from", Ann()},
                   {"chat", Chat()},
                   {"date", kNow},
                   {"text", "/demo"}}}});
    const std::string uid = RunStarted();
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(Result(uid).status, "doing") << "the menu waits for a press";

    auto sent = fake_.Calls("sendMessage");
    // Two new messages, the welcome and then the menu; the reply must not go out before the press.
    ASSERT_EQ(sent.size(), before + 2);
    const auto& welcome = sent[before];
    EXPECT_EQ(welcome.params.value("chat_id", int64_t{0}), kAnn);
    EXPECT_EQ(welcome.params.value("text", ""), "Hello <b>ann</b>, this is the Vireon demo bot.");
    EXPECT_EQ(welcome.params.value("parse_mode", ""), "Html");
    EXPECT_FALSE(welcome.params.contains("reply_to_message_id")) << "a private chat";
    const auto& menu = sent[before + 1];
    EXPECT_EQ(menu.params.value("chat_id", int64_t{0}), kAnn);
    EXPECT_EQ(menu.params.value("text", ""), "What would you like to see?");
    const Json keyboard = menu.params["reply_markup"]["inline_keyboard"];
    // Three buttons, one to a row, so row[0] below is the whole row.
    ASSERT_EQ(keyboard.size(), 3u) << menu.params.dump();
    std::map<std::string, std::string> data;  // label -> callback data
    for (const auto& row : keyboard) {
      ASSERT_EQ(row.size(), 1u);
      data[row[0].value("text", "")] = row[0].value("callback_data", "");
    }
    // Only the prefix is checked. The press below returns the data exactly as the menu carried it,
    // since that is what leads back to the waiting node.
    for (const char* label : {"Who am I?", "Joke", "About"})
      EXPECT_TRUE(data[label].starts_with("inlinekeyboard#")) << label << ": " << data[label];

    // Ann presses "Who am I?" on the menu as it was sent.
    const size_t answers = fake_.Calls("answerCallbackQuery").size();
    // The message id comes from the fake's own answer to the menu, so the press refers to a
    // message that was really sent. The query id differs by way, "press-webhook" and
    // "press-polling".
    way.deliver({{"update_id", ++update_id},
                 {"callback_query",
                  {{"id", "press-" + way.label},
                   {"from", Ann()},
                   {"message",
                    {{"message_id", menu.result["message_id"]},
                     {"date", kNow},
                     {"chat", Chat()},
                     {"text", "What would you like to see?"}}},
                   {"data", data["Who am I?"]}}}});
    // The press is acknowledged during delivery, before the rest of the run is drained.
    auto answered = fake_.Calls("answerCallbackQuery");
    ASSERT_EQ(answered.size(), answers + 1);
    EXPECT_EQ(answered.back().params.value("text", ""), "OK");
    // The press only makes the waiting button node ready to go on; this runs it and the reply
    // after it.
    DrainInstances();

    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done") << out.error;
    EXPECT_EQ(out.nodes["menu"].status, "done");
    EXPECT_EQ(out.nodes["choice_whoami"].status, "done");
    EXPECT_EQ(out.nodes["reply_whoami"].status, "done");
    // The buttons that were not pressed, and the replies behind them, must not have run at all.
    for (const char* other : {"choice_joke", "choice_about", "reply_joke", "reply_about"})
      EXPECT_EQ(Runs(uid, other), 0u) << other;
    ASSERT_EQ(out.nodes["choice_whoami"].output.size(), 1u);
    EXPECT_EQ(out.nodes["choice_whoami"].output[0]["from"]["username"], "ann")
        << "the press is the button node's output";
    sent = fake_.Calls("sendMessage");
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent.back().params.value("chat_id", int64_t{0}), kAnn);
    EXPECT_EQ(sent.back().params.value("text", ""), "You are ann (Telegram id 42, private chat).");
    ExpectCountersGone(uid);
  }
  // Checked once after both rounds. The webhook path contains the token itself, so a logged path
  // that keeps the token would be caught here.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// The derived fixture is a test suite of its own to gtest and needs its own instantiation. The
// four sides are both engines, each without and with redis-server.
INSTANTIATE_TEST_SUITE_P(Sides, TelegramBotExampleTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true},
                                           Side{"fast", false}, Side{"fast", true}),
                         SideName);

INSTANTIATE_TEST_SUITE_P(Sides, TelegramWorkflowTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}, Side{"fast", false},
                                           Side{"fast", true}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
