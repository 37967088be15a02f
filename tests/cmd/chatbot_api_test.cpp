// The chatbot pages through the real executable: a server in a zone east of UTC on a free
// loopback port, its SQLite database filled with chatbot, tag and message-log rows by the
// test. Days are named from the test's clock in the same zone as the server's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "fakes/fake_weixin_work.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/http_client.h"
#include "utils/timefmt.h"

namespace vireon::cmd {
namespace {

// Rows written straight into the server's SQLite file are read back through its HTTP API, which
// ties the stored form (UTC text) to the replies (local days, key order, null or an empty list).
// SetUp starts the server and then opens its database; Post and Get sign a user in on first use,
// and Count looks at what a call left behind. ChatbotKeFuApiTest adds a fake WeChat Work API,
// which Conf makes the server use. Daily figures of past days are cached once requested, so the
// order of inserts and requests in the analytics test matters.
constexpr const char* kBotId = "0123456789abcdef0123456789abcdef";  // the MD5 of a token

// The first ten characters of the local time are its date, as in "2026-03-01". Stepping back by 24
// hours names successive dates as long as the zone keeps one offset.
std::string Day(int days_ago) {
  return utils::FormatLocalTime(std::chrono::system_clock::now() -
                                std::chrono::hours(24) * days_ago)
      .substr(0, 10);
}

class ChatbotApiTest : public ::testing::Test {
 protected:
  // Lines of the server's settings.
  virtual std::string Conf() { return ""; }
  // The test creates no tables itself, so the database is opened after the server has started. TZ
  // goes into the child's environment because zone_ changes the zone of the test process alone.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.conf = Conf(), .env = {std::string("TZ=") + kZone}});
    ASSERT_TRUE(server_->started()) << server_->Output();
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
  }

  // Sends the body as raw text, so malformed JSON can be tested. A reply that is not JSON comes
  // back as a string value holding the whole text, which then shows up in the failed comparison.
  OrderedJson Post(const std::string& user, const std::string& path, const std::string& body) {
    auto& cookie = cookies_[user];
    if (cookie.empty()) cookie = server_->SignIn(user);
    auto reply = testing::HttpClient(server_->Base()).Call("POST", path, body, {cookie});
    auto j = OrderedJson::parse(reply.body, nullptr, false);
    return j.is_discarded() ? OrderedJson(reply.body) : j["response"];
  }
  // Callers that want the raw overload wrap literals in std::string, since a plain literal
  // converts equally well to either body type and the call would be ambiguous.
  OrderedJson Post(const std::string& user, const std::string& path,
                   const OrderedJson& body = OrderedJson::object()) {
    return Post(user, path, body.dump());
  }
  // Unlike Post, this lets the parser throw when the reply is not JSON, which fails the test.
  OrderedJson Get(const std::string& user, const std::string& path) {
    auto& cookie = cookies_[user];
    if (cookie.empty()) cookie = server_->SignIn(user);
    return OrderedJson::parse(
        testing::HttpClient(server_->Base()).Call("GET", path, "", {cookie}).body)["response"];
  }

