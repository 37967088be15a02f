// Routing of Telegram command updates, the options typed after a command and the counts of
// the message log, on a real store (SQLite and MariaDB) with the fake Bot API answering.

#include "pkg/telegram/routing.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "models/db_util.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/telegram_msg.h"
#include "pkg/botflag/botflag.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"
#include "utils/crypto.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::telegram {
namespace {

constexpr const char* kRouteBotToken = "777:SECRET-routing";
constexpr int64_t kAnn = 1234567;  // alice's Telegram id
constexpr int64_t kBob = 999;      // nobody's

// Runs each test twice, with the parameter true for MariaDB and false for SQLite. Every test gets
// its own store and its own fake Bot API, so update ids and row counts start fresh.
class RoutingTest : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag.DbDriver = GetParam() ? "mysql" : "sqlite3";
    OpenStore({.mysql = GetParam()}, {.register_models = models::RegisterModels, .db_prefix = "tgroute"});
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kRouteBotToken, 777, "route_bot");
    // The second bot lets the tests send the same update id through two tokens.
    fake_.AddBot("888:OTHER", 888, "other_bot");
    // alice is linked to kAnn's id and carol has no Telegram id; kBob matches no user row. The
    // cases on allowed senders depend on these three situations.
    for (auto [name, tg] : {std::pair{"alice", "1234567"}, {"carol", ""}})
      ASSERT_TRUE(db_->Exec("INSERT INTO user (name, telegram_id, enabled) VALUES (?,?,1)", {name, tg}).ok());
    // Two workflows that differ in nothing but the enabled flag. off_ is created last, so its id
    // is the highest.
    on_ = Workflow(true);
    off_ = Workflow(false);
  }
  void TearDown() override {
    // Replies are sent from background tasks that may still need the flags and the store, so they
    // must finish before either is taken away.
    utils::Background().WaitIdle();
    CloseStore();
    env::RunTimeCmdFlag = {};
  }

  // Inserts a workflow with an empty app list and returns its id. A failed insert is reported and
  // gives 0; the test itself goes on.
  int64_t Workflow(bool enabled) {
    auto r = db_->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES (?,?,?,?,?,?)",
                       {"cmd", "owner", enabled, "telegram-bot-trigger", "standard", R"({"apps":[]})"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  // Builds the chatbot row in memory; the tests pass it straight to the router, so it is not in
  // the database. Empty targets place no limit on the senders.
  static models::ChatBot Bot(int64_t id, const std::string& keyword, int64_t workflow, std::string targets = "") {
    models::ChatBot b;
    b.Id = id;
    b.Name = "bot" + std::to_string(id);
    b.Bot = "telegram";
    b.MsgType = "text";
    b.KeywordMatch = "exact";
    b.Keyword = keyword;
    b.WorkflowId = workflow;
    b.Targets = std::move(targets);
    // The row holds the MD5 of the token, the same value that the message log keeps in bot_id.
    b.Token = utils::MD5(kRouteBotToken);
    return b;
  }
  // Builds a text message update. By default it is a private chat, where chat id and sender id are
  // equal; a negative chat id makes it a group, following Telegram's numbering.
  static Update Message(int64_t update_id, std::string text, int64_t sender = kAnn, int64_t chat = kAnn) {
    Update u;
    u.UpdateID = update_id;
    u.Message.emplace();
    u.Message->MessageID = 50;
    u.Message->Date = 1700000000;
    u.Message->Text = std::move(text);
    u.Message->From.emplace();
    u.Message->From->ID = sender;
    u.Message->From->UserName = sender == kAnn ? "ann" : "bob";
    u.Message->Chat.emplace();
    u.Message->Chat->ID = chat;
    u.Message->Chat->Type = chat < 0 ? "group" : "private";
    return u;
  }
  // Returns everything sent since the test began, not just the newest replies. Without the wait, a
  // reply still under way in the background would be missed.
  std::vector<std::string> Replies() {
    utils::Background().WaitIdle();
    return fake_.Sent();
  }
  // The condition is pasted into the SQL as it is, so pass nothing but literals written in the
  // test.
  int64_t Rows(const std::string& where = "1=1") {
    return db_->QueryRow("SELECT COUNT(*) AS n FROM telegram_msg WHERE " + where)->Int("n");
  }

  vireon::testing::FakeTelegram fake_;
  int64_t on_ = 0, off_ = 0;
};

using Sent = std::vector<std::string>;

TEST_P(RoutingTest, CommandsStartRunsForTheAllowedSendersAndRefusalsAreAnswered) {
  // Ids are handed out upwards and off_ is the highest, so this one belongs to no workflow.
  const int64_t missing = off_ + 100;
  // One routed update and what must follow from it: the outcome, the workflow of the started run
  // (0 when none starts) and the replies it adds.
  struct Case {
    std::string label;
    std::vector<models::ChatBot> bots;
    Update update;
    Unmatched unmatched;
    Routed want;
    int64_t workflow;  // of the started run
    Sent replies;
  };
  // The fake records a reply as "chat:text", and a private chat has the id of its user, so these
  // prefixes show who was answered.
  const std::string ann = std::to_string(kAnn) + ":", bob = std::to_string(kBob) + ":";
  int64_t id = 0;
  // Gives every update a new id; a repeated one would come back as kSeenBefore and hide the
  // outcome under test.
  auto next = [&id](std::string text, int64_t sender = kAnn, int64_t chat = kAnn) {
    return Message(++id, std::move(text), sender, chat);
  };
  // The text's first word must equal the keyword in full, so "/report -d 3" matches and
  // "/report@route_bot" does not, while a leading blank makes that word empty. The first matching
  // row wins. Targets name users, who are then looked up for their Telegram ids: ["alice"] admits
  // 1234567. Names that lead to no id admit nobody, as does a value that is not a list of names,
  // but an empty list admits everyone.
  const std::vector<Case> cases{
      {"first word", {Bot(1, "/report", on_)}, next("/report -d 3"), Unmatched::kReply, Routed::kStarted, on_, {}},
      {"first of two", {Bot(1, "/a", on_), Bot(2, "/a", off_)}, next("/a"), Unmatched::kReply, Routed::kStarted, on_, {}},
      {"bot name after the command", {Bot(1, "/report", on_)}, next("/report@route_bot"), Unmatched::kReply,
       Routed::kUnmatched, 0, {ann + kInvalidCommand}},
      {"poller only warns", {Bot(1, "/report", on_)}, next("/nothing"), Unmatched::kWarn, Routed::kUnmatched, 0, {}},
      {"leading blank needs the empty keyword", {Bot(1, "/report", on_), Bot(2, "", on_)}, next(" /report"),
       Unmatched::kReply, Routed::kStarted, on_, {}},
      {"no text, empty keyword", {Bot(2, "", on_)}, next(""), Unmatched::kReply, Routed::kStarted, on_, {}},
      {"event triggers match nothing", {[&] {
         // The keyword is the same as the text, so the event type alone keeps this row from
         // matching.
         auto b = Bot(1, "/e", on_);
         b.MsgType = "event/join";
         return b;
       }()},
       next("/e"), Unmatched::kReply, Routed::kUnmatched, 0, {ann + kInvalidCommand}},
      {"empty list", {Bot(1, "/t", on_, "[]")}, next("/t", kBob, kBob), Unmatched::kReply, Routed::kStarted, on_, {}},
      {"listed sender", {Bot(1, "/t", on_, R"(["alice","ghost"])")}, next("/t"), Unmatched::kReply, Routed::kStarted,
       on_, {}},
      {"unlisted sender", {Bot(1, "/t", on_, R"(["alice"])")}, next("/t", kBob, kBob), Unmatched::kReply,
       Routed::kRefused, 0, {bob + kNoPermission}},
      {"only unknown names", {Bot(1, "/t", on_, R"(["ghost"])")}, next("/t"), Unmatched::kReply, Routed::kRefused, 0,
       {ann + kNoPermission}},
      {"only users without an id", {Bot(1, "/t", on_, R"(["carol"])")}, next("/t"), Unmatched::kReply,
       Routed::kRefused, 0, {ann + kNoPermission}},
      {"targets that are no list", {Bot(1, "/t", on_, "alice")}, next("/t"), Unmatched::kReply, Routed::kRefused, 0,
       {ann + kNoPermission}},
      {"targets that are no names", {Bot(1, "/t", on_, "[1234567]")}, next("/t"), Unmatched::kReply,
       Routed::kRefused, 0, {ann + kNoPermission}},
      {"group command answered in private", {Bot(1, "/t", on_, R"(["alice"])")}, next("/t", kBob, -100),
       Unmatched::kReply, Routed::kRefused, 0, {bob + kNoPermission}},
      {"group command of a listed sender", {Bot(1, "/t", on_, R"(["alice"])")}, next("/t", kAnn, -100),
       Unmatched::kReply, Routed::kStarted, on_, {}},
      {"disabled workflow", {Bot(1, "/off", off_)}, next("/off"), Unmatched::kWarn, Routed::kNotEnabled, 0,
       {ann + kCommandNotEnable}},
      {"missing workflow", {Bot(1, "/gone", missing)}, next("/gone"), Unmatched::kReply, Routed::kNotEnabled, 0,
       {ann + kCommandNotEnable}},
  };
  vireon::testing::LogCapture logs;
  for (const auto& c : cases) {
    // The fake's list and the table grow over the whole loop, so each case compares against the
    // state just before its own call.
    const size_t before = fake_.Sent().size();
    const int64_t rows = Rows();
    RouteResult r = RouteTelegramUpdate(c.bots, kRouteBotToken, c.update, c.unmatched);
    EXPECT_EQ(r.outcome, c.want) << c.label;
    Sent replies = Replies();
    // Drops the replies of earlier cases, leaving those that this update caused.
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(replies, c.replies) << c.label;
    if (c.want != Routed::kStarted) {
      EXPECT_EQ(Rows(), rows) << c.label << ": only routed commands are logged";
      // Without a run there is no execution to look up, so the checks below apply to started
      // cases.
      continue;
    }
    ASSERT_TRUE(r.error.ok()) << c.label << ": " << r.error.message();
    // The run belongs to the owner of the workflow, not to the person who typed the command.
    auto e = models::GetExecutionById("owner", r.execution_uid, "standard");
    ASSERT_TRUE(e.ok()) << c.label;
    EXPECT_EQ(e->WorkflowId, c.workflow) << c.label;
    // The sender is recorded as the executor by Telegram id, even in a group, where the chat id is
    // a different number.
    EXPECT_EQ(e->Executor, std::to_string(c.update.Message->From->ID)) << c.label;
    // The run sees the whole update in its re-encoded form, the text pinned by the golden test of
    // UpdateText.
    EXPECT_EQ(e->TriggerData, UpdateText(c.update)) << c.label;
    EXPECT_EQ(e->TriggerApp, "telegram-bot-trigger");
    // The update id is enough to find the row, because this test uses a single bot and a new id
    // per case.
    auto row = db_->QueryRow("SELECT * FROM telegram_msg WHERE update_id=?", {c.update.UpdateID});
    ASSERT_TRUE(row.ok()) << c.label;
    EXPECT_EQ(row->Text("execution_uid"), r.execution_uid);
    EXPECT_EQ(row->Text("bot_id"), utils::MD5(kRouteBotToken));
    EXPECT_EQ(row->Text("chat_id"), std::to_string(c.update.Message->Chat->ID));
    // Message sets a user name and no first name, and the column must then hold the user name.
    EXPECT_EQ(row->Text("user_first_name"), c.update.Message->From->UserName);
    EXPECT_EQ(row->Text("msgtype"), "text");
    EXPECT_EQ(row->Int("date"), 1700000000);
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  EXPECT_EQ(Rows("msg LIKE '%SECRET%'"), 0);
}

TEST_P(RoutingTest, AnUpdateDeliveredAgainStartsNothing) {
  // Telegram may deliver an update again when it was not confirmed, so the pair of bot and update
  // id must start at most one run.
  const std::vector<models::ChatBot> bots{Bot(1, "/go", on_)};
  RouteResult first =
      RouteTelegramUpdate(bots, kRouteBotToken, Message(42, "/go"), Unmatched::kReply);
  ASSERT_EQ(first.outcome, Routed::kStarted) << first.error.message();
  RouteResult again =
      RouteTelegramUpdate(bots, kRouteBotToken, Message(42, "/go"), Unmatched::kReply);
  EXPECT_EQ(again.outcome, Routed::kSeenBefore);
  // The repeat reports no execution, so a caller cannot mistake the first run for a new one.
  EXPECT_TRUE(again.execution_uid.empty());
  // Update ids are counted per bot: another bot's update 42 is its own.
  RouteResult other = RouteTelegramUpdate(bots, "888:OTHER", Message(42, "/go"), Unmatched::kReply);
  EXPECT_EQ(other.outcome, Routed::kStarted);
  EXPECT_EQ(Rows("update_id=42"), 2);
  // The row that marks the update as seen must end up with the uid of its run, not stay without
  // one.
  EXPECT_EQ(Rows("execution_uid=''"), 0);
  EXPECT_EQ(models::GetExecutionCount("owner", on_, "doing"), 2) << "one run per bot and update";
  // A repeated update is dropped in silence; the user is not told about it.
  EXPECT_TRUE(Replies().empty());
}

TEST_P(RoutingTest, RepliesThatFailAreOnlyLogged) {
  fake_.Fail("sendMessage", 403, "Forbidden: bot can't initiate conversation with a user");
  vireon::testing::LogCapture logs;
  // The outcome is kUnmatched although the reply fails, because the reply goes out in the
  // background and its result does not reach the caller.
  EXPECT_EQ(
      RouteTelegramUpdate({Bot(1, "/x", on_)}, kRouteBotToken, Message(1, "/y"), Unmatched::kReply)
          .outcome,
      Routed::kUnmatched);
  // The failure is logged by the background task, so the log and the recorded calls are complete
  // after this wait.
  utils::Background().WaitIdle();
  // A refused reply is not tried again.
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 1u);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    logged |= line.find("Forbidden: bot can't initiate") != std::string::npos;
  }
  // The service's own description has to reach the log, as it is the one trace a failed reply
  // leaves.
  EXPECT_TRUE(logged);
  // An invalid token sends nothing (its getMe fails).
  RouteTelegramUpdate({}, "1:SECRET-unknown", Message(2, "/y"), Unmatched::kReply);
  utils::Background().WaitIdle();
  // Still the one call from before: the unknown token added none.
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 1u);
}

