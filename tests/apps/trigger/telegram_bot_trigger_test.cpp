// The "telegram-bot-trigger" node: its credential, what it outputs from the update that started
// its run (or its debug update in a test run), and the faults its guard turns into errors.

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/trigger/trigger.h"
#include "models/chatbot.h"
#include "utils/crypto.h"

namespace vireon::apps::trigger {
namespace {

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

// The helpers chain together: AddCred stores a credential row and returns its id, Params puts that
// id among the node's parameters, and RunOn stores a run, builds the node for it and runs it.
// Tests that only look at construction hand Params to BuildError instead, where an empty text
// means the node was built.
class TelegramBotTriggerTest : public apps::testing::StoreTest {
 protected:
  // A telegram credential of alice as the store keeps it (parameters encrypted).
  int64_t AddCred(const std::string& token, bool is_default, const std::string& user = "alice",
                  const std::string& templ = "telegram") {
    auto enc = utils::AesEncrypt(env::RunTimeCmdFlag.CredentialKey,
                                 Json{{"access_token", token}, {"receive_message", "pull"}}.dump());
    EXPECT_TRUE(enc.ok());
    // `default` is a reserved word in SQL, so the column name needs its backquotes. The name is
    // "c" plus the token, so credentials with different tokens get different names.
    auto r = db_->Exec("INSERT INTO credential (name, user, template, `default`, parameters) VALUES (?,?,?,?,?)",
                       {"c" + token, user, templ, is_default, *enc});
    EXPECT_TRUE(r.ok()) << r.status().message();
    // A failed insert returns 0, which the node reads as a request for the default credential. The
    // expectation above reports the failure before that can mislead.
    return r.ok() ? r->last_insert_id : 0;
  }
  // cred is Json rather than an integer so that a test can give the id as a number or as text.
  static Json Params(Json cred, std::string debug = "{}") {
    return {{"cred", std::move(cred)}, {"msg_type", "text"},  {"event_type", ""},          {"command", "/report"},
            {"keyword_match", "exact"}, {"targets", Json::array({"ann", 7})}, {"debug_data", std::move(debug)}};
  }
  static base::AppConstructor Make() { return apps::testing::RowOf(TriggerApps(), "telegram-bot-trigger"); }
  base::RunResult RunOn(const std::string& trigger_data, const Json& params, const std::string& mode = "trigger") {
    auto node = Build(Make(), Describe("telegram-bot-trigger", params), NewRun("standard", mode, trigger_data));
    // A node that was not built becomes a finished result with an error, so the caller's checks
    // fail instead of a null pointer being followed.
    if (!node) return {true, Json(), Status::Error("not built")};
    return node->Run();
  }
};

// The sender id is 2^53 + 1, the first whole number a double cannot hold. Had it passed through a
// double it would come out as 9007199254740992.
constexpr const char* kUpdate =
    R"({"update_id":5,"message":{"message_id":3,"from":{"id":9007199254740993,"username":"ann"},)"
    R"("chat":{"id":-100,"type":"group"},"date":1,"text":"/report -d 7"}})";

TEST_F(TelegramBotTriggerTest, CredentialsDecideWhetherTheNodeIsBuilt) {
  // Id 0 asks for the owner's default credential. This has to run before the default one is added
  // below.
  EXPECT_EQ(BuildError(Make(), Describe("telegram-bot-trigger", Params(0))), "no default telegram credential found!");
  const int64_t other = AddCred("9:O", false, "bob");
  // The credential exists but belongs to bob, so for alice's node its id counts as invalid.
  EXPECT_TRUE(BuildError(Make(), Describe("telegram-bot-trigger", Params(other)))
                  .starts_with("invalid credential id:" + std::to_string(other) + " in app name:node one, user:alice"));
  const int64_t smtp = AddCred("x", false, "alice", "smtp");
  EXPECT_EQ(BuildError(Make(), Describe("telegram-bot-trigger", Params(smtp))),
            "telegram credential is required, not smtp credential");
  AddCred("", true);
  // The text "0" selects the default credential just as the number does. It is found now, and its
  // empty token is what stops the build.
  EXPECT_EQ(BuildError(Make(), Describe("telegram-bot-trigger", Params("0"))), "access token should be set");
  const int64_t good = AddCred("1:T", false);
  Json p = Params(good);
  p.erase("command");
  EXPECT_EQ(BuildError(Make(), Describe("telegram-bot-trigger", p)),
            "App Name:node one,Template: telegram-bot-trigger,error:command should be a text");
  EXPECT_EQ(BuildError(Make(), Describe("telegram-bot-trigger", Params(std::to_string(good)))), "");
}

TEST_F(TelegramBotTriggerTest, OutputsTheCommandItsOptionsAndTheSender) {
  const int64_t cred = AddCred("1:T", true);
  // This row declares the integer option -d of /report with the default 1. The update says "-d 7",
  // so a 7 in the output can only come from the message.
  models::ChatBotParameter d;
  d.WorkflowId = 7;
  d.Keyword = "/report";
  d.Short = "d";
  d.Type = "Integer";
  d.IntegerValue = 1;
  ASSERT_TRUE(models::AddChatBotParameters({d}).ok());

  auto r = RunOn(kUpdate, Params(cred));
  EXPECT_TRUE(r.finished);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The id is output as text, chatType is taken from the chat rather than the sender, and command
  // keeps the whole message text with its options.
  EXPECT_EQ(r.output, (Json{{"command", "/report -d 7"},
                            {"cmdParameters", {{"d", 7}}},
                            {"from", {{"id", "9007199254740993"}, {"username", "ann"}, {"chatType", "group"}}},
                            {"origin", ""}}));

  // A test run reads the debug update instead; a command without option rows has none.
  const std::string debug =
      R"({"update_id":1,"message":{"message_id":1,"from":{"id":1,"username":"demo"},"chat":{"id":1,"type":"private"},"text":"/start"}})";
  // kUpdate is still the stored trigger data here, so /start in the output shows that test mode
  // passed over it.
  r = RunOn(kUpdate, Params(cred, debug), "test");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output["command"], "/start");
  EXPECT_EQ(r.output["cmdParameters"], Json::object());
  EXPECT_EQ(r.output["from"]["id"], "1");
  EXPECT_EQ(r.output["origin"], "");

