// The run figures and their flushes into the daily tables, on both sides (in process and Redis),
// on a fake clock that crosses midnight.

#include "tasks/statistic_flush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "models/models.h"
#include "models/statistic.h"
#include "pkg/lock/lock.h"
#include "storage/init.h"
#include "testing/fake_clock.h"
#include "testing/store_fixture.h"

namespace vireon::tasks {
namespace {

using namespace std::chrono_literals;

// The bool parameter picks the side: false keeps the counters in process, true puts them in Redis.
// Each test counts through the models, runs a flush by hand and compares the daily table rows with
// the counters that remain.
class StatisticFlush : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam()},
              {.register_models =
                   [] {
                     // The first failing registration ends the setup with its status, so the lock
                     // table is registered only after the models.
                     if (Status s = models::RegisterModels(); !s.ok()) return s;
                     return storage::RegisterStorageModels();  // the "db" locks' table
                   },
               .db_prefix = "stats",
               .redis_locks = true});
    // The counters live outside the fixture. They are cleared here and again in TearDown so that
    // one test's counts cannot reach the next test's rows.
    models::ResetStatisticCounters();
    // 2024-02-28 23:59:30 UTC, the day before a leap day.
    clock_.Set(utils::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 2 / 28)) + 23h + 59min + 30s);
    ASSERT_TRUE(db_->Exec("insert into workflow (id, name, user, enabled, apps) values (7, 'w', 'alice', 1, '{}')").ok());
  }
  void TearDown() override {
    models::ResetStatisticCounters();
    CloseStore();
  }
  // Answers the day's count for workflow 7, 0 when there is no row and -1 when the query fails. A
  // sum without grouping yields one result row even over an empty table, with a null sum, hence
  // the null check. The row count matters because two rows of 2 and 1 would also sum to 3 and hide
  // a duplicate. Table and column names are concatenated since placeholders bind values only.
  int64_t Count(const std::string& table, const std::string& column, const std::string& what, const std::string& date) {
    auto r = db_->QueryRow("select sum(count) as n, count(*) as rows_ from " + table + " where workflow_id=7 and " +
                               column + "=? and date=?",
                           {what, date});
    if (!r.ok()) return -1;
    EXPECT_LE(r->Int("rows_"), 1) << "one row per workflow, " << column << " and day";
    return r->Get("n").IsNull() ? 0 : r->Int("n");
  }

  // The order of these three members matters. They are built before SetUp and destroyed in
  // reverse, so the process stops using the clock before the clock itself goes. With the zone at
  // UTC, the day changes at the midnight the date literals assume.
  vireon::testing::ScopedTimeZone utc_{"UTC"};
  vireon::testing::FakeTimeSource clock_;
  vireon::testing::ScopedTimeSource installed_{clock_};
};

// Two runs are flushed on the 28th, a third is counted at 23:59:30 and a fourth at 00:00:30, so
// the rows must end at 3 and 1.
TEST_P(StatisticFlush, RunCountsAcrossMidnight) {
  EXPECT_EQ(*models::IncrWorkflow(7, "done"), 1);
  EXPECT_EQ(*models::IncrWorkflow(7, "done"), 2);
  ASSERT_TRUE(models::IncrWorkflow(7, "cancel").ok());
  ASSERT_TRUE(models::IncrWorkflow(7, "error").ok());
  EXPECT_EQ(*models::IncrAppInst(7, "n1"), 1);
  EXPECT_EQ(*models::GetWorkflowCnt(7, "2024-02-28", "done"), 2);
  ASSERT_TRUE(CacheDailyStatisticToDB());
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 2);
  EXPECT_EQ(Count("daily_exec_count", "status", "error", "2024-02-28"), 1);
  EXPECT_EQ(Count("daily_exec_count", "status", "cancel", "2024-02-28"), 0);  // never written
  // In process the day counter holds what came since the last pass; Redis keeps the day's total.
  EXPECT_EQ(*models::GetWorkflowCnt(7, "2024-02-28", "done"), GetParam() ? 2 : 0);

  ASSERT_TRUE(models::IncrWorkflow(7, "done").ok());  // still the 28th
  clock_.Advance(1min);                                // 2024-02-29 00:00:30
  ASSERT_TRUE(models::IncrWorkflow(7, "done").ok());
  ASSERT_TRUE(CacheDailyStatisticToDB());
  // Both sides must reach 3 from different counters. In process the counter restarted at 0 and
  // holds 1, which joins the 2 already in the row. In Redis it went on from 2 to 3, and adding
  // that to the row would give 5.
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 3);
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-29"), 1);
  // The previous day's counter goes once its row is written.
  EXPECT_EQ(*models::GetWorkflowCnt(7, "2024-02-28", "done"), 0);
  // The total is not split by day and survives the flushes: 2 + 1 + 1 = 4.
  EXPECT_EQ(*models::GetWorkflowTotalCnt(7, "done"), 4);
  EXPECT_EQ(*models::GetAppInstCnt(7, "n1"), 1);
  // Another flush changes nothing.
  ASSERT_TRUE(CacheDailyStatisticToDB());
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 3);
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-29"), 1);
}

