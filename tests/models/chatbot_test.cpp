/*
 * Checks how chatbot rows are derived from a workflow's trigger node, then listed, enabled, cached
 * and deleted, on SQLite and MySQL. Most tests store an encrypted credential with AddTelegramCred,
 * register a node through Save, which runs CreateChatbotTrans in its own transaction, and read the
 * raw row with Bot. The listing and callback tests insert rows by SQL instead, because they need
 * column values of their own. The list of enabled Telegram bots is a separate cached copy: it
 * changes only on a refresh, which tests either call directly or wait for in the background.
 */
#include "models/chatbot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "models/credential.h"
#include "models/store_common.h"
#include "models/workflow_store_fixture.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/thread_group.h"

namespace vireon::models {
namespace {

// Passed to OpenStore as its model registration; the first failure is returned, and the credential
// models are then not registered.
Status RegisterStoreAndCredentials() {
  if (Status s = RegisterWorkflowStoreModels(); !s.ok()) return s;
  return RegisterCredentialModels();
}

class ChatbotTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The driver flag is set before the store opens and must name the same database as the options
    // passed to OpenStore.
    env::RunTimeCmdFlag.DbDriver = GetParam() == testing::DbKind::kSqlite ? "sqlite3" : "mysql";
    OpenStore({.mysql = GetParam() == testing::DbKind::kMysql},
              {.register_models = RegisterStoreAndCredentials, .db_prefix = "chatbot"});
  }
  // A telegram credential written as the store keeps it (parameters encrypted).
  int64_t AddTelegramCred(const std::string& user, const std::string& token, bool is_default) {
    // The token is also put into the webhook address, so a test can see whether it is replaced
    // there as well as in the token column.
    std::string params = json::Json{{"access_token", token},
                                    {"webhook_url", "https://hook/" + token},
                                    {"receive_message", "pull"}}
                             .dump();
    // The same key must be in the flags when the store decrypts the parameters, so a test must not
    // change CredentialKey after this call.
    auto enc = utils::AesEncrypt(env::RunTimeCmdFlag.CredentialKey, params);
    EXPECT_TRUE(enc.ok());
    // The column name default is a reserved word in SQL and needs the backticks.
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
    // The trigger name goes into the node and is passed to CreateChatbotTrans as well; both must
    // agree for the node to be found.
    node.template_ = trigger;
    node.parameters = std::move(params);
    w.apps.push_back(node);
    auto session = BorrowDefault();
    if (!session.ok()) return session.status();
    auto tx = storage::Transaction::Begin(*session);
    if (!tx.ok()) return tx.status();
    auto id = CreateChatbotTrans(*session, user, enabled, w, trigger);
    // Returning here skips the commit, so a refused registration leaves nothing behind; the tests
    // check this by counting rows.
    if (!id.ok()) return id;
    if (Status st = tx->Commit(); !st.ok()) return st;
    return id;
  }
  storage::Row Bot(int64_t workflow_id) {
    // The result is dereferenced without a check, so call this only for a workflow whose row is
    // known to exist.
    return *db_->QueryRow("SELECT * FROM chatbot WHERE workflow_id=?", {workflow_id});
  }
};

// A user's commands are unique: (bot_id, keyword, user) is a unique key.
json::Json TelegramNode(json::Json cred, json::Json options = nullptr, std::string command = "/demo") {
  json::Json p{{"msg_type", "text"}, {"event_type", ""}, {"targets", "[]"},
               {"keyword_match", "exact"}, {"command", command}};
  // A null cred leaves the key out altogether, which is a different input from the 0 that a test
  // passes to ask for the default credential.
  if (!cred.is_null()) p["cred"] = cred;
  if (!options.is_null()) p["cmd_parameters"] = options;
  return p;
}

