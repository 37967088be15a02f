/*
 * Drives BotAPI against a fake Bot API held by the fixture and checks both what the client returns
 * and what the fake received. The fixture registers a bot and sets the process-wide endpoint flag,
 * which must happen before BotAPI::New because that calls getMe at once. The tests then queue
 * updates, files or faults on the fake, call the client and read the recorded calls back. A
 * recurring check is that the token stays out of errors and logs. The last test needs no server:
 * it pins the JSON that ParseUpdate and UpdateText make of an update.
 */
#include "pkg/telegram/client.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "testing/fake_http.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vireon::telegram {
namespace {

// The word SECRET is the marker the tests search for in errors and log lines to prove that no part
// of the token's second half got out.
constexpr const char* kToken = "4242:SECRET-bot-token";

class TelegramClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddBot(kToken, 4242, "vireon_bot");
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
  }
  // The flags are process-wide, so they go back to their defaults; otherwise a later test would
  // inherit the address of a fake that is gone.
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
  // Zero means "no reply": the second message reaches the fake without the reply_to=7 that the
  // first one carries.
  m.ReplyToMessageID = 0;
  ASSERT_TRUE(api->Send(m).ok());
  EXPECT_EQ(fake_.Sent(), (std::vector<std::string>{"-100:hé \"there\" reply_to=7", "-100:hé \"there\""}));
  auto calls = fake_.Calls();
  // One getMe from New and two sendMessage calls, in that order; the indexes below rely on it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[1].token, kToken);
  // A message without a parse mode must leave the parameter out altogether, not send it empty.
  EXPECT_FALSE(calls[2].params.contains("parse_mode"));

  // The service's refusals come back as its description.
  fake_.Fail("sendMessage", 400, "Bad Request: chat not found", 1);
  EXPECT_EQ(api->Send(m).status().message(), "Bad Request: chat not found");
  EXPECT_TRUE(api->Send(m).ok()) << "only the next call failed";
  // The log check comes last so that it covers the successful calls as well as the refused one.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(TelegramClientTest, RefusalsAndTransportErrorsNeverCarryTheToken) {
  // This token was not added to the fake, so its getMe is refused and New returns the error
  // instead of a client.
  auto refused = BotAPI::New("1:SECRET-unknown");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "Unauthorized");

  env::RunTimeCmdFlag.TelegramApiEndpoint =
      "http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort());
  // Nothing listens on the port, so the failure comes from the transport. Such errors start with
  // the method name, while refusals by the service carry the bare description.
  auto down = BotAPI::New(kToken, 2000);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().message().starts_with("getMe: ")) << down.status().message();
  EXPECT_EQ(down.status().message().find("SECRET"), std::string::npos) << down.status().message();

  // An answer that names the token is masked.
  env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
  // The fake puts the received token into its own description, so the client has to mask text that
  // came from outside, not just the URLs it builds.
  fake_.Answer("getMe", [](const vireon::testing::BotCall& c) {
    return vireon::testing::FakeTelegram::Reply{nullptr, 409, "Conflict: token " + c.token + " in use"};
  });
  EXPECT_EQ(BotAPI::New(kToken).status().message(), "Conflict: token *** in use");
}

TEST_F(TelegramClientTest, UpdatesFromTheAskedOffsetOn) {
  auto api = BotAPI::New(kToken);
  ASSERT_TRUE(api.ok());
  // Queued out of order on purpose: the updates must still come back as 41, 42, 43.
  for (int64_t id : {43, 41, 42})
    fake_.QueueUpdate(kToken, {{"update_id", id}, {"message", {{"message_id", id}, {"text", "/demo"}}}});
  // Returns the update ids of one GetUpdates call. The third field, the timeout, is 0 so that an
  // empty queue answers at once.
  auto ids = [&](int64_t offset, int64_t limit) {
    std::vector<int64_t> out;
    auto r = api->GetUpdates({offset, limit, 0});
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (r.ok())
      for (const auto& u : *r) out.push_back(u.UpdateID);
    return out;
  };
  EXPECT_EQ(ids(0, 100), (std::vector<int64_t>{41, 42, 43})) << "offset 0 confirms nothing";
  // Asking from 42 confirms everything below it, so 41 is gone for good; 42 itself stays queued
  // although it was just returned, as the next call shows.
  EXPECT_EQ(ids(42, 1), (std::vector<int64_t>{42}));
  EXPECT_EQ(ids(0, 100), (std::vector<int64_t>{42, 43})) << "41 was confirmed";
  // Offset 44 lies past the last id, and an empty list counts as success, not as an error.
  EXPECT_EQ(ids(44, 100), (std::vector<int64_t>{}));
  auto call = fake_.Calls("getUpdates").back();
  EXPECT_EQ(call.params["offset"], 44);
  EXPECT_EQ(call.params["timeout"], 0);
}

