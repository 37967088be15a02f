// The forward and receive-inline-keyboard-event nodes on a real store against the fake Bot API.

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/telegram/telegram.h"
#include "apps/telegram/telegram_store_fixture.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/user_space.h"
#include "models/wait.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"
#include "utils/thread_group.h"

namespace vireon::apps::testing {
namespace {

// The word SECRET is there to be searched for: printed nodes must not contain it. The part before
// the colon equals the bot id given to the fixture.
constexpr const char* kToken = "321:SECRET-nodes";

class TelegramNodesTest : public TelegramStoreTest {
 protected:
  TelegramNodesTest() : TelegramStoreTest(kToken, 321, "nodes_bot") {}
  // The arguments are Json so that tests can pass texts where numbers are expected.
  Json Forward(Json chat, Json from, Json message) {
    return {{"cred", cred_}, {"chat_id", chat}, {"from_chat_id", from}, {"message_id", message}};
  }
};

Constructor ForwardRow() { return RowOf(telegram::TelegramApps(), "forward-telegram-message"); }
Constructor ReceiveRow() {
  return RowOf(telegram::TelegramApps(), "receive-inline-keyboard-event");
}

TEST_F(TelegramNodesTest, ForwardBuildsFromExactlyItsFourParameters) {
  const std::string wrapped =
      "App Name:node one,Template: forward-telegram-message,error:chat_id/from_chat_id/message_id "
      "should be set";
  // All four required entries are valid here, so only the surplus one can cause the refusal.
  Json five = Forward(1, 2, 3);
  five["caption"] = "left over";
  struct Case {
    std::string label;
    Json params;
    std::string error;
  };
  // An empty error means the node builds. A wrong number of entries is reported plainly, while an
  // unusable value such as "abc" gets the message wrapped with app name and template; "42" passes
  // because it reads as a number.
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
  // The chat id is negative and the message id is text, to show that the first is kept and the
  // second reaches the service as the number 42.
  auto node = Build(ForwardRow(), Describe("forward-telegram-message", Forward(-1001, 5, "42")));
  ASSERT_TRUE(node);
  auto r = node->Run();
  EXPECT_TRUE(r.finished);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(fake_.Calls("forwardMessage").at(0).params,
            (Json{{"chat_id", -1001}, {"from_chat_id", 5}, {"message_id", 42}}));
  // The refusal is set for the same node that has just succeeded. The run still counts as
  // finished, with a null output and the service's own description as its error.
  fake_.Fail("forwardMessage", 400, "Bad Request: message to forward not found", 1);
  r = node->Run();
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.output.is_null());
  EXPECT_EQ(r.error.message(), "Bad Request: message to forward not found");
  // The printed node shows its parameters but not the token.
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
  // Stored data that parses as JSON is output as that value, other text is output as it stands,
  // and empty data means no press yet: unfinished, null output and no error.
  const std::vector<Case> cases{{"object", "{}", true, Json::object()},
                                {"word", "pressed", true, "pressed"},
                                {"list", "[1]", true, Json::array({1})},
                                {"nothing", "", false, Json()}};
  // The cases share one run and one node name, so a fresh index per case keeps their stored rows
  // apart.
  int64_t index = 0;
  for (const auto& c : cases) {
    models::AppInst a = InstOf(uid, "n1");
    a.Index = ++index;
    a.TriggerData = c.data;
    // The row has to be stored before the node runs, since the node takes the press from the
    // store.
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
    // Resume reports unfinished in each case, even where Run has just finished with an output.
    EXPECT_FALSE(node->Resume(Json()).finished) << "a resume does not run it";
  }
}

}  // namespace
}  // namespace vireon::apps::testing

