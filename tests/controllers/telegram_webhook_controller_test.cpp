// The Telegram webhook in process: the bot's secret header, refusals that send nothing, and
// updates of any age routed like the poller's, against the fake Bot API.

#include <gtest/gtest.h>

#include "controllers/webhook_controller.h"
#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "http/context.h"
#include "http/session.h"
#include "models/models.h"
#include "models/telegram_webhook.h"
#include "pkg/telegram/routing.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

using json::Json;

// The text after the colon doubles as a marker: both tests search the captured log lines for
// "SECRET", so a bot token written to a log fails them. The 909 in front is also the id the bot is
// registered under in SetUp.
constexpr const char* kToken = "909:SECRET-hook";

// Runs the webhook handler directly, with no server or router. SetUp opens a store and points the
// process-wide settings at the fake Bot API, so what the handler sends can be read back from
// fake_.
class TelegramWebhookTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "tghook"});
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    env::RunTimeCmdFlag.Salt = "pepper";
    fake_.AddBot(kToken, 909, "hook_bot");
  }
  void TearDown() override {
    // Background work may still use the store and the settings, so it has to finish before either
    // is taken away.
    utils::Background().WaitIdle();
    CloseStore();
    // The settings belong to the process; resetting the whole record keeps this fake's URL and the
    // salt out of the next test.
    env::RunTimeCmdFlag = {};
  }
  // A nullopt secret leaves the header out altogether, which is a different case from sending a
  // wrong one. The default token is the registered bot's.
  std::string Post(const std::string& body, std::optional<std::string> secret,
                   const std::string& token = kToken) {
    http::Context ctx;
    ctx.request.method = "POST";
    ctx.request.path = ctx.request.raw_path = "/v1/webhook/telegram/" + token;
    ctx.request.body = body;
    // No router runs here, so the path parameter the handler reads is filled in by hand to match
    // the path.
    ctx.request.params = {{"token", token}};
    if (secret) ctx.request.headers.emplace("X-Telegram-Bot-Api-Secret-Token", *secret);
    http::Session session(nullptr, "", {}, true);
    BaseController c(ctx, session);
    WebHookController::Telegram(c);
    // The handler may hand work to the background group. Waiting here lets callers check the
    // fake's calls and the store as soon as Post returns.
    utils::Background().WaitIdle();
    std::string body_text = ctx.response.body;
    while (!body_text.empty() && body_text.back() == '\n') body_text.pop_back();
    return body_text;
  }
  // Sender and chat share the id 77, so an answer to this message appears in fake_.Sent() as "77:"
  // followed by its text.
  static std::string Message(int64_t update_id, const std::string& text,
                             int64_t date = 1700000000) {
    return Json{{"update_id", update_id},
                {"message",
                 {{"message_id", 3},
                  {"date", date},
                  {"text", text},
                  {"from", {{"id", 77}, {"username", "ann"}}},
                  {"chat", {{"id", 77}, {"type", "private"}}}}}}
        .dump();
  }

  vireon::testing::FakeTelegram fake_;
};

TEST_F(TelegramWebhookTest, RefusalsSendNothing) {
  vireon::testing::LogCapture logs;
  const std::string denied =
      R"({"response":{"error":{"code":"permissionDenied","message":"permissionDenied"}}})";
  const std::string invalid =
      R"({"response":{"error":{"code":"requestError.invalidParams","message":"Invalid Token"}}})";
  const std::string secret = models::TelegramWebhookSecret(kToken);
  std::string wrong = secret;
  // Swaps the first character for one that must differ: 'a' becomes 'b', anything else becomes
  // 'a'. The length stays the same, so only comparing the content can tell the two apart.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string label, body;
    std::optional<std::string> secret;
    std::string token, want;
  };
  // The first four cases fail on the secret and get permissionDenied. The last two carry the right
  // secret and get "Invalid Token" instead, one for a body that does not parse and one for an
  // empty token.
  const std::vector<Case> cases{
      {"no secret", Message(1, "/demo"), std::nullopt, kToken, denied},
      {"wrong secret", Message(2, "/demo"), wrong, kToken, denied},
      {"shorter secret", Message(3, "/demo"), secret.substr(1), kToken, denied},
      {"another bot's secret", Message(4, "/demo"), models::TelegramWebhookSecret("1:other"),
       kToken, denied},
      {"not json", "not json", secret, kToken, invalid},
      {"no token", Message(5, "/demo"), secret, "", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.body, c.secret, c.token), c.want) << c.label;
  EXPECT_TRUE(fake_.Calls().empty()) << "nothing sent to the chat the body names";
  // A refused update must leave no row behind either, not just send no message.
  EXPECT_EQ(db_->QueryRow("select count(*) as n from telegram_msg")->Int("n"), 0);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(TelegramWebhookTest, UpdatesOfAnyAgeAreHandled) {
  vireon::testing::LogCapture logs;
  const std::string secret = models::TelegramWebhookSecret(kToken);
  const std::string ok = R"({"response":{}})";
  // An hour-old message with no matching command is answered "Invalid Command".
  EXPECT_EQ(Post(Message(10, "/nothing", 1), secret), ok);
  // Comparing the whole list also proves that exactly one message went out, to chat 77.
  EXPECT_EQ(fake_.Sent(),
            (std::vector<std::string>{std::string("77:") + telegram::kInvalidCommand}));
  // An edited message: nobody to answer.
  EXPECT_EQ(Post(Json{{"update_id", 11}, {"edited_message", {{"message_id", 1}}}}.dump(), secret),
            ok);
  // A press whose handling fails is answered {} too.
  EXPECT_EQ(Post(Json{{"update_id", 12},
                      {"callback_query", {{"id", "q"}, {"data", "inlinekeyboard#999"}}}}
                     .dump(),
                 secret),
            ok);
  EXPECT_EQ(
      Post(Json{{"update_id", 13}, {"channel_post", {{"message_id", 1}, {"text", "news"}}}}.dump(),
           secret),
      ok);
  // Still the single answer from the first update: the edited message, the failed press and the
  // channel post added none.
  EXPECT_EQ(fake_.Sent().size(), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace vireon::controllers