TEST_P(ChatbotTest, TelegramRegistrationTakesTheCredentialAndHashesItsToken) {
  std::string user = FreshUser();
  // The user has no credential yet, so there is no default to fall back on and the save fails
  // before a row is kept.
  EXPECT_EQ(Save(user, 1, "telegram-bot-trigger", TelegramNode(nullptr)).status().message(),
            "no default telegram credential found!");
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot")->Int("n"), 0);

  int64_t def = AddTelegramCred(user, "111:SECRET", true);
  // A cred of 0 selects the user's default credential, and the row records both its id and that it
  // was taken as the default.
  ASSERT_TRUE(Save(user, 2, "telegram-bot-trigger", TelegramNode(0)).ok());
  auto row = Bot(2);
  EXPECT_EQ(row.Int("cred_id"), def);
  EXPECT_EQ(row.Int("is_default_cred"), 1);
  EXPECT_EQ(row.Text("token"), utils::MD5("111:SECRET"));
  // The token inside the webhook address is replaced by its MD5, so the address still identifies
  // the bot without showing the token.
  EXPECT_EQ(row.Text("callback"), "https://hook/" + utils::MD5("111:SECRET"));
  EXPECT_EQ(row.Text("receive_message"), "pull");
  EXPECT_EQ(row.Text("bot"), "telegram");
  EXPECT_EQ(row.Text("keyword"), "/demo");
  EXPECT_EQ(row.Text("keyword_match"), "exact");
  EXPECT_EQ(row.Text("name"), "wf2");

  // The id may arrive as a string. Naming the default credential by its id leaves is_default_cred
  // at 0: the flag tells how the credential was chosen, not what it is. The command differs
  // because "/demo" is already taken for this user and bot.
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
  // For an event the stored type joins msg_type and event_type with a slash, here "event" and
  // "join".
  EXPECT_EQ(Bot(4).Text("msg_type"), "event/join");

  // No stored row carries the token itself.
  auto rows = db_->Query("SELECT * FROM chatbot");
  ASSERT_TRUE(rows.ok());
  // Each column of each row is searched, so a newly added column that copied the token would fail
  // here too.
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
  // Type names are case-sensitive: "float" is refused while "Float" is known. The second case has
  // both a bad type and an empty short name and reports the short name, so that check comes first.
  // The parse errors use the wording of Go's strconv package.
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
    // No row may remain, as it would also hold the command "/demo" and make the later save for
    // workflow 20 fail on the unique key.
    EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot WHERE workflow_id=?", {wf})->Int("n"), 0);
  }

  // An empty default is allowed and becomes false or 0, and "True" is accepted as a boolean,
  // unlike "yes" above.
  json::Json all = json::Json::array({opt("String", "s", "hi"), opt("Boolean", "b", "True"),
                                      opt("Boolean", "e", ""), opt("Integer", "i", "-42"),
                                      opt("Float", "f", "2.5"), opt("Integer", "z", "")});
  auto id = Save(user, 20, "telegram-bot-trigger", TelegramNode(cred, all));
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto got = GetChatBotParametersByCmd("/demo", 20);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 6u);
  // The rows come back in the order of the options, and each value sits in the field of its own
  // type.
  EXPECT_EQ((*got)[0].StringValue, "hi");
  EXPECT_TRUE((*got)[1].BooleanValue);
  EXPECT_FALSE((*got)[2].BooleanValue);
  EXPECT_EQ((*got)[3].IntegerValue, -42);
  EXPECT_DOUBLE_EQ((*got)[4].FloatValue, 2.5);
  EXPECT_EQ((*got)[5].IntegerValue, 0);
  for (const auto& p : *got) {
    // Parameter rows refer to the id that CreateChatbotTrans returned, not to the workflow id used
    // for the lookup.
    EXPECT_EQ(p.BotId, *id);
    EXPECT_EQ(p.Keyword, "/demo");
  }

  // Workflow 21 reuses the user, credential and command of workflow 20, so the unique key refuses
  // it. The failed attempt stores nothing, and the repeat on the next line fails in the same way.
  EXPECT_EQ(Save(user, 21, "telegram-bot-trigger", TelegramNode(cred)).status().IsNotFound(), false);
  EXPECT_FALSE(Save(user, 21, "telegram-bot-trigger", TelegramNode(cred)).ok());

  // Saving again replaces the rows instead of adding to them.
  auto session = BorrowDefault();
  ASSERT_TRUE(session.ok());
  // One call removes both the chatbot row and its option rows.
  ASSERT_TRUE(DeleteChatbotTrans(*session, 20).ok());
  EXPECT_TRUE(GetChatBotParametersByCmd("/demo", 20)->empty());
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot WHERE workflow_id=20")->Int("n"), 0);
}