namespace vireon::apps::testing {
namespace {

// Gives each test a temporary user-space root in which alice's files lie under alice/. The root is
// process-wide, so TearDown clears it. The download and send tests build on this class too.
class UploadNodeTest : public TelegramNodesTest {
 protected:
  void SetUp() override {
    TelegramNodesTest::SetUp();
    models::SetUserSpaceRoot(space_.path());
  }
  void TearDown() override {
    models::SetUserSpaceRoot("");
    TelegramNodesTest::TearDown();
  }
  // A node that fails to build gives a default result, so construction errors are checked with
  // BuildError instead.
  base::RunResult Upload(const std::string& path) {
    auto node = Build(RowOf(telegram::TelegramApps(), "upload-local-file-to-telegram"),
                      Describe("upload-local-file-to-telegram",
                               Json{{"cred", cred_}, {"chat_id", 7}, {"filepath", path}}));
    if (!node) return {};
    return node->Run();
  }
  // Looks only below alice's folder; files of other users have to be checked through space_
  // directly.
  bool Exists(const std::string& relative) {
    return std::filesystem::exists(space_.File("alice/" + relative));
  }
  vireon::testing::TempDir space_;
};

TEST_F(UploadNodeTest, SendsByExtensionAndConsumesTheFile) {
  struct Case {
    std::string file, given, method;
  };
  // The extension picks the method without regard to case, and a name without one goes out as a
  // document. The given path may carry the prefix space/alice/ or surrounding blanks and still
  // names the same file.
  const std::vector<Case> cases{{"in/report.PDF", "in/report.PDF", "sendDocument"},
                                {"clip.MP4", "clip.MP4", "sendVideo"},
                                {"p.jpeg", "space/alice/p.jpeg", "sendPhoto"},
                                {"a.gif", " a.gif ", "sendAnimation"},
                                {"s.mp3", "s.mp3", "sendAudio"},
                                {"noext", "noext", "sendDocument"}};
  for (const auto& c : cases) {
    space_.Write("alice/" + c.file, "bytes of " + c.file);
    auto r = Upload(c.given);
    ASSERT_TRUE(r.error.ok()) << c.file << ": " << r.error.message();
    EXPECT_EQ(r.output, "ok") << c.file;
    // Calls pile up over the loop, and sendDocument is used by both the first and the last case,
    // so the latest call is the one to check.
    auto call = fake_.Calls(c.method).back();
    // Without a slash rfind returns npos, and adding 1 wraps to 0, so "clip.MP4" stays whole;
    // "in/report.PDF" has its slash at 2 and gives "report.PDF".
    const std::string name = c.file.substr(c.file.rfind('/') + 1);
    EXPECT_EQ(call.params["caption"], name) << c.file;
    // An upload shows its chat id as text, unlike the forward call, whose ids arrive as numbers.
    EXPECT_EQ(call.params["chat_id"], "7");
    // The first file is taken whatever its field is called, because the method differs from case
    // to case.
    EXPECT_EQ(call.files.begin()->second.filename, name);
    EXPECT_EQ(call.files.begin()->second.content, "bytes of " + c.file);
    EXPECT_FALSE(Exists(c.file)) << c.file << " consumed";
  }
}

TEST_F(UploadNodeTest, LimitsAndRefusals) {
  // The limit is inclusive: a file of exactly kMaxUploadBytes is sent, and one byte more is
  // refused.
  space_.Write("alice/exact.bin", std::string(telegram::kMaxUploadBytes, 'x'));
  EXPECT_EQ(Upload("exact.bin").output, "ok");
  space_.Write("alice/big.bin", std::string(telegram::kMaxUploadBytes + 1, 'x'));
  auto big = Upload("big.bin");
  EXPECT_EQ(big.error.message(), "file larger than 5 MiB");
  // A file that is too large is removed as well, although it was not sent.
  EXPECT_FALSE(Exists("big.bin"));
  // The single call belongs to exact.bin, so the size check comes before anything goes to the
  // service.
  EXPECT_EQ(fake_.Calls("sendDocument").size(), 1u);

  // A path of blanks is no error: the run reports that it ignored it.
  EXPECT_EQ(Upload("   ").output, "empty filepath, ignore");
  EXPECT_EQ(Upload("missing.txt").error.message(), "missing.txt is not exist");
  // The capital H keeps this from being taken as an address, so it is looked up as a file. The
  // send node differs: it accepts an upper-case scheme.
  EXPECT_EQ(Upload("Http://x/a.txt").error.message(), "Http://x/a.txt is not exist")
      << "a local path";
  space_.Write("bob/secret.txt", "bob's");
  // This node deletes what it handles, so a path climbing out of alice's folder must be stopped
  // before both the send and the removal.
  EXPECT_FALSE(Upload("../bob/secret.txt").error.ok());
  EXPECT_TRUE(std::filesystem::exists(space_.File("bob/secret.txt")))
      << "nothing outside is deleted";
  space_.Write("alice/folder/keep.txt", "k");
  // Refusing a folder must also leave its content in place, since removing it would take keep.txt
  // along.
  EXPECT_FALSE(Upload("folder").error.ok());
  EXPECT_TRUE(Exists("folder/keep.txt")) << "a folder is not consumed";
  // A fourth entry is refused although the three needed ones are present.
  EXPECT_EQ(
      BuildError(
          RowOf(telegram::TelegramApps(), "upload-local-file-to-telegram"),
          Describe("upload-local-file-to-telegram",
                   Json{{"cred", cred_}, {"chat_id", 7}, {"filepath", "a"}, {"caption", "x"}})),
      "invalid parameters, credential/chat_id/filepath is required");
}

TEST_F(UploadNodeTest, FetchesAnAddressUnderItsDecodedName) {
  // The last path segment becomes the file name with its escapes decoded: a%20b.jpg gives "a
  // b.jpg".
  EXPECT_EQ(telegram::FetchedFileName("http://h/x/a%20b.jpg"), "a b.jpg");
  // Here the decoded text is "a/../b.png", and only the part after its last slash is kept. Cutting
  // at slashes before decoding alone would let a path with ".." through as a name.
  EXPECT_EQ(telegram::FetchedFileName("http://h/a%2F..%2Fb.png"), "b.png");
  // Paths starting with /gone answer 404 and other paths answer 200 with the same short body, so
  // the test controls both outcomes of a fetch.
  vireon::testing::FakeHttpServer files([](const vireon::testing::HttpRequest& r) {
    if (r.path.starts_with("/gone")) return vireon::testing::HttpResponse{404, {}, "no"};
    return vireon::testing::HttpResponse{200, {}, "JPEG"};
  });
  auto r = Upload(files.Url("/img/a%20b.jpg"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The extension of the fetched name selects the method just as for a local file, so .jpg becomes
  // a photo.
  auto call = fake_.Calls("sendPhoto").back();
  EXPECT_EQ(call.files["photo"].filename, "a b.jpg");
  EXPECT_EQ(call.files["photo"].content, "JPEG");
  EXPECT_FALSE(Upload(files.Url("/gone/a.jpg")).error.ok()) << "2xx only";
}

}  // namespace
}  // namespace vireon::apps::testing

namespace vireon::apps::testing {
namespace {

// Inherits the temporary user space, into which the node writes, and the fake service, from which
// it reads.
class DownloadNodeTest : public UploadNodeTest {
 protected:
  // The file id may be a single id, a comma-separated list or the JSON text of a whole update.
  base::RunResult Download(const std::string& file_id, const std::string& level,
                           const std::string& storage) {
    auto node = Build(RowOf(telegram::TelegramApps(), "download-telegram-file-to-local"),
                      Describe("download-telegram-file-to-local", Json{{"cred", cred_},
                                                                       {"file_id", file_id},
                                                                       {"level", level},
                                                                       {"storage_path", storage}}));
    if (!node) return {};
    return node->Run();
  }
  // An update with one document and one photo in three sizes. The level chooses among the sizes,
  // while the document is taken whatever the level.
  static std::string Update() {
    return Json{
        {"update_id", 1},
        {"message",
         {{"message_id", 2},
          {"document", {{"file_id", "DOC"}}},
          {"photo", Json::array({{{"file_id", "P0"}}, {{"file_id", "P1"}}, {{"file_id", "P2"}}})}}}}
        .dump();
  }
};

TEST_F(DownloadNodeTest, TheFilesOfAnUpdateByLevel) {
  // Only the first pair spells out its type; its halves are plain character pointers, hence the
  // std::string around the literal that the id is appended to.
  for (auto [id, path] : {std::pair{"DOC", "documents/report.pdf"},
                          {"P0", "photos/p0.jpg"},
                          {"P1", "photos/p1.jpg"},
                          {"P2", "photos/p2.jpg"}})
    fake_.AddFile(id, path, std::string("content of ") + id);
  // Two files are expected from four ids: the document and the middle photo size, P1, for
  // "medium".
  auto r = Download(Update(), "medium", "in/");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.output.size(), 2u) << r.output.dump();
  // The document comes before the photo in the output, and both are paths relative to alice's
  // folder.
  const std::string doc = r.output[0].get<std::string>(), photo = r.output[1].get<std::string>();
  EXPECT_TRUE(doc.starts_with("in/") && doc.ends_with("-report.pdf")) << doc;
  EXPECT_TRUE(photo.ends_with("-p1.jpg")) << photo;
  EXPECT_EQ(vireon::testing::ReadFile(space_.File("alice/" + doc)), "content of DOC");