TEST_P(RoutingTest, OptionsFollowTheCommandsRows) {
  // Builds one option row of a command. The bot id is set to the workflow id, so rows for one
  // workflow share one chatbot unless a test changes it.
  auto row = [](int64_t wf, std::string cmd, std::string name, std::string type) {
    models::ChatBotParameter p;
    p.WorkflowId = wf;
    p.BotId = wf;
    p.Keyword = std::move(cmd);
    p.Short = std::move(name);
    p.Type = std::move(type);
    return p;
  };
  // Each type keeps its default in a column of its own: d is 1, s is "all" and f is 0.5, while v
  // is left at false.
  auto d = row(7, "/report", "d", "Integer");
  d.IntegerValue = 1;
  auto v = row(7, "/report", "v", "Boolean");
  auto s = row(7, "/report", "s", "String");
  s.StringValue = "all";
  auto f = row(7, "/report", "f", "Float");
  f.FloatValue = 0.5;
  ASSERT_TRUE(models::AddChatBotParameters({d, v, s, f, row(7, "/report", "when", "Date")}).ok());
  // The options are written as JSON text to show their types: 7 is a number, "all" a string and
  // true a boolean.
  struct Case {
    std::string text;
    std::string values;  // JSON
    std::string error;
  };
  // Defaults fill in what was not typed, so "/report -d 7 -v" still yields f and s. Tabs and line
  // breaks separate words like blanks, and 1e6 is a valid float. After an error the values are
  // empty, without the defaults. "/other" has no option rows, so its "-d 1" is ignored instead of
  // being refused as unknown.
  const std::vector<Case> cases{
      {"/report -d 7 -v", R"({"d":7,"f":0.5,"s":"all","v":true})", ""},
      {"/report", R"({"d":1,"f":0.5,"s":"all","v":false})", ""},
      {"  /report\t-d\t2\n-s x -f 1e6 ", R"({"d":2,"f":1000000.0,"s":"x","v":false})", ""},
      {"/report -x", "{}", "flag provided but not defined: -x"},
      {"/report -when 1", "{}", "flag provided but not defined: -when"},  // rows of other types are skipped
      {"/report -d seven", "{}", "invalid value \"seven\" for flag -d: parse error"},
      {"/report -d", "{}", "flag needs an argument: -d"},
      {"/other -d 1", "{}", ""},
      {"", "{}", ""},
      {" \t ", "{}", ""},
  };
  for (const auto& c : cases) {
    // The second argument is the workflow id, which selects the option rows stored above.
    ParsedFlags got = GetParsedFlagFromCmdInput(c.text, 7);
    EXPECT_EQ(got.values, json::Json::parse(c.values)) << c.text;
    EXPECT_EQ(got.error.ok() ? "" : got.error.message(), c.error) << c.text;
  }
  // Two rows of one name for the command (each chatbot row's names are unique, not the command's).
  auto twice = row(8, "/dup", "n", "String");
  // Another chatbot of the same workflow, so both rows can be stored although command and option
  // name are the same.
  twice.BotId = 80;
  ASSERT_TRUE(models::AddChatBotParameters({row(8, "/dup", "n", "Integer"), twice}).ok());
  // The clash is found while the options are being defined, before any typed text matters: "/dup"
  // alone is enough. It is thrown rather than returned in error, so callers need a handler besides
  // the error check.
  try {
    (void)GetParsedFlagFromCmdInput("/dup", 8);
    ADD_FAILURE() << "a repeated option must be refused";
  } catch (const botflag::FlagPanic& e) {
    EXPECT_STREQ(e.what(), "/dup flag redefined: n");
  }
  // A name that starts with a dash is refused in the same way, by an exception and not by an error
  // value.
  ASSERT_TRUE(models::AddChatBotParameters({row(9, "/neg", "-n", "Integer")}).ok());
  EXPECT_THROW((void)GetParsedFlagFromCmdInput("/neg", 9), botflag::FlagPanic);
}