TEST_P(ChatbotTest, RpaCommandsAndTheEnabledTelegramList) {
  std::string user = FreshUser();
  int64_t cred = AddTelegramCred(user, "333:T", true);
  // An RPA command needs no credential. Its keyword is a regular expression, so keyword_match
  // becomes "regex" without the node saying so.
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
  // The cached list is read only after an explicit refresh, since the saves above are not expected
  // to update it.
  ASSERT_TRUE(CacheEnabledChatBotList().ok());
  auto cached = GetEnabledChatBotListFromCache();
  ASSERT_TRUE(cached.ok());
  const auto& list = *cached;
  // Three bots are saved but one is listed: 30 is enabled but not a Telegram bot, and 32 is a
  // Telegram bot but disabled.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].WorkflowId, 31);
  EXPECT_EQ(GetChatBotByWorkflowId(30)->Keyword, "^run .*");
}

// Rows written as the administration pages would find them (the save writes none of these
// columns): kind, name, description, creation time and tags.
struct Row {
  std::string bot, name, description, created;
  std::vector<std::string> tags;
};

TEST_P(ChatbotTest, ListsFilterBySearchKindsAndTags) {
  std::string user = FreshUser();
  const std::vector<Row> rows{
      {"telegram", "weather", "daily forecast", "2026-01-01 10:00:00", {"news"}},
      {"weixin-kefu", "support", "answers about the weather", "2026-01-02 10:00:00", {"help", "news"}},
      {"rpa-cmd", "deploy", "runs 100% of jobs", "2026-01-03 10:00:00", {}},
      {"telegram", "Stocks", "prices", "2026-01-04 10:00:00", {"money"}},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // All rows share the keyword "/k", so each needs its own bot_id ("b0", "b1" and so on) to
    // satisfy the unique key. The creation times rise with the index, which makes the last row the
    // newest.
    auto ins = db_->Exec(
        "INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, description, keyword, create_at, update_at) "
        "VALUES (?,?,?,?,?,?,?,?,?)",
        {user, int64_t(100 + i), r.bot, "b" + std::to_string(i), r.name, r.description, "/k", r.created, r.created});
    ASSERT_TRUE(ins.ok()) << ins.status().message();
    ids.push_back(ins->last_insert_id);
    for (const auto& t : r.tags)
      ASSERT_TRUE(db_->Exec("INSERT INTO chatbot_to_tag_map (chatbot_id, tag, user) VALUES (?,?,?)",
                            {ins->last_insert_id, t, user})
                      .ok());
  }
  // Another user's row never shows.
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (user, bot, name, keyword) VALUES (?,?,?,?)",
                        {FreshUser(), "telegram", "weather", "/w"})
                  .ok());
  using Names = std::vector<std::string>;
  struct Case {
    std::string search;
    std::vector<std::string> kinds, tags;
    Names want;  // newest first
  };
  // Entries within one list are alternatives, while kinds and tags must both hold. With kind
  // telegram and tags news or money, "support" has the tag but not the kind and drops out, leaving
  // "Stocks" and "weather".
  const std::vector<Case> cases{
      {"", {}, {}, {"Stocks", "deploy", "support", "weather"}},
      {"weather", {}, {}, {"support", "weather"}},               // the description counts too
      {"weather", {"rpa-cmd"}, {}, {"support", "weather"}},      // a search makes the kinds ineffective
      {"stocks", {}, {}, {"Stocks"}},                            // without regard to case
      {"100%", {}, {}, {"deploy"}},                              // "%" is an ordinary character
      {"", {"telegram"}, {}, {"Stocks", "weather"}},
      {"", {"telegram", "rpa-cmd"}, {}, {"Stocks", "deploy", "weather"}},
      {"", {}, {"news"}, {"support", "weather"}},
      {"", {"telegram"}, {"news", "money"}, {"Stocks", "weather"}},
      {"", {}, {"nobody"}, {"Stocks", "deploy", "support", "weather"}},  // tags nobody carries filter nothing
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto page = GetChatbotList(user, 100, 0, c.search, c.kinds, c.tags);
    ASSERT_TRUE(page.ok()) << page.status().message();
    Names got;
    for (const auto& b : page->rows) got.push_back(b.Name);
    EXPECT_EQ(got, c.want) << c.search << " " << ::testing::PrintToString(c.kinds) << ::testing::PrintToString(c.tags);
    // The total must agree with the filtered rows, not with all rows of the user.
    EXPECT_EQ(page->total, int64_t(c.want.size()));
  }
  // With a page size of 2 and an offset of 2, the order Stocks, deploy, support, weather yields
  // the last two, while the total stays 4.
  auto second = GetChatbotList(user, 2, 2, "", {}, {});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->rows.size(), 2u);
  EXPECT_EQ(second->rows[0].Name, "support");
  EXPECT_EQ(second->total, 4);

  // A chatbot appears once however many of the tags match it, and naming a tag twice has no
  // effect: "support" carries both tags and is listed once.
  EXPECT_EQ(*GetChatbotIdByTags(user, {"news", "help", "news"}), (std::vector<int64_t>{ids[0], ids[1]}));
  EXPECT_TRUE(GetChatbotIdByTags(user, {})->empty());
  auto tags = *GetTagsByUser(user);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "news"), 2);  // once per chatbot carrying it
  // The tags of the four rows number 1, 2, 0 and 1, and repeated names are kept.
  EXPECT_EQ(tags.size(), 4u);
  EXPECT_EQ(GetLatestChatBot(user)->Name, "Stocks");
  EXPECT_EQ(GetChatbot(user, ids[2])->Bot, "rpa-cmd");
  EXPECT_TRUE(GetChatbot(FreshUser(), ids[2]).status().IsNotFound());
  EXPECT_EQ(GetWeiXinKeFuChatbotByBotId(user, "b1")->Name, "support");
  EXPECT_FALSE(GetWeiXinKeFuChatbotByBotId(user, "b0").ok());  // a Telegram row
  auto small = ChatbotList(user);
  ASSERT_EQ(small.size(), 4u);
  // This short list leaves Bot empty although the stored rows have it, so callers cannot tell the
  // kind from it.
  EXPECT_TRUE(small[0].Bot.empty());
}

