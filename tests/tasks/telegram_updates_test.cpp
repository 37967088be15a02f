// The Telegram poll loop on a real store (SQLite, in process and on Redis) against the fake
// Bot API: offsets, ages, which bots are polled, and the back-off of failing bots. The loop's
// clock is the test's; the fake answers at once, so the long poll is 0 s.

#include "tasks/chatbot/telegram_updates.h"

#include <gtest/gtest.h>

#include <atomic>

#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/models.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"
#include "utils/crypto.h"
#include "utils/thread_group.h"

namespace vireon::tasks::chatbot {
namespace {

// The digits before the colon are the bot ids registered with the fake in SetUp. The word SECRET
// is the marker the log checks search for.
constexpr const char* kPull = "101:SECRET-pull";
constexpr const char* kOther = "202:SECRET-other";
// Starting time of the poll loop's clock, in seconds. Message dates are set relative to it, so
// ages are exact.
constexpr int64_t kNow = 1'700'000'000;

// A test stores credentials and chatbots, queues updates at the fake service, and calls Pass by
// hand instead of running a loop. What the poller hands to its callbacks is recorded in handled_
// and presses_, and what it asked for is read back from the fake's calls.
class TelegramPollTest : public ::testing::TestWithParam<bool>,
                         protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam()},
              {.register_models = models::RegisterModels, .db_prefix = "tgpoll"});
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kPull, 101, "pull_bot");
    fake_.AddBot(kOther, 202, "other_bot");
    // The offsets outlive a poller and the fixture. One left by an earlier test would make the
    // first request start after this test's updates.
    ClearTelegramOffsets();
    ASSERT_TRUE(models::CacheEnabledChatBotList().ok())
        << "the process's list of an earlier test goes";
  }
  void TearDown() override {
    // Background work may still use the store, so it has to finish before the store is closed.
    utils::Background().WaitIdle();
    ClearTelegramOffsets();
    CloseStore();
    env::RunTimeCmdFlag = {};
  }

  // Stores a Telegram credential and answers its id. The name takes only the first three
  // characters of the token, as in "tg 101", which leaves the secret part out of it.
  int64_t Cred(const std::string& user, const std::string& token,
               const std::string& mode = "pull") {
    models::Credential c;
    c.User = user;
    c.Name = "tg " + token.substr(0, 3);
    c.Template = "telegram";
    c.Parameters = json::Dump(json::Json{{"access_token", token}, {"receive_message", mode}});
    auto r = models::AddCred(c);
    EXPECT_GT(r.value, 0) << r.error.message();
    // Waits for background work, so that the test goes on with the credential fully in place.
    utils::Background().WaitIdle();
    return r.value;
  }
  // The row is inserted directly, so the list of enabled chatbots has to be rebuilt afterwards.
  // The token column gets the MD5 of the token, the same form the tests use as bot id.
  void Chatbot(const std::string& user, int64_t cred, const std::string& token,
               const std::string& keyword, const std::string& mode = "pull") {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO chatbot (user, bot, name, keyword, token, cred_id, receive_message, "
                  "enabled, workflow_id) VALUES (?,?,?,?,?,?,?,1,1)",
                  {user, "telegram", keyword, keyword, utils::MD5(token), cred, mode})
            .ok());
    ASSERT_TRUE(models::CacheEnabledChatBotList().ok());
  }
  // Queues a private text message, or a button press that wraps the same message. A press
  // therefore carries the message's date too, which is what the age cases rely on. The update id
  // doubles as the message id.
  void Queue(const std::string& token, int64_t id, int64_t date, bool press = false) {
    json::Json m = {{"message_id", id},
                    {"date", date},
                    {"chat", {{"id", 5}, {"type", "private"}}},
                    {"from", {{"id", 5}}},
                    {"text", "/demo"}};
    fake_.QueueUpdate(
        token, press ? json::Json{{"update_id", id},
                                  {"callback_query", {{"id", "q"}, {"message", m}, {"data", "x"}}}}
                     : json::Json{{"update_id", id}, {"message", m}});
  }
  // Builds a poller on the test's clock whose callbacks only record. They capture the fixture, so
  // the poller must not outlive it. A handled message reads like "42@" plus the first four
  // characters of the bot id, then " candidates:1".
  TelegramPoller Poller() {
    PollOptions o;
    o.now = [this] { return now_.load(); };
    o.long_poll_seconds = 0;
    o.message = [this](const PollTarget& t, const telegram::Update& u) {
      std::lock_guard lock(mu_);
      handled_.push_back(std::to_string(u.UpdateID) + "@" + t.bot_id.substr(0, 4) +
                         " candidates:" + std::to_string(t.chatbots.size()));
    };
    // Records the press before it can fail, so a failed press shows up in presses_ as well.
    o.press = [this](const std::string&, const telegram::BotAPI&, const telegram::Update& u) {
      std::lock_guard lock(mu_);
      presses_.push_back(u.UpdateID);
      return u.UpdateID == fail_id_ ? Status::Error("press failed") : Status{};
    };
    return TelegramPoller(std::move(o));
  }
  // The offsets this bot's requests carried, in call order; its size is also the number of
  // requests made for the bot.
  std::vector<int64_t> Offsets(const std::string& token) {
    std::vector<int64_t> out;
    for (const auto& c : fake_.Calls("getUpdates"))
      if (c.token == token) out.push_back(c.params["offset"].get<int64_t>());
    return out;
  }

  vireon::testing::FakeTelegram fake_;
  std::atomic<int64_t> now_{kNow};
  // Guards the two lists below, which the callbacks fill. The tests read them once Pass has
  // returned.
  std::mutex mu_;
  std::vector<std::string> handled_;
  std::vector<int64_t> presses_;
  // No queued update has the id -1, so presses succeed until a test sets this.
  int64_t fail_id_ = -1;
};