TEST_P(RoutingTest, SenderCountsAndTheDailyFigures) {
  // Fixed at noon on 4 March, which makes the 3rd yesterday, the 4th today and the 5th tomorrow;
  // the caching checks below depend on this.
  vireon::testing::FakeTimeSource clock(*utils::ParseLocalTime("2026-03-04 12:00:00"));
  // The time source is process-wide and points to a local object, so it must be reset before the
  // test returns.
  utils::SetProcessTimeSource(&clock);
  const std::string bot = utils::MD5(kRouteBotToken);
  struct Msg {
    std::string user, bot, at;
  };
  // User 1 writes on two days, user 2 writes to another bot first, and user 3 writes in the last
  // second of the 3rd. These are the cases in which counting rows, or ignoring the bot, would give
  // other figures.
  const std::vector<Msg> log{
      {"1", bot, "2026-03-02 09:00:00"}, {"2", "other", "2026-03-02 10:00:00"}, {"1", bot, "2026-03-03 08:00:00"},
      {"3", bot, "2026-03-03 23:59:59"}, {"2", bot, "2026-03-03 12:00:00"},    {"4", bot, "2026-03-04 01:00:00"},
  };
  int64_t update = 0;
  // As the database keeps its times.
  auto stored = [&](const std::string& local) { return models::StoredTime(*db_, *utils::ParseLocalTime(local)); };
  for (const auto& m : log)
    ASSERT_TRUE(db_->Exec("INSERT INTO telegram_msg (update_id, user_id, bot_id, create_at) VALUES (?,?,?,?)",
                          {++update, m.user, m.bot, stored(m.at)})
                    .ok());
  // Counts distinct users of this bot: 1, 2, 3 and 4, although user 1 has two messages.
  EXPECT_EQ(models::GetTelegramTotalUserCount("x", bot), 4);
  // Users 1, 2 and 3; the message at 23:59:59 counts, so the end of the range is included.
  EXPECT_EQ(models::GetTelegramActiveUserCount("x", bot, "2026-03-03 00:00:00", "2026-03-03 23:59:59"), 3);
  // 2 wrote to another bot before: not new.
  EXPECT_EQ(models::GetTelegramNewUserCount("x", bot, "2026-03-03 00:00:00", "2026-03-03 23:59:59"), 1);

  const std::vector<std::string> days{"2026-03-03", "2026-03-04", "2026-03-05"};
  // A day without messages is listed with 0 instead of being left out.
  const std::map<std::string, int64_t> want{{"2026-03-03", 3}, {"2026-03-04", 1}, {"2026-03-05", 0}};
  EXPECT_EQ(models::GetTelegramDailyActiveUserCountList("ann", bot, days), want);
  // The second call meets the stored figure for the 3rd; it must give the same answer and add no
  // second row.
  EXPECT_EQ(models::GetTelegramDailyActiveUserCountList("ann", bot, days), want);
  auto kept = db_->Query("SELECT date, count, bot_type FROM daily_active_users");
  ASSERT_TRUE(kept.ok());
  // A day can be stored once it is over; figures for today and tomorrow may still change.
  ASSERT_EQ(kept->size(), 1u) << "yesterday counted once, today and tomorrow never stored";
  EXPECT_EQ((*kept)[0].Text("date"), "2026-03-03");
  EXPECT_EQ((*kept)[0].Text("bot_type"), "telegram");
  // A cached day keeps its figure.
  ASSERT_TRUE(db_->Exec("INSERT INTO telegram_msg (update_id, user_id, bot_id, create_at) VALUES (99,'9',?,?)",
                        {bot, stored("2026-03-03 13:00:00")})
                  .ok());
  // User 9 would raise the count to 4, so a 3 proves that the figure came from the stored row and
  // not from a new count.
  EXPECT_EQ(models::GetTelegramDailyActiveUserCountList("ann", bot, {"2026-03-03"}).at("2026-03-03"), 3);
  EXPECT_TRUE(models::GetTelegramDailyActiveUserCountList("ann", bot, {}).empty());
  // Restores the real clock before the local one is destroyed.
  utils::SetProcessTimeSource(nullptr);
}

// Gives the two runs readable names, so a failure shows at once which database it came from.
INSTANTIATE_TEST_SUITE_P(Databases, RoutingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Mariadb" : "Sqlite"; });

}  // namespace
}  // namespace vireon::telegram