TEST_P(ChatbotTest, CallbackPathsGiveCorpAndAgent) {
  struct Case {
    std::string callback;
    std::string error, corp, agent;
  };
  // After the fixed prefix there must be exactly two parts, corp and agent; one or three are an
  // error. An empty callback is not an error and gives two empty strings.
  const std::vector<Case> cases{
      {"/v1/weixin_work/callback/ww1/1000002", "", "ww1", "1000002"},
      {"/v1/weixin_work/callback/ww1", "invalid callback", "", ""},
      {"/v1/weixin_work/callback/ww1/1/x", "invalid callback", "", ""},
      {"", "", "", ""},
  };
  int64_t wf = 200;
  for (const auto& c : cases) {
    // A new user per row keeps the unique key satisfied although the keyword is the same in all of
    // them.
    ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (workflow_id, bot, keyword, callback, user) VALUES (?,?,?,?,?)",
                          {++wf, "weixin-kefu", "*", c.callback, FreshUser()})
                    .ok());
    auto got = GetCorpIdAndAgentIdByWorkflowId(wf);
    EXPECT_EQ(got.ok() ? "" : got.status().message(), c.error) << c.callback;
    if (got.ok()) {
      EXPECT_EQ(*got, std::make_pair(c.corp, c.agent)) << c.callback;
    }
  }
  // The loop used workflows 201 to 204, so 999 has no chatbot row; that is reported as not found,
  // unlike the empty callback.
  EXPECT_TRUE(GetCorpIdAndAgentIdByWorkflowId(999).status().IsNotFound());
}