  // An option the command does not define: the output still comes, without options.
  r = RunOn(R"({"update_id":6,"message":{"from":{"id":2},"chat":{"id":2,"type":"private"},"text":"/report -z"}})",
            Params(cred));
  // Only -d has a row, so -z is unknown. Error and output are both set here, unlike the faults in
  // the next test, which leave the output null.
  EXPECT_EQ(r.error.message(), "flag provided but not defined: -z");
  EXPECT_EQ(r.output["cmdParameters"], Json::object());
  EXPECT_EQ(r.output["command"], "/report -z");
}

TEST_F(TelegramBotTriggerTest, FaultsEndTheRunWithAnError) {
  const int64_t cred = AddCred("1:T", true);
  struct Case {
    std::string data;
    std::string error_prefix;
  };
  // The first update carries no message and the second a message without sender or chat. Both are
  // valid JSON and fail while being read, whereas the third fails at parsing and so lacks the
  // panic prefix.
  const std::vector<Case> cases{
      {R"({"update_id":2,"callback_query":{"id":"q","data":"x"}})", "telegram panic occurred"},
      {R"({"update_id":2,"message":{"text":"/report"}})", "telegram panic occurred"},
      {"not json", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = RunOn(c.data, Params(cred));
    EXPECT_TRUE(r.finished) << c.data;
    EXPECT_TRUE(r.error.message().starts_with(c.error_prefix)) << c.data << ": " << r.error.message();
    EXPECT_TRUE(r.output.is_null()) << c.data;
  }
  // An option row the parser refuses to declare fails the command's runs.
  models::ChatBotParameter bad;
  bad.WorkflowId = 7;
  bad.Keyword = "/report";
  // The row is stored without complaint and the fault shows only when a run declares its options.
  // The update is the one that succeeds with the -d row above.
  bad.Short = "a=b";
  bad.Type = "String";
  ASSERT_TRUE(models::AddChatBotParameters({bad}).ok());
  auto r = RunOn(kUpdate, Params(cred));
  EXPECT_EQ(r.error.message(), "telegram panic occurred: flag \"a=b\" contains =");
}

}  // namespace
}  // namespace vireon::apps::trigger
