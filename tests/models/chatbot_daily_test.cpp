// The chatbots' daily figures on a real store (SQLite and MariaDB), with an injected today in
// a zone east of UTC: past days are counted once and kept, today and later days every time.

#include "models/chatbot_daily.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "models/db_util.h"
#include "models/store_fixture.h"
#include "models/telegram_msg.h"
#include "storage/database.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

using testing::Backend;
using Counts = std::map<std::string, int64_t>;

constexpr const char* kBot = "0123456789abcdef0123456789abcdef";

class ChatbotDailyTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_));
    utils::SetProcessTimeSource(&clock_);
  }
  void TearDown() override {
    utils::SetProcessTimeSource(nullptr);
    storage::ResetDatabases();
  }
  // A logged message at a local time, stored as the database keeps its times.
  void Msg(const std::string& sender, const std::string& local, const std::string& bot = kBot) {
    auto* db = storage::DefaultDatabase();
    auto t = utils::ParseLocalTime(local);
    ASSERT_TRUE(t.ok()) << local;
    ASSERT_TRUE(
        db->Exec(
              "INSERT INTO telegram_msg (update_id, user_id, bot_id, create_at) VALUES (?,?,?,?)",
              {++update_, sender, bot, StoredTime(*db, *t)})
            .ok());
  }
  // A customer's message to a customer-service account at a local time.
  void WxMsg(const std::string& customer, const std::string& local,
             const std::string& open_kfid = "kf-1") {
    auto* db = storage::DefaultDatabase();
    auto t = utils::ParseLocalTime(local);
    ASSERT_TRUE(t.ok()) << local;
    ASSERT_TRUE(
        db->Exec("INSERT INTO weixin_work_msg (msgid, external_userid, open_kfid, create_at) "
                 "VALUES (?,?,?,?)",
                 {std::string("m").append(std::to_string(++update_)), customer, open_kfid,
                  StoredTime(*db, *t)})
            .ok());
  }
  int64_t Kept(std::string_view table) {
    auto r = storage::DefaultDatabase()->QueryRow("SELECT count(*) FROM " + std::string(table), {});
    return r.ok() ? (*r)[0].Int() : -1;
  }

  vireon::testing::ScopedTimeZone zone_{"Asia/Shanghai"};
  vireon::testing::FakeTimeSource clock_{*utils::ParseLocalTime("2026-03-08 12:00:00")};
  vireon::testing::TempDir dir_;
  int64_t update_ = 0;
};

const std::vector<std::string> kWeek{"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04",
                                     "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08"};

TEST_P(ChatbotDailyTest, PastDaysAreKeptAndTodayIsCountedAgain) {
  Msg("1", "2026-03-01 08:00:00");
  Msg("1", "2026-03-01 09:00:00");
  Msg("2", "2026-03-07 23:30:00");  // late evening and just after midnight: their own local days
  Msg("3", "2026-03-08 00:30:00");
  Counts want{{"2026-03-01", 2}, {"2026-03-07", 1}, {"2026-03-08", 1}};
  for (const auto& d : kWeek) want.emplace(d, 0);
  EXPECT_EQ(GetTelegramDailyReceivedMsgCountList("ann", kBot, kWeek), want);
  EXPECT_EQ(Kept(kDailyReceivedMsg), 7) << "the 7 past days, not today";

  // A late message of a kept day changes nothing; today's count follows the log.
  Msg("4", "2026-03-07 10:00:00");
  Msg("4", "2026-03-08 11:00:00");
  want["2026-03-08"] = 2;
  EXPECT_EQ(GetTelegramDailyReceivedMsgCountList("ann", kBot, kWeek), want);
  EXPECT_EQ(Kept(kDailyReceivedMsg), 7);

  // The kept figures are the user's own, of this kind.
  EXPECT_EQ(GetTelegramDailyReceivedMsgCountList("bob", kBot, {"2026-03-07"}),
            (Counts{{"2026-03-07", 2}}));
  EXPECT_EQ(Kept(kDailyReceivedMsg), 8);
}

TEST_P(ChatbotDailyTest, LaterDaysAreCountedAndNeverKept) {
  EXPECT_EQ(GetTelegramDailyActiveUserCountList("ann", kBot, {"2026-03-09"}),
            (Counts{{"2026-03-09", 0}}));
  Msg("1", "2026-03-09 10:00:00");
  Msg("1", "2026-03-09 11:00:00");
  EXPECT_EQ(GetTelegramDailyActiveUserCountList("ann", kBot, {"2026-03-09"}),
            (Counts{{"2026-03-09", 1}}));
  EXPECT_EQ(Kept(kDailyActiveUsers), 0);
}

