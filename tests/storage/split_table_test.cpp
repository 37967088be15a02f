/*
 * Checks the weekly execution and app_inst tables, whose names end in the ISO year and week. A
 * fake clock sets the current day, the create functions take an offset in days from it, and a
 * separate connection, default_, shows which tables appeared. Other cases cover partitioning,
 * shards from the sharding list, an unreachable server, and the change from one week to the next,
 * where a run must find the table its uid points to.
 */
#include "storage/split_table.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/fake_kv.h"
#include "testing/databases.h"
#include "testing/fake_clock.h"
#include "utils/snowflake.h"
#include "utils/timefmt.h"

namespace vireon::storage {
namespace {

// Reads the result unchecked, so pass only well-formed local times.
utils::TimePoint Local(const char* text) { return *utils::ParseLocalTime(text); }

TEST(WeekTableSqlTest, PartitionClauseOnlyWithACount) {
  for (auto make : {WeekExecutionTableSql, WeekAppInstTableSql}) {
    std::string four = make("20245", 4);
    EXPECT_TRUE(four.ends_with(" partition by key(user) partitions 4")) << four;
    EXPECT_EQ(four.rfind("CREATE TABLE IF NOT EXISTS `", 0), 0u);
    EXPECT_EQ(make("20245", 0).find("partition"), std::string::npos);
  }
  EXPECT_NE(WeekExecutionTableSql("20245", 0).find("`execution_20245`"), std::string::npos);
  // The suffix goes into the name as given and the week is not padded: week 5 of 2024 is 20245 and
  // week 10 is 202410.
  EXPECT_NE(WeekAppInstTableSql("202410", 0).find("`app_inst_202410`"), std::string::npos);
}

class WeekTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before UseMysqlSettings, since these flags also hold MySQL settings such as
    // MysqlPort. Clearing them later would lose the connection.
    env::RunTimeCmdFlag = {};
    std::string dsn = testing::CreateMysqlDatabase("week");
    ASSERT_FALSE(dsn.empty());
    testing::UseMysqlSettings(dsn);
    default_ = std::move(Database::OpenMysql(*ParseMysqlDsn(dsn)).value());
    env::RunTimeCmdFlag.EnableSplitTable = true;
  }
  void TearDown() override {
    // The process keeps a pointer to clock_, so it must be taken back before the fixture is
    // destroyed.
    utils::SetProcessTimeSource(nullptr);
    SetShardingKv(nullptr);
    env::RunTimeCmdFlag = {};
  }
  void At(utils::TimePoint t) {
    clock_.Set(t);
    utils::SetProcessTimeSource(&clock_);
  }

  vireon::testing::FakeTimeSource clock_;
  std::unique_ptr<Database> default_;
};

TEST_F(WeekTablesTest, UsesTheIsoYearAndWeek) {
  // This Monday belongs to the week of 2 January 2025. Joining the calendar year with the week
  // would give 20241, the table of January 2024.
  At(Local("2024-12-30 12:00:00"));  // week 1 of 2025
  ASSERT_TRUE(CreateWeekExecutionTable(0).ok());
  ASSERT_TRUE(CreateWeekAppInstTable(0).ok());
  EXPECT_TRUE(testing::HasTable(*default_, "execution_20251"));
  EXPECT_TRUE(testing::HasTable(*default_, "app_inst_20251"));
  ASSERT_TRUE(CreateWeekExecutionTable(0).ok());  // again: nothing changes

  At(Local("2024-02-04 12:00:00"));  // a Sunday of week 5; the day after is in week 6
  // The argument counts days: one day after Sunday 4 February is Monday 5 February, in week 6.
  // Only the table of the shifted day is made.
  ASSERT_TRUE(CreateWeekExecutionTable(1).ok());
  EXPECT_TRUE(testing::HasTable(*default_, "execution_20246"));
  EXPECT_FALSE(testing::HasTable(*default_, "execution_20245"));
}

TEST_F(WeekTablesTest, PartitionedTablesAcceptRows) {
  // MySQL requires every unique key of a partitioned table to contain the partitioning column, so
  // the table's unique key must include user for this to succeed.
  env::RunTimeCmdFlag.PartitionCount = 4;
  At(Local("2024-03-20 12:00:00"));
  ASSERT_TRUE(CreateWeekAppInstTable(0).ok());
  std::string t = "app_inst_" + utils::IsoWeekSuffix(Local("2024-03-20 12:00:00"));
  ASSERT_TRUE(default_->Exec("INSERT INTO " + t + " (user, execution_uid, node_id) VALUES (?, ?, ?)",
                             {"u", "1", "n"}).ok());
  // The unique key holds.
  EXPECT_FALSE(default_->Exec("INSERT INTO " + t + " (user, execution_uid, node_id) VALUES (?, ?, ?)",
                              {"u", "1", "n"}).ok());
}