  // "HIGH" matches no level, so no photo is chosen and the document remains alone. The folder is
  // the same as "in/" above, so the same document lands there a second time and must not replace
  // the first copy.
  r = Download(Update(), "HIGH", "space/alice/in");
  ASSERT_EQ(r.output.size(), 1u) << "the level is compared exactly";
  EXPECT_NE(r.output[0].get<std::string>(), doc) << "a clash gets a suffix";
  EXPECT_EQ(vireon::testing::ReadFile(space_.File("alice/" + doc)), "content of DOC");
}

TEST_F(DownloadNodeTest, IdsRefusalsAndFailures) {
  fake_.AddFile("A", "docs/a.txt", "a");
  fake_.AddFile("B", "docs/b.txt", "b");
  // The list splits into three ids. The empty one in the middle is looked up but adds neither an
  // output nor an error. The storage path "/" is accepted too.
  auto r = Download("A,,B", "high", "/");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output.size(), 2u);
  EXPECT_EQ(fake_.Calls("getFile").size(), 3u) << "the empty id is asked too";
  EXPECT_TRUE(r.output[0].get<std::string>().ends_with("-a.txt"));

  EXPECT_FALSE(Download("A", "high", "../bob").error.ok()) << "outside the owner's space";
  // The refusal has to come before any folder is created, so not even an empty bob may appear.
  EXPECT_FALSE(std::filesystem::exists(space_.File("bob")));
  // A file the service does not serve: the run fails, nothing is listed.
  fake_.Answer("getFile", [](const vireon::testing::BotCall&) {
    // The lookup succeeds but names a path with no file behind it, so the failure arises in the
    // download step and not in getFile.
    return vireon::testing::FakeTelegram::Reply{
        Json{{"file_id", "X"}, {"file_path", "docs/none.txt"}}, 0, ""};
  });
  r = Download("X", "high", "in");
  EXPECT_EQ(r.error.message(), "download file: http status 404");
  EXPECT_TRUE(r.output.is_null());
  // With storage_path left out the count of entries is wrong, which gives the plain message.
  EXPECT_EQ(BuildError(RowOf(telegram::TelegramApps(), "download-telegram-file-to-local"),
                       Describe("download-telegram-file-to-local",
                                Json{{"cred", cred_}, {"file_id", "x"}, {"level", ""}})),
            "invalid parameters, credential/file_id/level/storage_path is required");
  // All four entries are present now, so the count check passes and the empty path gets its own
  // wrapped message; the empty level does not stop the build first.
  EXPECT_EQ(
      BuildError(
          RowOf(telegram::TelegramApps(), "download-telegram-file-to-local"),
          Describe("download-telegram-file-to-local",
                   Json{{"cred", cred_}, {"file_id", "x"}, {"level", ""}, {"storage_path", ""}})),
      "App Name:node one,Template: download-telegram-file-to-local,error:invalid storage path");
}

}  // namespace
}  // namespace vireon::apps::testing

