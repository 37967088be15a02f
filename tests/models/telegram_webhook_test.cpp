/*
 * Checks how a bot's webhook is registered with Telegram and how webhook rows are kept in the
 * store. The first fixture points the API endpoint at a local fake server, so a test can choose
 * the answer and then inspect the recorded requests. The second opens a real store and follows an
 * update id from a row into the process's copy and back. Endpoint, host, salt and timeout are
 * process-wide settings, which is why the first fixture resets them around its tests.
 */
#include "models/telegram_webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "env/settings.h"
#include "models/models.h"
#include "storage/database.h"
#include "testing/fake_http.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace vireon::models {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// The part after the colon is what the log check searches for, so it must not occur in ordinary
// log text.
constexpr const char* kToken = "123:SECRET-token";

class TelegramWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    // The trailing slash is deliberate: the expected URLs have a single slash between host and
    // path.
    env::RunTimeCmdFlag.PublicHost = "https://flows.example.com/";
  }
  void TearDown() override {
    env::RunTimeCmdFlag = {};
    // Puts back a longer limit after the test that lowers it to 100 ms; otherwise later tests in
    // the process would inherit it.
    SetTelegramTimeoutMs(5000);
  }
  void Serve(std::string set_answer) {
    // The handler runs after Serve has returned, so it holds its own copy of the answer. Removal
    // succeeds whatever that answer is, which leaves the registration step to decide the result.
    server_ = std::make_unique<FakeHttpServer>([set_answer](const HttpRequest& r) {
      if (r.path.ends_with("/deleteWebhook")) return HttpResponse{200, {}, R"({"ok":true})"};
      return HttpResponse{200, {}, set_answer};
    });
    // Has to follow each server start: calling Serve again replaces the server, and the endpoint
    // must name the new one.
    env::RunTimeCmdFlag.TelegramApiEndpoint = server_->Url("");
  }
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(TelegramWebhookTest, UrlAndSecret) {
  EXPECT_EQ(TelegramWebhookUrl("t1"), "https://flows.example.com/v1/webhook/telegram/t1");
  // Both trailing slashes go, not just one.
  env::RunTimeCmdFlag.PublicHost = "http://h:8080//";
  EXPECT_EQ(TelegramWebhookUrl("t1"), "http://h:8080/v1/webhook/telegram/t1");
  // The secret is 32 lowercase hex digits, repeatable for the same id and salt; changing either
  // one gives a different secret.
  std::string secret = TelegramWebhookSecret("t1");
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret, TelegramWebhookSecret("t1"));
  EXPECT_NE(secret, TelegramWebhookSecret("t2"));
  env::RunTimeCmdFlag.Salt = "other";
  EXPECT_NE(secret, TelegramWebhookSecret("t1"));
}

TEST_F(TelegramWebhookTest, SetRemovesFirstThenRegistersWithBothFields) {
  Serve(R"({"ok":true,"result":true,"description":"Webhook was set"})");
  // Capturing starts before the call, so lines logged during both requests are searched for the
  // token.
  vireon::testing::LogCapture logs;
  auto answer = SetTelegramWebhook(kToken);
  ASSERT_TRUE(answer.error.ok()) << answer.error.message();
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, std::string("/bot") + kToken + "/deleteWebhook");
  EXPECT_EQ(reqs[1].path, std::string("/bot") + kToken + "/setWebhook");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.headers.at("content-type").starts_with("multipart/form-data; boundary="));
    auto url = r.body.find("name=\"url\"");
    auto secret = r.body.find("name=\"secret_token\"");
    ASSERT_NE(url, std::string::npos);
    ASSERT_NE(secret, std::string::npos);
    EXPECT_LT(url, secret);
    EXPECT_NE(r.body.find(TelegramWebhookSecret(kToken)), std::string::npos);
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET-token"), std::string::npos) << line;
}