TEST_F(WeekTablesTest, OffCreatesNothingEvenWithShards) {
  env::RunTimeCmdFlag.EnableSplitTable = false;
  // Sharding is on as well, to show that the split-table switch alone decides.
  env::RunTimeCmdFlag.EnableSharding = true;
  At(Local("2024-12-30 12:00:00"));
  EXPECT_TRUE(CreateWeekExecutionTable(0).ok());
  EXPECT_FALSE(testing::HasTable(*default_, "execution_20251"));
}

TEST_F(WeekTablesTest, ShardsUpToTheFirstEmptyDsn) {
  std::string s1 = testing::CreateMysqlDatabase("wshard");
  std::string s3 = testing::CreateMysqlDatabase("wshard");
  auto kv = std::make_shared<testing::FakeKv>();
  // The DSNs are pasted into the JSON unescaped, so they must contain no quotes or backslashes.
  // The empty one in the middle ends the walk over the shards: s1 gets its table, s3 does not, and
  // the call still succeeds.
  kv->values["sharding_dsn"] = R"([{"Index":0,"Name":"s1","DSN":")" + s1 +
                               R"("},{"Index":1,"Name":"s2","DSN":""},{"Index":2,"Name":"s3","DSN":")" +
                               s3 + R"("}])";
  SetShardingKv(kv);
  env::RunTimeCmdFlag.EnableSharding = true;
  At(Local("2024-12-30 12:00:00"));
  ASSERT_TRUE(CreateWeekExecutionTable(0).ok());
  auto shard1 = Database::OpenMysql(*ParseMysqlDsn(s1));
  auto shard3 = Database::OpenMysql(*ParseMysqlDsn(s3));
  EXPECT_TRUE(testing::HasTable(**shard1, "execution_20251"));
  EXPECT_FALSE(testing::HasTable(**shard3, "execution_20251"));
}

TEST_F(WeekTablesTest, UnreachableDefaultReportsTheError) {
  // A free port has no listener, so the connection is refused.
  env::RunTimeCmdFlag.MysqlPort = std::to_string(vireon::testing::FreePort());
  At(Local("2024-12-30 12:00:00"));
  EXPECT_FALSE(CreateWeekExecutionTable(0).ok());
  EXPECT_FALSE(CreateComingWeekTables().ok());
}

TEST_F(WeekTablesTest, ARunMadeAtTheTurnOfTheWeekFindsItsTable) {
  // Start-up late on a Sunday creates this week and the next one.
  utils::TimePoint sunday = Local("2024-02-04 23:59:59");
  At(sunday);
  // Seven days later is always the following ISO week, here from week 5 to week 6.
  for (int64_t offset : {0, 7}) {
    ASSERT_TRUE(CreateWeekExecutionTable(offset).ok());
  }
  // A run whose uid was minted just after midnight is written to and read from the table
  // of its uid, which exists.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                (sunday + std::chrono::seconds(2)).time_since_epoch())
                .count();
  // The uid is minted at 00:00:01 on Monday while the process clock still shows Sunday. The table
  // name must therefore come from the time inside the uid, not from the current time.
  utils::Snowflake gen(1, [ms] { return ms; });
  std::string uid = std::to_string(gen.Next());
  std::string table = utils::GetExecutionTableByUid(uid);
  EXPECT_EQ(table, "execution_20246");
  EXPECT_TRUE(testing::HasTable(*default_, table));
}

TEST_F(WeekTablesTest, TheDailyTaskCoversTheComingDays) {
  At(Local("2024-02-07 12:00:00"));  // a Wednesday of week 6: six days ahead reach week 7
  // Seven consecutive days touch at most two ISO weeks. From 7 to 13 February these are weeks 6
  // and 7, so four tables cover them.
  ASSERT_TRUE(CreateComingWeekTables().ok());
  for (const char* t : {"execution_20246", "app_inst_20246", "execution_20247", "app_inst_20247"}) {
    EXPECT_TRUE(testing::HasTable(*default_, t)) << t;
  }
}

}  // namespace
}  // namespace vireon::storage