TEST_F(TelegramClientTest, MediaUploadsForwardsAnswersAndFiles) {
  auto api = BotAPI::New(kToken);
  ASSERT_TRUE(api.ok());
  MediaConfig photo;
  photo.ChatID = 9;
  photo.Kind = "photo";
  photo.Upload = true;
  photo.FileName = "a b.jpg";
  // Bytes that are not valid UTF-8, a line break and a dash sequence resembling a multipart
  // boundary: the upload has to carry them unchanged.
  photo.Content = "\xff\xd8 bytes\r\n--x";
  photo.Caption = "look";
  photo.ReplyMarkup = {{"inline_keyboard", json::Json::array({json::Json::array({{{"text", "ok"}}})})}};
  auto sent = api->SendMedia(photo);
  ASSERT_TRUE(sent.ok()) << sent.status().message();
  ASSERT_EQ(sent->Photo.size(), 1u);
  auto call = fake_.Calls("sendPhoto").at(0);
  // In an upload the parameters travel as form text, so the number 9 arrives as "9" and the markup
  // as a JSON string that must be parsed again. The forwardMessage call below sends real JSON
  // numbers.
  EXPECT_EQ(call.params["chat_id"], "9");
  EXPECT_EQ(call.params["caption"], "look");
  EXPECT_EQ(json::Parse(call.params["reply_markup"].get<std::string>()).value(), photo.ReplyMarkup);
  EXPECT_EQ(call.files["photo"].filename, "a b.jpg");
  EXPECT_EQ(call.files["photo"].content, photo.Content);

  MediaConfig doc;
  doc.ChatID = 9;
  doc.Kind = "document";
  // With Upload left unset, the reference goes out as an ordinary parameter named after the kind,
  // and no file part is sent.
  doc.FileRef = "https://example.invalid/r.pdf";
  ASSERT_TRUE(api->SendMedia(doc).ok());
  call = fake_.Calls("sendDocument").at(0);
  EXPECT_EQ(call.params["document"], doc.FileRef);
  EXPECT_TRUE(call.files.empty());
  // The kind selects the API method, as "photo" led to sendPhoto; a kind that SendMedia does not
  // handle is an error.
  doc.Kind = "sticker";
  EXPECT_FALSE(api->SendMedia(doc).ok());

  auto fwd = api->ForwardMessage(5, 6, 7);
  ASSERT_TRUE(fwd.ok());
  EXPECT_EQ(fwd->Chat->ID, 5);
  // Three different numbers expose swapped arguments: the target chat comes first, then the source
  // chat, then the message.
  EXPECT_EQ(fake_.Calls("forwardMessage").at(0).params,
            (json::Json{{"chat_id", 5}, {"from_chat_id", 6}, {"message_id", 7}}));
  EXPECT_TRUE(api->AnswerCallbackQuery("q1", "OK").ok());
  EXPECT_EQ(fake_.Calls("answerCallbackQuery").at(0).params["text"], "OK");

  fake_.AddFile("F1", "photos/file_1.jpg", "JPEG");
  auto file = api->GetFile("F1");
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_EQ(file->FilePath, "photos/file_1.jpg");
  // The size is the length of the content "JPEG", 4 bytes.
  EXPECT_EQ(file->FileSize, 4);
  EXPECT_EQ(api->FileURL("p"), fake_.Url() + "/file/bot" + kToken + "/p");
  vireon::testing::TempDir dir;
  ASSERT_TRUE(api->DownloadFile(file->FilePath, dir.File("got.jpg"), 2000).ok());
  EXPECT_EQ(vireon::testing::ReadFile(dir.File("got.jpg")), "JPEG");
  // Downloads answer with plain HTTP statuses rather than the API's JSON description, hence the
  // different wording of the error.
  Status missing = api->DownloadFile("photos/none.jpg", dir.File("none.jpg"), 2000);
  EXPECT_EQ(missing.message(), "download file: http status 404");
  EXPECT_FALSE(api->GetFile("F2").ok());
}

