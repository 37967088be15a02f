#include "models/chatbot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/credential.h"
#include "models/store_common.h"
#include "models/workflow_store_fixture.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace vireon::models {
namespace {

using testing::StoreTest;

Status RegisterStoreAndCredentials() {
  if (Status s = RegisterWorkflowStoreModels(); !s.ok()) return s;
  return RegisterCredentialModels();
}

class ChatbotTest : public StoreTest {
 protected:
  void SetUp() override {
    ResetHooks();
    env::RunTimeCmdFlag.DbDriver = GetParam() == testing::DbKind::kSqlite ? "sqlite3" : "mysql";
    OpenStore({.mysql = GetParam() == testing::DbKind::kMysql},
              {.register_models = RegisterStoreAndCredentials, .db_prefix = "chatbot"});
  }
  // A telegram credential written as the store keeps it (parameters encrypted).
  int64_t AddTelegramCred(const std::string& user, const std::string& token, bool is_default) {
    std::string params = json::Json{{"access_token", token},
                                    {"webhook_url", "https://hook/" + token},
                                    {"receive_message", "pull"}}
                             .dump();
    auto enc = utils::AesEncrypt(env::RunTimeCmdFlag.CredentialKey, params);
    EXPECT_TRUE(enc.ok());
    auto r = db_->Exec("INSERT INTO credential (name, user, template, `default`, parameters) VALUES (?,?,?,?,?)",
                       {"c" + token, user, "telegram", is_default, *enc});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  Result<int64_t> Save(const std::string& user, int64_t workflow_id, const std::string& trigger,
                       json::Json params, bool enabled = false) {
    base::WorkflowData w;
    w.workflow_id = workflow_id;
    w.name = "wf" + std::to_string(workflow_id);
    base::AppData node;
    node.template_ = trigger;
    node.parameters = std::move(params);
    w.apps.push_back(node);
    auto session = BorrowDefault();
    if (!session.ok()) return session.status();
    auto tx = storage::Transaction::Begin(*session);
    if (!tx.ok()) return tx.status();
    auto id = CreateChatbotTrans(*session, user, enabled, w, trigger);
    if (!id.ok()) return id;
    if (Status st = tx->Commit(); !st.ok()) return st;
    return id;
  }
  storage::Row Bot(int64_t workflow_id) {
    return *db_->QueryRow("SELECT * FROM chatbot WHERE workflow_id=?", {workflow_id});
  }
};

// A user's commands are unique: (bot_id, keyword, user) is a unique key.
json::Json TelegramNode(json::Json cred, json::Json options = nullptr, std::string command = "/demo") {
  json::Json p{{"msg_type", "text"}, {"event_type", ""}, {"targets", "[]"},
               {"keyword_match", "exact"}, {"command", command}};
  if (!cred.is_null()) p["cred"] = cred;
  if (!options.is_null()) p["cmd_parameters"] = options;
  return p;
}

TEST_P(ChatbotTest, TelegramRegistrationTakesTheCredentialAndHashesItsToken) {
  std::string user = FreshUser();
  EXPECT_EQ(Save(user, 1, "telegram-bot-trigger", TelegramNode(nullptr)).status().message(),
            "no default telegram credential found!");
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot")->Int("n"), 0);

  int64_t def = AddTelegramCred(user, "111:SECRET", true);
  ASSERT_TRUE(Save(user, 2, "telegram-bot-trigger", TelegramNode(0)).ok());
  auto row = Bot(2);
  EXPECT_EQ(row.Int("cred_id"), def);
  EXPECT_EQ(row.Int("is_default_cred"), 1);
  EXPECT_EQ(row.Text("token"), utils::MD5("111:SECRET"));
  EXPECT_EQ(row.Text("callback"), "https://hook/" + utils::MD5("111:SECRET"));
  EXPECT_EQ(row.Text("receive_message"), "pull");
  EXPECT_EQ(row.Text("bot"), "telegram");
  EXPECT_EQ(row.Text("keyword"), "/demo");
  EXPECT_EQ(row.Text("keyword_match"), "exact");
  EXPECT_EQ(row.Text("name"), "wf2");

  ASSERT_TRUE(Save(user, 3, "telegram-bot-trigger", TelegramNode(std::to_string(def), nullptr, "/three")).ok());
  EXPECT_EQ(Bot(3).Int("is_default_cred"), 0);
  EXPECT_EQ(Bot(3).Int("cred_id"), def);

  // A list of targets is kept as its JSON text; an event trigger names its event.
  json::Json p = TelegramNode(def, nullptr, "/four");
  p["targets"] = json::Json::array({"ann", "bob"});
  p["msg_type"] = "event";
  p["event_type"] = "join";
  ASSERT_TRUE(Save(user, 4, "telegram-bot-trigger", p).ok());
  EXPECT_EQ(Bot(4).Text("targets"), R"(["ann","bob"])");
  EXPECT_EQ(Bot(4).Text("msg_type"), "event/join");

  // No stored row carries the token itself.
  auto rows = db_->Query("SELECT * FROM chatbot");
  ASSERT_TRUE(rows.ok());
  for (const auto& r : rows.value())
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Text().find("SECRET"), std::string::npos);
}

TEST_P(ChatbotTest, CommandOptionsAreTypedOrRefused) {
  std::string user = FreshUser();
  int64_t cred = AddTelegramCred(user, "222:T", true);
  auto opt = [](std::string type, std::string short_name, std::string def) {
    return json::Json{{"type", type}, {"short", short_name}, {"description", "d"}, {"default_value", def}};
  };
  struct Case {
    json::Json option;
    std::string error;
  };
  const std::vector<Case> refused{
      {opt("float", "f", "1"), "Invalid cmd parameter type:float"},
      {opt("float", "", "1"), "short is required"},
      {opt("Boolean", "b", "yes"), "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {opt("Integer", "i", "1.5"), "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {opt("Float", "x", "abc"), "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
  };
  int64_t wf = 10;
  for (const auto& c : refused) {
    EXPECT_EQ(Save(user, ++wf, "telegram-bot-trigger", TelegramNode(cred, json::Json::array({c.option})))
                  .status()
                  .message(),
              c.error);
    EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot WHERE workflow_id=?", {wf})->Int("n"), 0);
  }

  json::Json all = json::Json::array({opt("String", "s", "hi"), opt("Boolean", "b", "True"),
                                      opt("Boolean", "e", ""), opt("Integer", "i", "-42"),
                                      opt("Float", "f", "2.5"), opt("Integer", "z", "")});
  auto id = Save(user, 20, "telegram-bot-trigger", TelegramNode(cred, all));
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto got = GetChatBotParametersByCmd("/demo", 20);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0].StringValue, "hi");
  EXPECT_TRUE((*got)[1].BooleanValue);
  EXPECT_FALSE((*got)[2].BooleanValue);
  EXPECT_EQ((*got)[3].IntegerValue, -42);
  EXPECT_DOUBLE_EQ((*got)[4].FloatValue, 2.5);
  EXPECT_EQ((*got)[5].IntegerValue, 0);
  for (const auto& p : *got) {
    EXPECT_EQ(p.BotId, *id);
    EXPECT_EQ(p.Keyword, "/demo");
  }

  EXPECT_EQ(Save(user, 21, "telegram-bot-trigger", TelegramNode(cred)).status().IsNotFound(), false);
  EXPECT_FALSE(Save(user, 21, "telegram-bot-trigger", TelegramNode(cred)).ok());

  // Saving again replaces the rows instead of adding to them.
  auto session = BorrowDefault();
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(DeleteChatbotTrans(*session, 20).ok());
  EXPECT_TRUE(GetChatBotParametersByCmd("/demo", 20)->empty());
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot WHERE workflow_id=20")->Int("n"), 0);
}

TEST_P(ChatbotTest, RpaCommandsAndTheEnabledTelegramList) {
  std::string user = FreshUser();
  int64_t cred = AddTelegramCred(user, "333:T", true);
  ASSERT_TRUE(Save(user, 30, "rpa-cmd-trigger", {{"keyword", "^run .*"}}, true).ok());
  auto rpa = Bot(30);
  EXPECT_EQ(rpa.Text("bot"), "rpa-cmd");
  EXPECT_EQ(rpa.Text("msg_type"), "text");
  EXPECT_EQ(rpa.Text("keyword_match"), "regex");
  EXPECT_EQ(rpa.Text("keyword"), "^run .*");
  EXPECT_EQ(rpa.Int("cred_id"), 0);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot_parameter")->Int("n"), 0);

  ASSERT_TRUE(Save(user, 31, "telegram-bot-trigger", TelegramNode(cred), true).ok());
  ASSERT_TRUE(Save(user, 32, "telegram-bot-trigger", TelegramNode(cred, nullptr, "/off"), false).ok());
  ASSERT_TRUE(CacheEnabledChatBotList().ok());
  auto list = GetEnabledChatBotListFromCache();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].WorkflowId, 31);
  EXPECT_EQ(GetChatBotByWorkflowId(30)->Keyword, "^run .*");
}

VIREON_BOTH_DATABASES(ChatbotTest);

}  // namespace
}  // namespace vireon::models