TEST_P(TelegramPollTest, OffsetsFollowTheHighestIdTaken) {
  const std::string bot = utils::MD5(kPull);
  // 0 stands for no stored offset.
  EXPECT_EQ(GetLatestTelegramUpdateByToken(bot), 0);
  CacheTelegramUpdate(bot, 41);
  CacheTelegramUpdate(bot, 7);
  EXPECT_EQ(GetLatestTelegramUpdateByToken(bot), 41) << "never lowered";
  if (GetParam()) {
    EXPECT_EQ(Redis({"GET", "tg#offset#" + bot}).str, "41") << "keyed by the bot id, not the token";
  }

  int64_t cred = Cred("ann", kPull);
  Chatbot("ann", cred, kPull, "/demo");
  auto poller = Poller();
  poller.Pass();
  // The request asks for the id after the highest one taken, 41 + 1. The Bot API treats updates
  // below the offset as confirmed and does not send them again.
  EXPECT_EQ(Offsets(kPull), (std::vector<int64_t>{42}));

  // 42, 43, 44 in one batch; handling 43 fails and 44 is still taken.
  for (int64_t id : {42, 43, 44}) Queue(kPull, id, kNow, id == 43);
  fail_id_ = 43;
  poller.Pass();
  EXPECT_EQ(handled_, (std::vector<std::string>{"42@" + bot.substr(0, 4) + " candidates:1",
                                                "44@" + bot.substr(0, 4) + " candidates:1"}));
  EXPECT_EQ(presses_, (std::vector<int64_t>{43}));
  EXPECT_EQ(GetLatestTelegramUpdateByToken(bot), 44);
  poller.Pass();
  // The second pass asks for 42 again because the first brought nothing. The third asks for 45, so
  // the failed 43 is not requested again.
  EXPECT_EQ(Offsets(kPull), (std::vector<int64_t>{42, 42, 45}));
  EXPECT_EQ(handled_.size(), 2u) << "nothing taken twice";
}