// The service's faults: a refused token, a server error, and a refusal inside a 200 answer.
TEST_F(TelegramClientTest, FaultsComeBackAsErrorsWithoutTheToken) {
  // The client is made before any fault is set, so its getMe succeeds and the faults hit the later
  // calls.
  auto api = BotAPI::New(kToken);
  ASSERT_TRUE(api.ok());
  struct Case {
    int code, http_status;
    std::string description, want;
  };
  // The second case is a refusal inside an HTTP 200 answer, so the client must look at the body
  // and not just at the status. The third has no description, and the message falls back to the
  // HTTP status.
  for (const Case& c : std::vector<Case>{{500, 0, "Internal Server Error", "Internal Server Error"},
                                         {400, 200, "Bad Request: wrong offset", "Bad Request: wrong offset"},
                                         {500, 0, "", "http status 500"}}) {
    fake_.Fail("getUpdates", c.code, c.description, 1, c.http_status);
    auto r = api->GetUpdates({1, 100, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
  }
  // A successful answer of the wrong shape, an object where a list is due, must also be an error
  // and not an empty list.
  fake_.Answer("getUpdates", [](const vireon::testing::BotCall&) {
    return vireon::testing::FakeTelegram::Reply{json::Json{{"not", "a list"}}, 0, ""};
  });
  EXPECT_FALSE(api->GetUpdates({}).ok());

  // The client already exists, so the calls below fail as wanted only if it reads the endpoint
  // flag at each call rather than keeping the one from New.
  env::RunTimeCmdFlag.TelegramApiEndpoint =
      "http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort());
  for (const Status& st : std::vector<Status>{api->GetUpdates({}).status(), api->AnswerCallbackQuery("q", ""),
                                             api->DownloadFile("x", "/nonexistent/x", 1000)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().find("SECRET"), std::string::npos) << st.message();
  }
}

// The trigger data of a Telegram run: the update re-encoded by the records, which keeps their
// fields in order, drops unknown ones and writes absent objects null, texts "" and numbers 0.
// Expressions and the editor read these keys: a change here is a change of what they see.
TEST(TelegramUpdateTest, GoldenTriggerData) {
  // The input has chat before date and photo last, and carries is_premium and entities, which the
  // records do not know. The expected text shows the records' order instead and has neither of the
  // two.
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
  // Encoding what was parsed from the encoded text must change nothing, so trigger data can be
  // read and written again without drifting.
  EXPECT_EQ(UpdateText(*ParseUpdate(UpdateText(*u))), UpdateText(*u)) << "stable once re-encoded";

  // A button press has no message of its own here, so Message stays empty and code that reads it
  // must check first.
  auto press = ParseUpdate(R"({"update_id":2,"callback_query":{"id":"q","from":{"id":5},"data":"inlinekeyboard#3"}})");
  ASSERT_TRUE(press.ok());
  EXPECT_FALSE(press->Message);
  EXPECT_EQ(press->CallbackQuery->Data, "inlinekeyboard#3");
  EXPECT_FALSE(ParseUpdate("not json").ok());
  // Valid JSON with a field of the wrong type is refused too; the id is not quietly read as 0.
  EXPECT_FALSE(ParseUpdate(R"({"update_id":"x"})").ok());
}

}  // namespace
}  // namespace vireon::telegram