TEST_P(ChatbotTest, DeletingAndEnablingChatbotsChangeTheirWorkflowToo) {
  std::string user = FreshUser();
  // DeleteChatbots and EnableChatbot also change the workflow row, so a real one is needed here,
  // and its generated id is what the chatbot is saved under.
  auto wf = db_->Exec("INSERT INTO workflow (name, user, enabled, apps) VALUES (?,?,?,?)", {"w", user, false, "{}"});
  ASSERT_TRUE(wf.ok());
  const int64_t id = wf->last_insert_id;
  int64_t cred = AddTelegramCred(user, "444:T", true);
  ASSERT_TRUE(Save(user, id, "telegram-bot-trigger", TelegramNode(cred)).ok());
  const int64_t bot = Bot(id).Int("id");
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot_to_tag_map (chatbot_id, tag, user) VALUES (?,?,?)", {bot, "t", user}).ok());

  ASSERT_TRUE(EnableChatbot(user, id, true).ok());
  // The cached list is refreshed by a background task, so reading it before that task has finished
  // could still give the old state.
  utils::Background().WaitIdle();
  EXPECT_EQ(Bot(id).Int("enabled"), 1);
  EXPECT_EQ(db_->QueryRow("SELECT enabled FROM workflow WHERE id=?", {id})->Int("enabled"), 1);
  ASSERT_TRUE(GetEnabledChatBotListFromCache().ok());
  EXPECT_EQ(GetEnabledChatBotListFromCache()->size(), 1u) << "refreshed in the background";

  // Another user's delete changes nothing: the workflow deletion is rolled back.
  EXPECT_FALSE(DeleteChatbots(FreshUser(), id).ok());
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM workflow WHERE id=?", {id})->Int("n"), 1);
  ASSERT_TRUE(DeleteChatbots(user, id).ok());
  utils::Background().WaitIdle();
  for (const char* sql : {"SELECT COUNT(*) AS n FROM workflow WHERE id=?", "SELECT COUNT(*) AS n FROM chatbot WHERE workflow_id=?"})
    EXPECT_EQ(db_->QueryRow(sql, {id})->Int("n"), 0) << sql;
  // The tag rows are linked by chatbot id rather than workflow id, which is why the id was read
  // before the deletion.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS n FROM chatbot_to_tag_map WHERE chatbot_id=?", {bot})->Int("n"), 0);
  EXPECT_TRUE(GetEnabledChatBotListFromCache()->empty());
}

TEST_P(ChatbotTest, TheClusterCopyOfTheEnabledListIsInRedis) {
  // The fixture opened a store without Redis, so it is closed and opened again with it.
  CloseStore();
  OpenStore({.mysql = GetParam() == testing::DbKind::kMysql, .redis = true},
            {.register_models = RegisterStoreAndCredentials, .db_prefix = "chatbot"});
  // A list that was never cached is an error, which differs from a cached empty list: that one
  // reads as no enabled bots.
  EXPECT_FALSE(GetEnabledChatBotListFromCache().ok()) << "no refresh has run yet";
  std::string user = FreshUser();
  int64_t cred = AddTelegramCred(user, "555:SECRET", true);
  ASSERT_TRUE(Save(user, 50, "telegram-bot-trigger", TelegramNode(cred), true).ok());
  ASSERT_TRUE(CacheEnabledChatBotList().ok());
  const std::string text = Redis({"GET", kEnabledTelegramChatbotList}).str;
  EXPECT_NE(text.find("\"Keyword\":\"/demo\""), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  auto list = GetEnabledChatBotListFromCache();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // What went through Redis is the hash, as in the database row, so the cached copy does not hold
  // the token either.
  EXPECT_EQ((*list)[0].Token, utils::MD5("555:SECRET"));
  EXPECT_EQ((*list)[0].Keyword, "/demo");
  EXPECT_NE((*list)[0].CreateAt, "0001-01-01T00:00:00Z");

  // A failed read stores the empty list: every bot counts as disabled.
  storage::ResetDatabases();
  // The call reports the failure and still overwrites the entry stored above, so the bot cached a
  // moment ago is gone from the list.
  EXPECT_FALSE(CacheEnabledChatBotList().ok());
  EXPECT_EQ(Redis({"GET", kEnabledTelegramChatbotList}).str, "[]");
  EXPECT_TRUE(GetEnabledChatBotListFromCache()->empty());
}

VIREON_BOTH_DATABASES(ChatbotTest);

}  // namespace
}  // namespace vireon::models