  // Inserts the row directly and returns its id, or 0 after a recorded failure. The trigger is the
  // telegram one whatever kind of chatbot is later bound to the workflow.
  int64_t Workflow(const std::string& user, bool enabled = true) {
    auto r = db_->Exec(
        "INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES "
        "(?,?,?,?,?,?)",
        {"flow", user, enabled, "telegram-bot-trigger", "standard", R"({"apps":[]})"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  // A chatbot of the user bound to a new workflow; times are UTC texts, as the store writes them
  // on SQLite (10:00 and 11:30 in the server's zone).
  int64_t Chatbot(const std::string& user, const std::string& name,
                  const std::string& kind = "telegram", int64_t workflow = 0) {
    // A workflow id of 0 stands for "make one". Each row gets kBotId as its token and an empty
    // bot_id; Msg logs under the same kBotId, and that match links telegram messages to a chatbot.
    if (workflow == 0) workflow = Workflow(user);
    auto r = db_->Exec(
        "INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, keyword, token, enabled, "
        "create_at, update_at) VALUES (?,?,?,?,?,?,?,1,?,?)",
        {user, workflow, kind, "", name, "/" + name, kBotId, "2026-03-01 02:00:00",
         "2026-03-02 03:30:00"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  // A logged message at a local time; SQLite keeps UTC texts.
  void Msg(const std::string& sender, const std::string& local, const std::string& bot = kBotId) {
    // The text is read in the test's zone and stored as UTC, so 00:30 at +08:00 is kept as 16:30
    // of the day before. The running update_ gives each message a distinct update_id.
    auto t = utils::ParseLocalTime(local);
    ASSERT_TRUE(t.ok()) << local;
    ASSERT_TRUE(
        db_->Exec(
               "INSERT INTO telegram_msg (update_id, user_id, bot_id, create_at) VALUES (?,?,?,?)",
               {++update_, sender, bot, utils::FormatUtcTime(*t)})
            .ok());
  }
  // Reads the first column of one row, so it also serves to fetch a single id or flag. A failed
  // query gives -1, which no row count can equal.
  int64_t Count(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    return r.ok() ? (*r)[0].Int() : -1;
  }

  // Set when the fixture is constructed, before SetUp and the test body, so Day and ParseLocalTime
  // already work in the server's zone.
  vireon::testing::ScopedTimeZone zone_{kZone};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<storage::Database> db_;
  // One session per user, kept for the whole test; an empty entry means the user has not signed in
  // yet.
  std::map<std::string, std::string> cookies_;
  int64_t update_ = 0;
};

TEST_F(ChatbotApiTest, Administration) {
  std::vector<int64_t> ids;
  // 105 is just over the largest page of 100, so a second page exists and holds 5. The rpa-cmd
  // chatbot added next must not show up in the telegram list or its total.
  for (int i = 0; i < 105; ++i) ids.push_back(Chatbot("ann", "bot" + std::to_string(i)));
  const int64_t rpa = Chatbot("ann", "rpa", "rpa-cmd");
  for (const char* tag : {"sales", "help"})
    ASSERT_TRUE(db_->Exec("INSERT INTO chatbot_to_tag_map (chatbot_id, tag, user) VALUES (?,?,?)",
                          {ids[0], tag, "ann"})
                    .ok());

  struct ListCase {
    const char* name;
    OrderedJson body;
    size_t items;
  };
  // Limits outside the range 1 to 100 fall back to 20 and are not clamped: 101 gives 20 items, not
  // 100. The total stays 105 on every page because it counts matches, not the items returned.
  for (const auto& c : std::vector<ListCase>{
           {"limit 0", {{"limit", 0}}, 20},
           {"limit 101", {{"limit", 101}}, 20},
           {"limit 100", {{"limit", 100}}, 100},
           {"templates ignored", {{"limit", 100}, {"templates", {"rpa-cmd"}}}, 100},
           {"last page", {{"limit", 100}, {"offset", 100}}, 5}}) {
    SCOPED_TRACE(c.name);
    OrderedJson a = Post("ann", "/v1/chatbot/telegram", c.body);
    EXPECT_EQ(a["total"], 105);
    ASSERT_EQ(a["list"].size(), c.items);
    for (const auto& item : a["list"]) EXPECT_EQ(item["bot"], "telegram");
  }
  // Just ids[0] carries the tag, so the first item of the filtered list is known without relying
  // on a sort order.
  OrderedJson first =
      Post("ann", "/v1/chatbot/telegram", OrderedJson{{"tags", {"sales"}}})["list"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Key order is part of the reply, and so is the capital U of the last key; OrderedJson keeps the
  // order in which the keys arrived.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workflowId", "name", "targets", "keyword",
                                            "keywordMatch", "msgType", "enabled", "bot", "createAt",
                                            "UpdateAt"}));
  EXPECT_EQ(first["id"], ids[0]);
  // The stored 02:00 UTC becomes 10:00 with the offset written out.
  EXPECT_EQ(first["createAt"], "2026-03-01T10:00:00+08:00");
  EXPECT_EQ(first["UpdateAt"], "2026-03-02T11:30:00+08:00");
  auto tags = Post("ann", "/v1/chatbot/tags")["list"].get<std::vector<std::string>>();
  // Sorted because the order of the tags is not part of what is checked.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"help", "sales"}));
  // The two empty replies differ: the chatbot list is null and the tag list is an empty array.
  // Comparing the dumped text keeps them apart.
  EXPECT_EQ(Post("bob", "/v1/chatbot/telegram").dump(), R"({"total":0,"list":null})");
  EXPECT_EQ(Post("bob", "/v1/chatbot/tags").dump(), R"({"list":[]})");
  EXPECT_EQ(
      Post("ann", "/v1/chatbot/telegram", std::string("{")).dump(),
      R"({"error":{"code":"requestError.invalidParams","message":"REQUEST_PARAMS_INVALID"}})");

  const int64_t bare = Workflow("ann");  // no chatbot row
  const int64_t bobs = Workflow("bob");
  // Read now, because the link from chatbot to workflow is gone once the row is deleted.
  const int64_t doomed = Count("SELECT workflow_id FROM chatbot WHERE id=?", {ids[0]});
  // Only ann's: the built-in account's examples are imported meanwhile.
  const int64_t rows = Count("SELECT count(*) FROM chatbot WHERE user='ann'");
  const std::string done = R"({"successNum":1,"failedNum":0})";
  const std::string failed = R"({"error":{"code":"internalError","message":"DEL_CREDIT_FAIL"}})";
  struct DeleteCase {
    const char* name;
    std::string body, answer;
  };
  // None of these requests may remove anything, whatever it answers: the telegram botId without a
  // workflow reports one success and still leaves all rows in place. A workflow of another user
  // gets the same failure as one without a chatbot. After each case the chatbot count is unchanged
  // and both workflows still exist.
  for (
      const auto& c : std::vector<DeleteCase>{
          {"not JSON", "workflowId=3",
           R"({"error":{"code":"requestError.invalidParams","message":"REQUEST_PARAMS_INVALID"}})"},
          {"a telegram botId alone",
           OrderedJson{{"workflowId", 0}, {"botId", kBotId}, {"bot", "telegram"}}.dump(), done},
          {"a workflow without chatbot", OrderedJson{{"workflowId", bare}}.dump(), failed},
          {"another user's workflow", OrderedJson{{"workflowId", bobs}}.dump(), failed}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("ann", "/v1/chatbot/delete", c.body).dump(), c.answer);
    EXPECT_EQ(Count("SELECT count(*) FROM chatbot WHERE user='ann'"), rows);
    EXPECT_EQ(Count("SELECT count(*) FROM workflow WHERE id IN (?,?)", {bare, bobs}), 2);
  }
  // One delete takes the chatbot, its workflow and its tags together. The tag table held just the
  // two rows of ids[0], so it must now be empty.
  EXPECT_EQ(Post("ann", "/v1/chatbot/delete", OrderedJson{{"workflowId", doomed}}).dump(), done);
  EXPECT_EQ(Count("SELECT count(*) FROM chatbot WHERE id=?", {ids[0]}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow WHERE id=?", {doomed}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM chatbot_to_tag_map"), 0);

  const int64_t rpa_flow = Count("SELECT workflow_id FROM chatbot WHERE id=?", {rpa});
  // Both rows start enabled, so switching off comes first and is a real change; switching on then
  // has something to restore. The flag has to move in the chatbot and the workflow alike.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(
        Post("ann", "/v1/chatbot/enabled", OrderedJson{{"workflowId", rpa_flow}, {"enabled", on}}),
        OrderedJson::object());
    EXPECT_EQ(Count("SELECT enabled FROM chatbot WHERE id=?", {rpa}), on ? 1 : 0);
    EXPECT_EQ(Count("SELECT enabled FROM workflow WHERE id=?", {rpa_flow}), on ? 1 : 0);
  }
  // A string where a boolean belongs is refused. The wording of the message is left open and must
  // merely not be empty.
  OrderedJson refused = Post("ann", "/v1/chatbot/enabled", OrderedJson{{"enabled", "yes"}});
  EXPECT_EQ(refused["error"]["code"], "requestError.invalidParams");
  EXPECT_FALSE(refused["error"]["message"].get<std::string>().empty());
  // The value was sent in a request body above and sits in every chatbot row, yet must not reach
  // what the server prints.
  EXPECT_EQ(server_->Output().find(kBotId), std::string::npos);
}

// Oldest day first with both ends included, so Days(7, 0) has eight dates and Days(4, 2) has
// three.
std::vector<std::string> Days(int from_ago, int to_ago) {
  std::vector<std::string> out;
  for (int d = from_ago; d >= to_ago; --d) out.push_back(Day(d));
  return out;
}

// Messages are laid out so that each figure differs by day. On Day(4) users 1 and 2 write three
// messages, Day(3) stays empty, on Day(2) users 3, 1 and 5 write five, and on Day(1) user 4 writes
// one.
TEST_F(ChatbotApiTest, Analytics) {
  const int64_t tg = Chatbot("ann", "helper");
  const int64_t rpa = Chatbot("ann", "runner", "rpa-cmd");
  // Three past days with 3, 0 and 5 messages; a late-evening and an after-midnight message
  // of the day before yesterday and yesterday fall on their own local days.
  for (const char* who : {"1", "2", "1"}) Msg(who, Day(4) + " 10:00:00");
  Msg("3", Day(2) + " 23:30:00");
  // In UTC this message still belongs to Day(2). Grouping by the stored date would give that day
  // six messages and Day(1) none.
  Msg("4", Day(1) + " 00:30:00");
  for (const char* who : {"1", "5", "5", "5"}) Msg(who, Day(2) + " 12:00:00");
  // Makes user 1 known before Day(4), though through another bot, which matters for the new-user
  // figures.
  Msg("1", Day(5) + " 12:00:00", "another-bot");

  auto series = [&](const std::string& path, const OrderedJson& body) {
    return Post("ann", "/v1/chatbot/" + path, body);
  };
  struct RangeCase {
    const char* name;
    OrderedJson body;
    std::vector<std::string> dates;
  };
  // Presets count back from today and include it, so "7" gives eight dates and "180" gives 181. A
  // custom range without dates also has eight but ends yesterday. Reversed or unreadable dates
  // give an empty series, not an error, and a range that is too long keeps its last 366 days,
  // Day(365) to Day(0).
  for (const auto& c : std::vector<RangeCase>{
           {"preset 7", {{"chatbotId", tg}, {"dateRange", "7"}}, Days(7, 0)},
           {"no preset named", {{"chatbotId", tg}}, Days(7, 0)},
           {"preset 180", {{"chatbotId", tg}, {"dateRange", "180"}}, Days(180, 0)},
           {"one custom day",
            {{"chatbotId", tg}, {"dateRange", "x"}, {"startAt", Day(3)}, {"endAt", Day(3)}},
            {Day(3)}},
           {"custom without dates", {{"chatbotId", tg}, {"dateRange", "custom"}}, Days(8, 1)},
           {"end before start",
            {{"chatbotId", tg}, {"dateRange", "x"}, {"startAt", Day(1)}, {"endAt", Day(3)}},
            {}},
           {"bad dates",
            {{"chatbotId", tg}, {"dateRange", "x"}, {"startAt", "someday"}, {"endAt", Day(3)}},
            {}},
           {"more than 366 days",
            {{"chatbotId", tg}, {"dateRange", "x"}, {"startAt", "2000-01-01"}, {"endAt", Day(0)}},
            Days(365, 0)}}) {
    SCOPED_TRACE(c.name);
    // The three series must treat the range alike, with one count for each date.
    for (const char* path : {"daily_new_users", "daily_active_users", "daily_received_msg"}) {
      OrderedJson a = series(path, c.body);
      EXPECT_EQ(a["dates"], OrderedJson(c.dates)) << path;
      EXPECT_EQ(a["counts"].size(), c.dates.size()) << path;
      EXPECT_EQ(a["chatbotId"], tg);
      EXPECT_EQ(a["name"], "helper");
    }
  }
  // Covers the busy days and the empty one between them, and leaves out Day(1).
  const OrderedJson span = {
      {"chatbotId", tg}, {"dateRange", "x"}, {"startAt", Day(4)}, {"endAt", Day(2)}};
  OrderedJson received = series("daily_received_msg", span);
  // The whole text is compared, so key order counts too; the total is 3 + 0 + 5 = 8.
  EXPECT_EQ(received.dump(), OrderedJson({{"dates", Days(4, 2)},
                                          {"counts", {3, 0, 5}},
                                          {"chatbotId", tg},
                                          {"name", "helper"},
                                          {"totalReceived", 8}})
                                 .dump());
  // Distinct senders per day: 1 and 2, then nobody, then 3, 1 and 5.
  EXPECT_EQ(series("daily_active_users", span)["counts"], OrderedJson({2, 0, 3}));
  // User 2 is new on Day(4), and users 3 and 5 on Day(2). User 1 is new on neither day.
  EXPECT_EQ(series("daily_new_users", span)["counts"], OrderedJson({1, 0, 2}))
      << "1 wrote to another bot before";
  // The cached days keep their figures.
  Msg("9", Day(4) + " 11:00:00");
  // A fresh count would now give 4 for Day(4). The earlier requests have already fixed that day at
  // 3, so the late message is not seen here.
  EXPECT_EQ(series("daily_received_msg", span)["counts"], OrderedJson({3, 0, 5}));
  EXPECT_EQ(series("daily_received_msg", {{"chatbotId", tg},
                                          {"dateRange", "x"},
                                          {"startAt", Day(1)},
                                          {"endAt", Day(1)}})["counts"],
            OrderedJson({1}));

  // The user figures do include the late message. The total of 6 is users 1 to 5 and 9, active are
  // 1, 2, 3, 5 and 9, and new are those without user 1. The average is a whole number, cut off and
  // not rounded: 5 over three days gives 1.
  EXPECT_EQ(series("bot_user_overview", span).dump(),
            R"({"totalUser":6,"activeUser":5,"newUser":4,"avgDailyActiveUser":1})");
  // The total is not bound to the range, so it stays 6 while the other figures drop to 0.
  EXPECT_EQ(series("bot_user_overview",
                   {{"chatbotId", tg}, {"dateRange", "x"}, {"startAt", Day(1)}, {"endAt", Day(3)}})
                .dump(),
            R"({"totalUser":6,"activeUser":0,"newUser":0,"avgDailyActiveUser":0})")
      << "no day in the range: no average";

  // Another kind has no figures.
  OrderedJson zeros = series("daily_received_msg", {{"chatbotId", rpa}});
  EXPECT_EQ(zeros["counts"], OrderedJson(std::vector<int>(8, 0)));
  EXPECT_EQ(zeros["chatbotId"], rpa);
  EXPECT_EQ(zeros["name"], "runner");
  EXPECT_EQ(series("bot_user_overview", {{"chatbotId", rpa}}).dump(),
            R"({"totalUser":0,"activeUser":0,"newUser":0,"avgDailyActiveUser":0})");
  // chatbotId 0: the newest chatbot.
  EXPECT_EQ(series("daily_active_users", OrderedJson::object())["chatbotId"], rpa);

  // Nobody's chatbot, a user without chatbots, a body that is no JSON.
  const std::string empty_series = R"({"dates":[],"counts":[],"chatbotId":0,"name":""})";
  // Naming another user's chatbot gives the same empty series as having none, with chatbotId 0 and
  // not the id that was asked for.
  EXPECT_EQ(Post("bob", "/v1/chatbot/daily_new_users", OrderedJson{{"chatbotId", tg}}).dump(),
            empty_series);
  EXPECT_EQ(Post("bob", "/v1/chatbot/daily_active_users").dump(), empty_series);
  EXPECT_EQ(Post("bob", "/v1/chatbot/daily_received_msg").dump(),
            R"({"dates":[],"counts":[],"chatbotId":0,"name":"","totalReceived":0})");
  EXPECT_EQ(Post("bob", "/v1/chatbot/bot_user_overview").dump(),
            R"({"totalUser":0,"activeUser":0,"newUser":0,"avgDailyActiveUser":0})");
  // Here the message repeats the error code, while the list and delete requests answer
  // REQUEST_PARAMS_INVALID.
  EXPECT_EQ(
      Post("ann", "/v1/chatbot/daily_new_users", std::string("[")).dump(),
      R"({"error":{"code":"requestError.invalidParams","message":"requestError.invalidParams"}})");

  // Chatbots of both kinds appear, the older one first, as pairs of value and label.
  EXPECT_EQ(
      Get("ann", "/v1/chatbot/list").dump(),
      OrderedJson(
          {{"list", {{{"value", tg}, {"label", "helper"}}, {{"value", rpa}, {"label", "runner"}}}}})
          .dump());
  EXPECT_EQ(Get("bob", "/v1/chatbot/list").dump(), R"({"list":[]})");
}

// Customer-service accounts, with WeChat Work answered by a fake on loopback.
class ChatbotKeFuApiTest : public ChatbotApiTest {
 protected:
  // SetUp runs after the fixture is fully constructed, so this override is the one called and api_
  // already has its address.
  std::string Conf() override { return "WeiXinWorkApiEndpoint = " + api_.Base() + "\n"; }
  // The user's WeChat Work credential, through the API as the editor makes it.
  void WorkCredential(const std::string& user, const std::string& secret) {
    OrderedJson p = {{"corp_id", "corp-" + user},
                     {"corp_secret", secret},
                     {"agent_id", "1000002"},
                     {"token", "tk"},
                     {"encoding_aes_key", std::string(43, 'k')}};
    OrderedJson created =
        Post(user, "/v1/credential/create",
             OrderedJson{{"name", "work"}, {"template", "weixin-work"}, {"parameters", p}});
    ASSERT_TRUE(created.contains("id")) << created.dump();
  }
  // Writes the local copy of an account without telling the fake API. Avatar and link are built
  // from open_kfid, so a test can predict them.
  void Account(const std::string& user, const std::string& open_kfid, const std::string& name) {
    ASSERT_TRUE(
        db_->Exec(
               "INSERT INTO weixin_kefu (user, open_kfid, name, avatar, link) VALUES (?,?,?,?,?)",
               {user, open_kfid, name, "https://img.example/" + open_kfid,
                "https://work.example/kf/" + open_kfid})
            .ok());
  }
  // The counter shared with Msg yields the message ids "m1", "m2" and so on, each used once.
  void WxMsg(const std::string& customer, const std::string& local, const std::string& open_kfid) {
    auto t = utils::ParseLocalTime(local);
    ASSERT_TRUE(t.ok()) << local;
    ASSERT_TRUE(
        db_->Exec("INSERT INTO weixin_work_msg (msgid, external_userid, open_kfid, create_at) "
                  "VALUES (?,?,?,?)",
                  {std::string("m").append(std::to_string(++update_)), customer, open_kfid,
                   utils::FormatUtcTime(*t)})
            .ok());
  }

  vireon::testing::FakeWeiXinWorkApi api_;
};

TEST_F(ChatbotKeFuApiTest, AccountsListedAndDeleted) {
  const int64_t flow = Workflow("ann");
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET name='Desk flow' WHERE id=?", {flow}).ok());
  // Two accounts, and just kf-bound gets a chatbot row, tied to it through bot_id. The listing has
  // to show both.
  Account("ann", "kf-free", "Free desk");
  Account("ann", "kf-bound", "Help desk");
  auto bound = db_->Exec(
      "INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, msg_type, keyword, enabled, "
      "create_at, update_at) VALUES ('ann',?,'weixin-kefu','kf-bound','Help desk','text','',1,"
      "'2026-03-01 02:00:00','2026-03-01 02:00:00')",
      {flow});
  ASSERT_TRUE(bound.ok()) << bound.status().message();

  // Neither the limit of 0 nor the keyword, which matches no account, narrows the result.
  OrderedJson a =
      Post("ann", "/v1/chatbot/weixin-kefu", OrderedJson{{"limit", 0}, {"keyword", "ignored"}});
  EXPECT_EQ(a["total"], 2);
  ASSERT_EQ(a["list"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a["list"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workflowId", "workflowName", "workflowUrl",
                                            "name", "bot", "targets", "msgType", "enabled", "link",
                                            "avatar", "openKfId", "createAt"}));
  // Looked up by account id, because the order of the list is not checked.
  OrderedJson by_id;
  for (const auto& item : a["list"]) by_id[item["openKfId"].get<std::string>()] = item;
  EXPECT_EQ(by_id["kf-bound"]["workflowName"], "Desk flow");
  EXPECT_EQ(by_id["kf-bound"]["workflowUrl"],
            "http://localhost:" + std::to_string(server_->port()) + "/#/workflow/" +
                std::to_string(flow));
  EXPECT_EQ(by_id["kf-bound"]["createAt"], "2026-03-01T10:00:00+08:00");
  EXPECT_EQ(by_id["kf-bound"]["enabled"], true);
  EXPECT_EQ(by_id["kf-bound"]["id"], bound->last_insert_id);
  // An account without a chatbot still has every field: id 0, empty workflow texts and the year-1
  // zero time in place of null.
  EXPECT_EQ(by_id["kf-free"]["id"], 0);
  EXPECT_EQ(by_id["kf-free"]["workflowName"], "");
  EXPECT_EQ(by_id["kf-free"]["workflowUrl"], "");
  EXPECT_EQ(by_id["kf-free"]["createAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(by_id["kf-free"]["bot"], "weixin-kefu");
  EXPECT_EQ(by_id["kf-free"]["link"], "https://work.example/kf/kf-free");
  EXPECT_EQ(Post("bob", "/v1/chatbot/weixin-kefu").dump(), R"({"total":0,"list":null})");
  EXPECT_EQ(
      Post("ann", "/v1/chatbot/weixin-kefu", std::string("{")).dump(),
      R"({"error":{"code":"requestError.invalidParams","message":"REQUEST_PARAMS_INVALID"}})");

  // A refused token: the error's text, and the account stays.
  WorkCredential("ann", "not-the-secret");
  // The fake refuses this secret, so the deletion fails before any delete request goes out, and
  // the local row must survive.
  OrderedJson refused =
      Post("ann", "/v1/chatbot/delete", OrderedJson{{"botId", "kf-free"}, {"bot", "weixin-kefu"}});
  EXPECT_EQ(refused["error"]["code"], "internalError");
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("invalid secret"),
            std::string::npos)
      << refused.dump();
  EXPECT_EQ(Count("SELECT count(*) FROM weixin_kefu WHERE open_kfid='kf-free'"), 1);
  EXPECT_TRUE(api_.RequestsTo("cgi-bin/kf/account/del").empty());

  // The refused credential is removed first, so the working one is the user's sole credential for
  // the next attempt.
  ASSERT_TRUE(db_->Exec("DELETE FROM credential WHERE user='ann'", {}).ok());
  WorkCredential("ann", "corp-secret");
  // The fake must know the accounts before it is asked to delete one of them.
  api_.SetAccounts({{"kf-free", "Free desk", ""}, {"kf-bound", "Help desk", ""}});
  EXPECT_EQ(
      Post("ann", "/v1/chatbot/delete", OrderedJson{{"botId", "kf-free"}, {"bot", "weixin-kefu"}})
          .dump(),
      R"({"successNum":1,"failedNum":0})");
  ASSERT_EQ(api_.RequestsTo("cgi-bin/kf/account/del").size(), 1u);
  EXPECT_EQ(OrderedJson::parse(api_.RequestsTo("cgi-bin/kf/account/del")[0].body)["open_kfid"],
            "kf-free");
  EXPECT_EQ(Count("SELECT count(*) FROM weixin_kefu WHERE open_kfid='kf-free'"), 0);
  // Afterwards the mirror is read again from WeChat Work, on a task of its own.
  EXPECT_TRUE(vireon::testing::Eventually(
      [&] { return !api_.RequestsTo("cgi-bin/kf/account/list").empty(); }, std::chrono::seconds(10),
      std::chrono::milliseconds(10)));
  EXPECT_EQ(server_->Output().find("corp-secret"), std::string::npos);
  EXPECT_EQ(server_->Output().find("not-the-secret"), std::string::npos);
}

TEST_F(ChatbotKeFuApiTest, AccountFigures) {
  const int64_t kefu = Chatbot("ann", "desk", "weixin-kefu");
  // Chatbot leaves bot_id empty, and customer-service messages are matched by account id, so the
  // row is bound to kf-1 by hand.
  ASSERT_TRUE(db_->Exec("UPDATE chatbot SET bot_id='kf-1' WHERE id=?", {kefu}).ok());
  WxMsg("cust-a", Day(6) + " 10:00:00", "kf-2");  // wrote to another account before
  WxMsg("cust-a", Day(2) + " 09:00:00", "kf-1");
  WxMsg("cust-b", Day(2) + " 23:30:00", "kf-1");
  // Half past midnight local time is still Day(2) in UTC; the message must count for Day(1), which
  // makes the series 2 and 1 and not 3 and 0.
  WxMsg("cust-b", Day(1) + " 00:30:00", "kf-1");
  const OrderedJson span = {
      {"chatbotId", kefu}, {"dateRange", "x"}, {"startAt", Day(2)}, {"endAt", Day(1)}};
  OrderedJson received = Post("ann", "/v1/chatbot/daily_received_msg", span);
  EXPECT_EQ(received["counts"], OrderedJson({2, 1}));
  EXPECT_EQ(received["totalReceived"], 3);
  EXPECT_EQ(received["name"], "desk");
  EXPECT_EQ(Post("ann", "/v1/chatbot/daily_active_users", span)["counts"], OrderedJson({2, 1}));
  // Only cust-b is new, on Day(2): cust-a had written to kf-2 before, and a customer known from
  // one account is not new at another.
  EXPECT_EQ(Post("ann", "/v1/chatbot/daily_new_users", span)["counts"], OrderedJson({1, 0}));
  EXPECT_EQ(Post("ann", "/v1/chatbot/bot_user_overview", span).dump(),
            R"({"totalUser":2,"activeUser":2,"newUser":1,"avgDailyActiveUser":1})");
}

}  // namespace
}  // namespace vireon::cmd