// Japan is counted twice but Tokyo once, because the second call has an empty province. Singapore
// is both a country and a province, so a single call must show up in each of the two tables.
TEST_P(StatisticFlush, CallersByPlaceKeepCountriesAndProvincesApart) {
  ASSERT_TRUE(models::IncrCount(7, "Japan", "Tokyo").ok());
  ASSERT_TRUE(models::IncrCount(7, "Japan", "").ok());
  ASSERT_TRUE(models::IncrCount(7, "Singapore", "Singapore").ok());
  ASSERT_TRUE(CacheDailyGeoStatisticToDB());
  EXPECT_EQ(Count("daily_country_count", "country", "Japan", "2024-02-28"), 2);
  EXPECT_EQ(Count("daily_province_count", "province", "Tokyo", "2024-02-28"), 1);
  EXPECT_EQ(Count("daily_country_count", "country", "Singapore", "2024-02-28"), 1);
  EXPECT_EQ(Count("daily_province_count", "province", "Singapore", "2024-02-28"), 1);
  ASSERT_TRUE(models::IncrCount(7, "Japan", "Tokyo").ok());
  ASSERT_TRUE(CacheDailyGeoStatisticToDB());
  // A second flush on the same day raises the existing rows by the one new call, from 2 to 3 and
  // from 1 to 2, instead of replacing them with 1.
  EXPECT_EQ(Count("daily_country_count", "country", "Japan", "2024-02-28"), 3);
  EXPECT_EQ(Count("daily_province_count", "province", "Tokyo", "2024-02-28"), 2);
  // The 27th has no rows and adds nothing, so the list equals the figures of the 28th.
  EXPECT_EQ(models::GetGeoCountryCountList("alice", 7, {"2024-02-27", "2024-02-28"}),
            (std::map<std::string, int64_t>{{"Japan", 3}, {"Singapore", 1}}));
}

// Two flushers at once: the one holding the lock writes, the other writes nothing and keeps the
// counts for a later pass.
TEST_P(StatisticFlush, OnlyTheLockHolderWrites) {
  ASSERT_TRUE(models::IncrWorkflow(7, "done").ok());
  // The name has to be the one the flush locks under, otherwise both would proceed. The fresh
  // token makes this a different holder.
  auto other = lock::NewDistributedLock(lock::DefaultLockKind(), "CacheDailyStatisticToDB", lock::NewLockToken(), 600,
                                        false);
  ASSERT_TRUE(other->TryLock().held);
  EXPECT_FALSE(CacheDailyStatisticToDB());
  // The 0 means that the query worked and found no row; a failed query would give -1.
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 0);
  ASSERT_TRUE(other->UnLock().ok());
  EXPECT_TRUE(CacheDailyStatisticToDB());
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 1);
}

// A counter whose row cannot be written stays for the next pass.
TEST_P(StatisticFlush, AFailedWriteKeepsTheCounter) {
  ASSERT_TRUE(models::IncrWorkflow(7, "done").ok());
  // Renaming makes the write fail but keeps the table, so it can be put back for the second pass.
  ASSERT_TRUE(db_->Exec("alter table daily_exec_count rename to daily_exec_count_away").ok());
  // The flush answers true although the row could not be written, so true does not mean that every
  // counter reached the tables.
  ASSERT_TRUE(CacheDailyStatisticToDB());
  ASSERT_TRUE(db_->Exec("alter table daily_exec_count_away rename to daily_exec_count").ok());
  // The clock now shows the 29th, yet the kept count has to land in the row of the 28th, the day
  // it was counted.
  clock_.Advance(1min);  // even across midnight
  ASSERT_TRUE(CacheDailyStatisticToDB());
  EXPECT_EQ(Count("daily_exec_count", "status", "done", "2024-02-28"), 1);
}

// Both ends are included, and the first range crosses the leap day. A start after the end, or a
// month 13, gives an empty list.
TEST(DateRange, DaysFromStartToEnd) {
  vireon::testing::ScopedTimeZone utc{"UTC"};
  vireon::testing::FakeTimeSource clock(utils::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 3 / 10)) + 5h);
  vireon::testing::ScopedTimeSource installed(clock);
  using V = std::vector<std::string>;
  EXPECT_EQ(models::GetDateRange("2024-02-28", "2024-03-01"), (V{"2024-02-28", "2024-02-29", "2024-03-01"}));
  EXPECT_EQ(models::GetDateRange("2024-03-01", "2024-03-01"), (V{"2024-03-01"}));
  EXPECT_EQ(models::GetDateRange("2024-03-02", "2024-03-01"), V{});
  EXPECT_EQ(models::GetDateRange("2024-13-01", "2024-03-01"), V{});
  // With an empty start the list depends on the clock, which is why it is fixed at 10 March: eight
  // days, from the 2nd to the day before the current one, all after the given end.
  EXPECT_EQ(models::GetDateRange("", "2024-03-01"),
            (V{"2024-03-02", "2024-03-03", "2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08",
               "2024-03-09"}));
}

// Runs each parameterized test once per side and puts Memory or Redis in its name.
INSTANTIATE_TEST_SUITE_P(Sides, StatisticFlush, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::tasks