namespace vireon::apps::testing {
namespace {

// Builds send nodes from one valid set of parameters, so each test names only what it changes. The
// inherited user space supplies the media files.
class SendNodeTest : public UploadNodeTest {
 protected:
  // Entries of extra replace or extend the defaults. An empty extra is a null value, over which
  // items() yields nothing, so the defaults stand unchanged.
  Json Params(Json extra) {
    Json p = {{"cred", cred_},   {"chat_id", 7},       {"msg_type", "text"},
              {"text", "hello"}, {"parse_mode", "Html"}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // Nodes of one run are told apart by index. Tests that store rows pass a uid from NewRun; the
  // others use the default.
  std::unique_ptr<base::IApp> Node(Json extra, const std::string& uid = "u-1", int64_t index = 0) {
    base::AppData d = Describe("send-telegram-message", Params(std::move(extra)));
    d.index = index;
    return Build(RowOf(telegram::TelegramApps(), "send-telegram-message"), d, uid);
  }
  // One button of each kind: "site" carries a link, "appinst" is stored and answered through a
  // callback, and "other" is a type the node does not know.
  static Json Buttons() {
    return Json::array({{{"index", 0}, {"name", "Docs"}, {"key", "k1"}, {"value", "https://d"},
                         {"type", "site"}},
                        {{"index", 1}, {"name", "Go"}, {"key", "k2"}, {"value", "n2"},
                         {"type", "appinst"}},
                        {{"index", 2}, {"name", "Odd"}, {"key", "k3"}, {"value", "x"},
                         {"type", "other"}}});
  }
};

TEST_F(SendNodeTest, BuildChecks) {
  const Constructor row = RowOf(telegram::TelegramApps(), "send-telegram-message");
  // The mode is compared with its case: "html" is refused although "Html" passes.
  EXPECT_EQ(BuildError(row, Describe("send-telegram-message", Params({{"parse_mode", "html"}}))),
            "App Name:node one,Template: send-telegram-message,error:parse mode should be set, "
            "only Markdown/Html/InlineKeyboard is required");
  // A text where the list of buttons belongs must stop the build; the wording of the error is left
  // open.
  EXPECT_FALSE(
      BuildError(row, Describe("send-telegram-message", Params({{"button_list", "nope"}})))
          .empty());
  EXPECT_EQ(BuildError(row, Describe("send-telegram-message", Params({{"cred", 999}}))),
            "invalid credential id:999 in app name:node one ");
  EXPECT_EQ(row(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
}

TEST_F(SendNodeTest, TextOutputsAndParseModes) {
  struct Case {
    std::string label;
    Json extra;
    Json output;
    std::string sent_mode;  // "-" when nothing is sent
  };
  // An empty text sends nothing even with buttons attached, and then the run does not wait either.
  // InlineKeyboard is accepted as a mode but not passed to the service. An empty file path gives a
  // bare text as output instead of the usual object.
  const std::vector<Case> cases{
      {"Html", {}, {{"result", "ok"}, {"reply", nullptr}}, "Html"},
      {"InlineKeyboard", {{"parse_mode", "InlineKeyboard"}}, {{"result", "ok"}, {"reply", nullptr}},
       ""},
      {"empty", {{"text", ""}}, {{"result", "empty message, ignore"}, {"reply", nullptr}}, "-"},
      {"empty with buttons",
       {{"text", ""}, {"button_list", Buttons()}},
       {{"result", "empty message, ignore"}, {"reply", nullptr}},
       "-"},
      {"sticker", {{"msg_type", "sticker"}, {"uri", "a.png"}}, {{"result", "ok"}, {"reply", nullptr}},
       "-"},
      {"empty file", {{"msg_type", "image"}, {"uri", "/"}}, "empty filepath, ignore", "-"},
  };
  for (const auto& c : cases) {
    // The fake keeps the calls of earlier cases, so each case counts from where it starts.
    const size_t before = fake_.Calls("sendMessage").size();
    auto node = Node(c.extra);
    ASSERT_TRUE(node) << c.label;
    auto r = node->Run();
    ASSERT_TRUE(r.error.ok()) << c.label << ": " << r.error.message();
    EXPECT_TRUE(r.finished) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
    auto calls = fake_.Calls("sendMessage");
    if (c.sent_mode == "-") {
      EXPECT_EQ(calls.size(), before) << c.label;
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1) << c.label;
    // A missing parse_mode and an empty one both read as "" here.
    EXPECT_EQ(calls.back().params.value("parse_mode", ""), c.sent_mode) << c.label;
  }
  fake_.Fail("sendMessage", 400, "Bad Request: chat not found", 1);
  auto r = Node({})->Run();
  EXPECT_TRUE(r.finished);
  // A failed text send still finishes the run and keeps the shape of the output, with both entries
  // null.
  EXPECT_EQ(r.output, (Json{{"result", nullptr}, {"reply", nullptr}}));
  EXPECT_EQ(r.error.message(), "Bad Request: chat not found");
}

TEST_F(SendNodeTest, ButtonsAreStoredAndBoundToTheMessage) {
  const std::string uid = NewRun();
  // Index 4 is chosen so that it can be recognised in the stored row below.
  auto node = Node({{"button_list", Buttons()}}, uid, 4);
  ASSERT_TRUE(node);
  auto r = node->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.finished) << "it waits for a press";
  auto call = fake_.Calls("sendMessage").back();
  // The markup may arrive as JSON text or as an object, so it is brought to one form first.
  const Json rows = call.params["reply_markup"].is_string()
                        ? Json::parse(call.params["reply_markup"].get<std::string>())
                        : call.params["reply_markup"];
  const Json& kb = rows["inline_keyboard"];
  ASSERT_EQ(kb.size(), 3u) << rows.dump();
  EXPECT_EQ(kb[0][0]["url"], "https://d");
  EXPECT_TRUE(kb[2].empty()) << "an unknown type gives an empty row";
  // The prefix "inlinekeyboard#" has 15 characters, so substr(15) begins at the stored row's id:
  // "inlinekeyboard#12" would give 12.
  const std::string data = kb[1][0]["callback_data"];
  ASSERT_TRUE(data.starts_with("inlinekeyboard#")) << data;
  auto stored = models::GetInlineKeyboardAppInst(std::stoll(data.substr(15)));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->BtnValue, "n2");
  EXPECT_EQ(stored->Index, 4);
  EXPECT_EQ(stored->ExecutionUid, uid);
  EXPECT_EQ(stored->ChatId, 7) << "bound after the send";
  // The message id exists only once the service has answered, so the row stored for the button is
  // completed after the send.
  EXPECT_NE(stored->MessageId, 0);
  EXPECT_FALSE(stored->BotId.empty());
  EXPECT_EQ(telegram::TelegramNodeString(*node).find("SECRET"), std::string::npos);
}

TEST_F(SendNodeTest, WaitsForAReplyOncePerChatAndAnswersWithTheTriggerData) {
  const std::string uid = NewRun();
  // The first wait holds the chat, so the second node of the same run is refused although its
  // index differs.
  auto first = Node({{"wait_for_reply", true}}, uid, 1);
  auto r = first->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.finished);
  auto second = Node({{"wait_for_reply", true}}, uid, 2)->Run();
  EXPECT_TRUE(second.finished);
  EXPECT_EQ(second.error.message(), "previous reply task is not finished");
  // A failed send frees the chat for the next wait.
  ASSERT_TRUE(models::CloseWaitForReplyAppInst(uid, "n1", 1, 0).ok());
  // Index 3 opens a wait and then fails to send. Were that wait left open, index 4 would be
  // refused like the second node above.
  fake_.Fail("sendMessage", 403, "Forbidden: bot was blocked by the user", 1);
  EXPECT_TRUE(Node({{"wait_for_reply", true}}, uid, 3)->Run().finished);
  EXPECT_TRUE(Node({{"wait_for_reply", true}}, uid, 4)->Run().error.ok());

  // Trigger data stored for index 5 is the reply: the node parses it into its output and finishes
  // without sending.
  models::AppInst a = InstOf(uid, "n1");
  a.Index = 5;
  a.TriggerData = R"({"text":"yes"})";
  ASSERT_TRUE(models::AddAppInst("standard", a).ok());
  const size_t sent = fake_.Calls("sendMessage").size();
  r = Node({}, uid, 5)->Run();
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.output, (Json{{"result", "ok"}, {"reply", {{"text", "yes"}}}}));
  EXPECT_EQ(fake_.Calls("sendMessage").size(), sent) << "nothing is sent again";
}

TEST_F(SendNodeTest, MessageChatRepliesInGroups) {
  // Both updates call the chat a "group", so the sign of the id decides: -100 gets a reply to
  // message 31, while 55 gets a plain message.
  for (int64_t chat : {int64_t{-100}, int64_t{55}}) {
    const std::string update =
        Json{{"update_id", 9},
             {"message", {{"message_id", 31}, {"chat", {{"id", chat}, {"type", "group"}}}}}}
            .dump();
    // The run is recorded as started by the bot trigger with this update. As chat_id is empty, the
    // target can come only from there.
    const std::string uid = NewRun("standard", "trigger", update, "telegram-bot-trigger");
    auto r = Node({{"chatid_type", "Message"}, {"chat_id", ""}}, uid)->Run();
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    auto call = fake_.Calls("sendMessage").back();
    EXPECT_EQ(call.params["chat_id"], chat);
    EXPECT_EQ(call.params.contains("reply_to_message_id"), chat < 0) << chat;
  }
  // A run with default trigger data has no message to answer, so the run fails even though chat_id
  // is set to 7.
  auto r = Node({{"chatid_type", "Message"}}, NewRun())->Run();
  EXPECT_FALSE(r.error.ok()) << "not started by a Telegram message";
}

TEST_F(SendNodeTest, MediaFromTheSpaceOrFetchedForTheRun) {
  space_.Write("alice/in/p.png", "PNG");
  auto r = Node({{"msg_type", "image"}, {"uri", "in/p.png"}, {"caption", "c"}})->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // For media the reply entry is "ok", whereas a text send leaves it null.
  EXPECT_EQ(r.output, (Json{{"result", "ok"}, {"reply", "ok"}}));
  auto call = fake_.Calls("sendPhoto").back();
  EXPECT_EQ(call.files["photo"].content, "PNG");
  EXPECT_EQ(call.params["caption"], "c");
  // This node leaves the file where it is, unlike the upload node, which consumes it.
  EXPECT_TRUE(Exists("in/p.png")) << "a file of the space is kept";

  space_.Write("bob/s.pdf", "bob's");
  EXPECT_FALSE(Node({{"msg_type", "file"}, {"uri", "../bob/s.pdf"}})->Run().error.ok());
  EXPECT_TRUE(fake_.Calls("sendDocument").empty()) << "nothing outside the space is sent";

  vireon::testing::FakeHttpServer files([](const vireon::testing::HttpRequest& r) {
    if (r.path.starts_with("/gone")) return vireon::testing::HttpResponse{404, {}, "no"};
    return vireon::testing::HttpResponse{200, {}, "JPEG"};
  });
  const std::string url = files.Url("/img/a%20b.jpg");
  r = Node({{"msg_type", "image"}, {"uri", "HTTP" + url.substr(4)}})->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  call = fake_.Calls("sendPhoto").back();
  EXPECT_EQ(call.files["photo"].filename, "a b.jpg");
  EXPECT_EQ(call.files["photo"].content, "JPEG");
  // The folder is named after run u-1 and node n1 below the working directory, and must not
  // outlast the run.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "files" / "u-1-n1-0-0"))
      << "the fetched copy is gone";
  EXPECT_FALSE(Node({{"msg_type", "image"}, {"uri", files.Url("/gone/a.jpg")}})->Run().error.ok())
      << "2xx only";
  fake_.Fail("sendVideo", 400, "Bad Request: wrong file", 1);
  space_.Write("alice/v.mp4", "MP4");
  r = Node({{"msg_type", "video"}, {"uri", "v.mp4"}})->Run();
  // A failed media send still reports result "ok"; the failure shows in the null reply and the
  // error. A failed text send has null in both.
  EXPECT_EQ(r.output, (Json{{"result", "ok"}, {"reply", nullptr}}));
  EXPECT_EQ(r.error.message(), "Bad Request: wrong file");
}

}  // namespace
}  // namespace vireon::apps::testing
