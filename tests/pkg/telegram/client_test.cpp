#include "pkg/telegram/client.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "testing/fake_http.h"
#include "testing/log_capture.h"

namespace vireon::telegram {
namespace {

constexpr const char* kToken = "4242:SECRET-bot-token";

class TelegramClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddBot(kToken, 4242, "vireon_bot");
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
  }
  void TearDown() override { env::RunTimeCmdFlag = {}; }
  vireon::testing::FakeTelegram fake_;
};

TEST_F(TelegramClientTest, ChecksTheTokenAndSendsMessages) {
  vireon::testing::LogCapture logs;
  auto api = BotAPI::New(kToken);
  ASSERT_TRUE(api.ok()) << api.status().message();
  EXPECT_EQ(api->Self().UserName, "vireon_bot");
  EXPECT_EQ(api->Self().ID, 4242);

  MessageConfig m;
  m.ChatID = -100;
  m.Text = "hé \"there\"";
  m.ReplyToMessageID = 7;
  auto sent = api->Send(m);
  ASSERT_TRUE(sent.ok()) << sent.status().message();
  EXPECT_EQ(sent->Chat->ID, -100);
  EXPECT_EQ(sent->Text, m.Text);
  m.ReplyToMessageID = 0;
  ASSERT_TRUE(api->Send(m).ok());
  EXPECT_EQ(fake_.Sent(), (std::vector<std::string>{"-100:hé \"there\" reply_to=7", "-100:hé \"there\""}));
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[1].token, kToken);
  EXPECT_FALSE(calls[2].params.contains("parse_mode"));

  // The service's refusals come back as its description.
  fake_.Fail("sendMessage", 400, "Bad Request: chat not found", 1);
  EXPECT_EQ(api->Send(m).status().message(), "Bad Request: chat not found");
  EXPECT_TRUE(api->Send(m).ok()) << "only the next call failed";
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(TelegramClientTest, RefusalsAndTransportErrorsNeverCarryTheToken) {
  auto refused = BotAPI::New("1:SECRET-unknown");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "Unauthorized");

  env::RunTimeCmdFlag.TelegramApiEndpoint =
      "http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort());
  auto down = BotAPI::New(kToken, 2000);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().message().starts_with("getMe: ")) << down.status().message();
  EXPECT_EQ(down.status().message().find("SECRET"), std::string::npos) << down.status().message();

  // An answer that names the token is masked.
  env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
  fake_.Answer("getMe", [](const vireon::testing::BotCall& c) {
    return vireon::testing::FakeTelegram::Reply{nullptr, 409, "Conflict: token " + c.token + " in use"};
  });
  EXPECT_EQ(BotAPI::New(kToken).status().message(), "Conflict: token *** in use");
}

// The trigger data of a Telegram run: the update re-encoded by the records, which keeps their
// fields in order, drops unknown ones and writes absent objects null, texts "" and numbers 0.
// Expressions and the editor read these keys: a change here is a change of what they see.
TEST(TelegramUpdateTest, GoldenTriggerData) {
  const std::string received = R"({"update_id":901,"message":{"message_id":12,"from":{"id":1234567,"is_bot":false,
    "first_name":"Ann","username":"ann","language_code":"en","is_premium":true},"chat":{"id":-1001,"type":"group",
    "title":"Team"},"date":1700000000,"text":"/report -d 3","entities":[{"type":"bot_command","offset":0,"length":7}],
    "document":{"file_id":"D1","file_unique_id":"u1","file_name":"a.pdf","mime_type":"application/pdf","file_size":42},
    "photo":[{"file_id":"P0","file_unique_id":"p0","width":90,"height":60,"file_size":1}]}})";
  auto u = ParseUpdate(received);
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(UpdateText(*u),
            R"({"update_id":901,"message":{"message_id":12,"from":{"id":1234567,"is_bot":false,"first_name":"Ann",)"
            R"("last_name":"","username":"ann","language_code":"en"},"date":1700000000,"chat":{"id":-1001,)"
            R"("type":"group","title":"Team","username":"","first_name":"","last_name":""},"text":"/report -d 3",)"
            R"("caption":"","animation":null,"audio":null,"document":{"file_id":"D1","file_unique_id":"u1",)"
            R"("thumbnail":null,"file_name":"a.pdf","mime_type":"application/pdf","file_size":42},)"
            R"("photo":[{"file_id":"P0","file_unique_id":"p0","width":90,"height":60,"file_size":1}],)"
            R"("video":null,"video_note":null,"voice":null},"edited_message":null,"channel_post":null,)"
            R"("edited_channel_post":null,"callback_query":null})");
  EXPECT_EQ(UpdateText(*ParseUpdate(UpdateText(*u))), UpdateText(*u)) << "stable once re-encoded";

  auto press = ParseUpdate(R"({"update_id":2,"callback_query":{"id":"q","from":{"id":5},"data":"inlinekeyboard#3"}})");
  ASSERT_TRUE(press.ok());
  EXPECT_FALSE(press->Message);
  EXPECT_EQ(press->CallbackQuery->Data, "inlinekeyboard#3");
  EXPECT_FALSE(ParseUpdate("not json").ok());
  EXPECT_FALSE(ParseUpdate(R"({"update_id":"x"})").ok());
}

}  // namespace
}  // namespace vireon::telegram