TEST_P(TelegramPollTest, AFirstPollAsksFromTheOldestAndDropsOldMessages) {
  int64_t cred = Cred("ann", kPull);
  Chatbot("ann", cred, kPull, "/demo");
  struct Case {
    int64_t id, age;
    bool press, taken;
  };
  // A message aged exactly 600 s is still taken and one of 601 s is dropped. For presses, 30 s
  // passes and 660 s does not. The taken column leaves messages 1 and 3 and press 5.
  const std::vector<Case> cases{{1, 600, false, true},
                                {2, 601, false, false},
                                {3, 0, false, true},
                                {4, 660, true, false},
                                {5, 30, true, true}};
  for (const auto& c : cases) Queue(kPull, c.id, kNow - c.age, c.press);
  // An update that is neither a message nor a press reaches no callback, but its id 6 is the
  // highest and must still move the stored offset.
  fake_.QueueUpdate(kPull,
                    {{"update_id", 6}, {"edited_message", {{"message_id", 1}, {"date", kNow}}}});
  auto poller = Poller();
  poller.Pass();
  EXPECT_EQ(Offsets(kPull), (std::vector<int64_t>{0}))
      << "nothing stored: from the oldest pending update";
  const std::string b = utils::MD5(kPull).substr(0, 4);
  EXPECT_EQ(handled_,
            (std::vector<std::string>{"1@" + b + " candidates:1", "3@" + b + " candidates:1"}));
  EXPECT_EQ(presses_, (std::vector<int64_t>{5}));
  EXPECT_EQ(GetLatestTelegramUpdateByToken(utils::MD5(kPull)), 6) << "skipped ones are taken too";
}

TEST_P(TelegramPollTest, WhichBotsArePolled) {
  // No enabled chatbot: every pull-mode Telegram credential, without candidates.
  Cred("ann", kPull);
  // The fake knows this bot as well, so only the callback mode can keep it out of the targets.
  int64_t callback_cred = Cred("bob", kOther, "callback");
  auto targets = GetLastTelegramUpdateHistoryGroupByToken();
  ASSERT_TRUE(targets.ok()) << targets.status().message();
  ASSERT_EQ(targets->size(), 1u) << "a credential in callback mode is not polled";
  EXPECT_EQ((*targets)[0].token, kPull);
  EXPECT_TRUE((*targets)[0].chatbots.empty());

  // A chatbot in callback mode only: nothing is polled.
  Chatbot("bob", callback_cred, kOther, "/cb", "callback");
  targets = GetLastTelegramUpdateHistoryGroupByToken();
  ASSERT_TRUE(targets.ok());
  // Ann's pull credential still exists. Once there is an enabled chatbot, credentials without one
  // are no longer polled.
  EXPECT_TRUE(targets->empty());
  Poller().Pass();
  EXPECT_TRUE(fake_.Calls("getUpdates").empty());

  // Two chatbots on one token: one poll, both candidates.
  int64_t shared = Cred("carol", kPull);
  Chatbot("carol", shared, kPull, "/a");
  Chatbot("carol", shared, kPull, "/b");
  Queue(kPull, 9, kNow);
  Poller().Pass();
  // Ann and carol both hold a credential with this token, and carol has two chatbots on it, yet
  // the bot is asked once. The update is handed over once, with both chatbots as candidates.
  EXPECT_EQ(Offsets(kPull).size(), 1u);
  EXPECT_EQ(handled_,
            (std::vector<std::string>{"9@" + utils::MD5(kPull).substr(0, 4) + " candidates:2"}));
}