TEST_P(ChatbotDailyTest, NewUsersAreNewToTheWholePlatform) {
  Msg("1", "2026-03-06 10:00:00", "another-bot");  // wrote to another bot the day before
  Msg("1", "2026-03-07 10:00:00");
  Msg("2", "2026-03-07 11:00:00");
  Msg("2", "2026-03-07 12:00:00");
  EXPECT_EQ(GetTelegramDailyNewUserCountList("ann", kBot, {"2026-03-07"}),
            (Counts{{"2026-03-07", 1}}));
  EXPECT_EQ(GetTelegramDailyActiveUserCountList("ann", kBot, {"2026-03-07"}),
            (Counts{{"2026-03-07", 2}}));
  EXPECT_EQ(Kept(kDailyNewUsers), 1);
  EXPECT_EQ(Kept(kDailyActiveUsers), 1);
}

TEST_P(ChatbotDailyTest, NoDaysAndBadDays) {
  EXPECT_TRUE(GetTelegramDailyNewUserCountList("ann", kBot, {}).empty());
  EXPECT_EQ(GetTelegramDailyReceivedMsgCountList("ann", kBot, {"someday"}),
            (Counts{{"someday", 0}}));
  EXPECT_EQ(Kept(kDailyReceivedMsg), 0);
}

TEST_P(ChatbotDailyTest, OverviewBoundsAreLocalTimes) {
  Msg("1", "2026-03-06 23:30:00");
  Msg("2", "2026-03-07 00:30:00");
  Msg("3", "2026-03-07 23:59:59");
  EXPECT_EQ(GetTelegramActiveUserCount("ann", kBot, "2026-03-07 00:00:00", "2026-03-07 23:59:59"),
            2);
  EXPECT_EQ(GetTelegramNewUserCount("ann", kBot, "2026-03-07 00:00:00", "2026-03-07 23:59:59"), 2);
  EXPECT_EQ(GetTelegramActiveUserCount("ann", kBot, "2026-03-07", "2026-03-07 23:59:59"), 0)
      << "no time";
  EXPECT_EQ(GetTelegramTotalUserCount("ann", kBot), 3);
}

TEST_P(ChatbotDailyTest, CustomerServiceAccounts) {
  WxMsg("cust-a", "2026-03-06 10:00:00", "kf-2");  // wrote to another account the day before
  WxMsg("cust-a", "2026-03-07 09:00:00");
  WxMsg("cust-b", "2026-03-07 23:30:00");
  WxMsg("cust-b", "2026-03-08 00:30:00");
  const std::vector<std::string> days{"2026-03-07", "2026-03-08"};
  EXPECT_EQ(GetWxDailyReceivedMsgCountList("ann", "kf-1", days),
            (Counts{{"2026-03-07", 2}, {"2026-03-08", 1}}));
  EXPECT_EQ(GetWxDailyActiveUserCountList("ann", "kf-1", days),
            (Counts{{"2026-03-07", 2}, {"2026-03-08", 1}}));
  EXPECT_EQ(GetWxDailyNewUserCountList("ann", "kf-1", days),
            (Counts{{"2026-03-07", 1}, {"2026-03-08", 0}}));
  // Kept under their own kind: the Telegram figure of the same id and day is counted apart.
  EXPECT_EQ(GetTelegramDailyReceivedMsgCountList("ann", "kf-1", {"2026-03-07"}),
            (Counts{{"2026-03-07", 0}}));
  auto kinds = storage::DefaultDatabase()->Query(
      "SELECT bot_type, count FROM daily_received_msg ORDER BY id", {});
  ASSERT_TRUE(kinds.ok());
  ASSERT_EQ(kinds->size(), 2u);
  EXPECT_EQ((*kinds)[0].Text("bot_type"), "weixin-kefu");
  EXPECT_EQ((*kinds)[0].Int("count"), 2);
  EXPECT_EQ((*kinds)[1].Text("bot_type"), "telegram");
  EXPECT_EQ(Kept(kDailyActiveUsers), 1);
  EXPECT_EQ(Kept(kDailyNewUsers), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatbotDailyTest,
                         ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