// An "ok":true answer is not enough: this one differs from the accepted answer in its description
// and is reported as an error. The message shows the webhook URL with *** in place of the token.
TEST_F(TelegramWebhookTest, OtherAnswersAreFailures) {
  Serve(R"({"ok":true,"result":true,"description":"Webhook is already set"})");
  auto answer = SetTelegramWebhook(kToken);
  EXPECT_EQ(answer.error.message(),
            "Webhook:https://flows.example.com/v1/webhook/telegram/***Error:Webhook is already set");
  Serve("<html>bad gateway</html>");
  answer = SetTelegramWebhook(kToken);
  EXPECT_FALSE(answer.error.ok());
  // An answer that is not JSON is an error too, yet its raw text is still handed to the caller.
  EXPECT_EQ(answer.body, "<html>bad gateway</html>");
}

TEST_F(TelegramWebhookTest, SlowServerTimesOut) {
  // The server waits 300 ms, three times this limit, so the call gives up before an answer
  // arrives.
  SetTelegramTimeoutMs(100);
  server_ = std::make_unique<FakeHttpServer>([](const HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return HttpResponse{200, {}, "{}"};
  });
  env::RunTimeCmdFlag.TelegramApiEndpoint = server_->Url("");
  auto answer = SetTelegramWebhook(kToken);
  EXPECT_FALSE(answer.error.ok());
  // The token is part of the request path, so a timeout message that quoted the URL would expose
  // it.
  EXPECT_EQ(answer.error.message().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vireon::models

namespace vireon::models {
namespace {

// The rows of "telegram_webhook" and the process's copy of those of enabled workflows.
class TelegramWebhookRowsTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override { OpenStore({}, {.register_models = RegisterModels, .db_prefix = "tgrows"}); }
  void TearDown() override {
    ReloadTelegramAccessTokenToWorkflowIds();  // the store goes: so does the copy
    CloseStore();
  }
  int64_t Workflow(bool enabled) {
    auto r = db_->Exec("INSERT INTO workflow (name, user, enabled, engine, apps) VALUES ('w','alice',?,'standard','{}')",
                       {enabled});
    // An id of 0 stands for a failed insert.
    return r.ok() ? r->last_insert_id : 0;
  }
  // The token is the same for all rows; tests tell them apart by cred and workflow.
  void Row(int64_t cred, int64_t workflow, int64_t last) {
    ASSERT_TRUE(db_->Exec("INSERT INTO telegram_webhook (token, cred_id, workflow_id, last_update_id) VALUES "
                          "(?,?,?,?)",
                          {"bot", cred, workflow, last})
                    .ok());
  }
};

TEST_F(TelegramWebhookRowsTest, RowsOfEnabledWorkflowsAreHeldAndWrittenBack) {
  // Two rows differing in the enabled flag show the filter: the read returns the row of the first
  // workflow alone.
  const int64_t on = Workflow(true), off = Workflow(false);
  Row(1, on, 5);
  Row(2, off, 6);
  auto rows = GetAllTelegramWebHook();
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].WorkflowId, on);
  ReloadTelegramAccessTokenToWorkflowIds();
  ASSERT_EQ(TelegramAccessTokenToWorkflowIds().size(), 1u);
  // The store moved on; the write-back puts the held value back.
  EXPECT_EQ(*UpdateLastUpdateId(1, on, 9), 1);
  // The copy was loaded while the row held 5, and the direct update to 9 does not reach it.
  // Writing the copy back therefore turns 9 into 5 again.
  UpdateTelegramAccessTokenToWorkflowIds();
  EXPECT_EQ(db_->QueryRow("SELECT last_update_id FROM telegram_webhook WHERE cred_id=1")->Int("last_update_id"), 5);
  auto session = db_->Borrow();
  ASSERT_TRUE(session.ok());
  // Deletes by workflow id on the caller's session; the row of the disabled workflow stays,
  // leaving a count of 1.
  EXPECT_EQ(*DeleteTelegramWebHook(*session, on), 1);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM telegram_webhook")->Int("n"), 1);
}

}  // namespace
}  // namespace vireon::models