TEST_P(TelegramPollTest, AFailingBotWaitsAloneAndNoTokenIsLogged) {
  vireon::testing::LogCapture logs;
  constexpr const char* kRefused = "303:SECRET-refused";  // unknown to the service: 401
  Cred("ann", kPull);
  Cred("bob", kRefused);
  Cred("carol", kOther);
  // Whichever bot asks first gets this error. The checks below therefore use the sum and the
  // minimum of the two counts instead of naming a bot.
  fake_.Fail("getUpdates", 500, "Internal Server Error", 1);  // the first getUpdates of any bot
  auto poller = Poller();
  poller.Pass();
  // The refused bot already fails at getMe and never gets to getUpdates, so only the two valid
  // bots are counted.
  const auto first = fake_.Calls("getUpdates").size();
  EXPECT_EQ(first, 2u) << "both valid bots asked in the same pass";
  EXPECT_TRUE(poller.Waiting(utils::MD5(kRefused)));
  for (int pass = 0; pass < 3; ++pass) poller.Pass();
  size_t refused_tries = 0;
  for (const auto& c : fake_.Calls("getMe")) refused_tries += c.token == kRefused;
  EXPECT_EQ(refused_tries, 1u) << "180 s have not passed";
  // The bot whose getUpdates failed waits 30 s, the other went on every pass.
  const auto pull = Offsets(kPull).size(), other = Offsets(kOther).size();
  // After four passes the failed bot still has 1 request and the healthy one has 1 + 3 = 4,
  // together 5.
  EXPECT_EQ(pull + other, 2 + 3u);
  EXPECT_EQ(std::min(pull, other), 1u);
  now_ += 30;
  poller.Pass();
  // The 30 s are over, so both bots ask in this pass and the sum grows by 2.
  EXPECT_EQ(Offsets(kPull).size() + Offsets(kOther).size(), pull + other + 2);
  // Together with the 30 s before, this makes 180 s since the refusal.
  now_ += 150;
  poller.Pass();
  refused_tries = 0;
  for (const auto& c : fake_.Calls("getMe")) refused_tries += c.token == kRefused;
  EXPECT_EQ(refused_tries, 2u) << "after 180 s it is tried again";
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// One bot's request fails, another bot is healthy: the failing bot waits out its back-off
// alone, while the other one's updates are fetched and handled in that pass and every later one.
TEST_P(TelegramPollTest, AFailedRequestDelaysOnlyItsOwnBot) {
  vireon::testing::LogCapture logs;
  struct Case {
    std::string label, method;
    int code, http_status;
    int64_t backoff;
  };
  // A refusal at getMe costs 180 s, a failed getUpdates 30 s. The last case sends error 400 in a
  // reply with HTTP status 200, so the failure has to be read from the body.
  const std::vector<Case> cases{
      {"client refused", "getMe", 401, 0, 180},
      {"getUpdates 401", "getUpdates", 401, 0, 30},
      {"getUpdates 500", "getUpdates", 500, 0, 30},
      {"getUpdates ok false", "getUpdates", 400, 200, 30},
  };
  Cred("ann", kPull);
  Cred("carol", kOther);
  const std::string failing = utils::MD5(kPull);
  const std::string other = utils::MD5(kOther).substr(0, 4);
  int64_t next_id = 100;
  for (const auto& c : cases) {
    fake_.FailFor(kPull, c.method, c.code, c.code == 401 ? "Unauthorized" : "refused", -1,
                  c.http_status);
    auto tries = [&] {
      size_t n = 0;
      for (const auto& call : fake_.Calls(c.method)) n += call.token == kPull;
      return n;
    };
    auto handled_last = [&] {
      std::lock_guard lock(mu_);
      return handled_.empty() ? std::string() : handled_.back();
    };
    // The fake keeps the calls of earlier cases, so each case counts from its own starting point.
    const size_t before = tries();
    // Back-off times belong to the poller. A new one per case starts with no bot waiting, even
    // though the clock keeps running on.
    auto poller = Poller();
    const int64_t start = now_;
    // The first pass makes the failing request; the second comes one second before the back-off
    // ends, at +179 or +29. The count must stay at one new request after both.
    for (int64_t at : {start, start + c.backoff - 1}) {
      now_ = at;
      // Stored offsets carry over from pass to pass, so each pass needs a higher id to have
      // something new to fetch.
      Queue(kOther, ++next_id, now_);
      poller.Pass();
      EXPECT_EQ(tries(), before + 1) << c.label << " at +" << at - start;
      EXPECT_TRUE(poller.Waiting(failing)) << c.label;
      // There are no chatbots here, only credentials, hence no candidates.
      EXPECT_EQ(handled_last(), std::to_string(next_id) + "@" + other + " candidates:0")
          << c.label << ": the other bot is fetched in the same pass";
    }
    // The bound is inclusive: at exactly 180 or 30 s the bot no longer waits.
    now_ = start + c.backoff;
    EXPECT_FALSE(poller.Waiting(failing)) << c.label;
    poller.Pass();
    EXPECT_EQ(tries(), before + 2) << c.label << ": asked again after " << c.backoff << " s";
    // Lifts the failure. If getMe kept failing, the later cases would never reach getUpdates.
    fake_.FailFor(kPull, c.method, 0, "", 0);
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Sides, TelegramPollTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::tasks::chatbot
