// Weekly execution tables, apart from the Redis-side fixture: the test clock and the Redis
// pool headers cannot share a translation unit.
#include <gtest/gtest.h>

#include "env/settings.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/split_table.h"
#include "testing/databases.h"
#include "testing/fake_clock.h"
#include "utils/snowflake.h"

namespace vireon::models {
namespace {

// Runs the weekly split tables against a test MySQL database under a fake clock, to show which
// calls still reach a row once its week has passed. Each test registers the models, syncs the
// schema, hands the database to the registry, creates this week's and next week's tables, writes
// rows, then moves the clock on seven days. Here a run and its node instance stay reachable by
// uid, and listing still returns the run, while the counts look at the new week alone.
TEST(ExecutionWeekTest, ARunIsUpdatedInTheTableOfItsCreationWeek) {
  storage::ResetDatabases();
  storage::Models().Clear();
  ASSERT_TRUE(RegisterExecutionModels().ok());
  auto db = storage::testing::OpenTestMysql("week");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(storage::Models().SyncSchema(*db).ok());
  // The raw pointer is taken before the move below empties db; the queries further down go through
  // it while the registry owns the database.
  storage::Database* d = db.get();
  ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
  vireon::testing::FakeTimeSource clock(std::chrono::system_clock::now());
  utils::SetProcessTimeSource(&clock);
  env::RunTimeCmdFlag.EnableSplitTable = true;
  const std::string this_week = utils::IsoWeekSuffix(clock.Now());
  const std::string next_week = utils::IsoWeekSuffix(clock.Now() + std::chrono::hours(24 * 7));
  // Both weeks' tables must exist before the clock moves, since calls made after the jump work
  // with the new week's tables as well.
  for (const auto& w : {this_week, next_week}) {
    ASSERT_TRUE(d->Exec(storage::WeekExecutionTableSql(w, 0)).ok());
    ASSERT_TRUE(d->Exec(storage::WeekAppInstTableSql(w, 0)).ok());
  }

  Execution e;
  e.WorkflowId = 4;
  e.User = "alice";
  e.Engine = "standard";
  e.Apps = "{}";
  e.IpCountry = "Germany";  // a published API's caller
  e.IpProvince = "Berlin";
  auto [uid, st] = CreateExecution(e);
  ASSERT_TRUE(st.ok()) << st.message();
  // The week table keeps every column of the run, the caller's place too.
  auto place = d->QueryRow("select ip_country,ip_province from execution_" + this_week + " where uid=?", {uid});
  ASSERT_TRUE(place.ok()) << place.status().message();
  EXPECT_EQ(place->Text("ip_country"), "Germany");
  EXPECT_EQ(place->Text("ip_province"), "Berlin");
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = uid;
  a.NodeId = "n";
  a.WorkflowId = 4;
  ASSERT_TRUE(AddAppInst("standard", a).ok());

  // Seven full days lead into the following week from any weekday, so the test does not depend on
  // the day it runs.
  clock.Advance(std::chrono::hours(24 * 7));
  // The call is given the uid but no week; reading the row back from this_week's table shows that
  // the update went there and not to the current week.
  ASSERT_TRUE(UpdateExecutionStatus("alice", uid, "doing", "standard", nullptr).ok());
  auto row = d->QueryRow("select status from execution_" + this_week + " where uid=?", {uid});
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->Text("status"), "doing");
  EXPECT_TRUE(GetAppInst("alice", uid, "n", 0, 0, "standard").ok());
  // Counts and age deletes of the new week see only the new week's table.
  EXPECT_EQ(GetExecutionInfo("alice").first[1], 0);
  EXPECT_EQ(GetExecutionCount("alice", 4, "doing"), 0);
  auto tables = GetExecutionTableList("alice");
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(tables->size(), 3u);
  auto page = GetExecutionList("alice", "", 10, 0, "", 4, "", "standard");
  ASSERT_TRUE(page.ok());
  // Unlike the counts above, the list reaches back: its one row is the run created before the
  // clock moved.
  EXPECT_EQ(page->rows.size(), 1u);

  // The flag and the time source are process-wide, and clock is a local of this test, so both are
  // put back before it goes out of scope.
  env::RunTimeCmdFlag.EnableSplitTable = false;
  utils::SetProcessTimeSource(nullptr);
  storage::ResetDatabases();
  storage::Models().Clear();
}

// A callback id names the week of its node instance's table: found there in later weeks too; the
// first claim alone decides.
TEST(ExecutionWeekTest, ACallbackFindsItsNodeInTheWeekItsIdNames) {
  storage::ResetDatabases();
  storage::Models().Clear();
  ASSERT_TRUE(RegisterExecutionModels().ok());
  auto db = storage::testing::OpenTestMysql("cbweek");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(storage::Models().SyncSchema(*db).ok());
  storage::Database* d = db.get();
  ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
  vireon::testing::FakeTimeSource clock(std::chrono::system_clock::now());
  utils::SetProcessTimeSource(&clock);
  env::RunTimeCmdFlag.EnableSplitTable = true;
  const std::string this_week = utils::IsoWeekSuffix(clock.Now());
  const std::string next_week = utils::IsoWeekSuffix(clock.Now() + std::chrono::hours(24 * 7));
  for (const auto& w : {this_week, next_week}) {
    ASSERT_TRUE(d->Exec(storage::WeekExecutionTableSql(w, 0)).ok());
    ASSERT_TRUE(d->Exec(storage::WeekAppInstTableSql(w, 0)).ok());
  }
  // The token is the week suffix followed by 26 more characters; that prefix is what leads to
  // app_inst_<this_week> after the clock has moved.
  const std::string token = this_week + "0123456789abcdef0123456789";
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = utils::GenerateUid();
  a.NodeId = "wait";
  a.WorkflowId = 4;
  a.Status = "doing";
  a.TriggerToken = token;
  ASSERT_TRUE(AddAppInst("standard", a).ok());

  clock.Advance(std::chrono::hours(24 * 7));
  auto found = FindCallbackInst("", token);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->inst.NodeId, "wait");
  EXPECT_EQ(found->table, "app_inst_" + this_week);
  // Only the first character changes, so the length still fits but the prefix no longer names the
  // week; the answer is NotFound, not a database error.
  EXPECT_TRUE(FindCallbackInst("", "x" + token.substr(1)).status().IsNotFound());
  EXPECT_TRUE(FindCallbackInst("", "1; drop table app_inst").status().IsNotFound());
  auto first = StoreCallbackData(*found, R"({"a":1})");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // Losing the claim is not an error: the status is ok and the value false, and the row read below
  // still holds the first call's {"a":1}.
  auto second = StoreCallbackData(*found, R"({"a":2})");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto row = d->QueryRow("select trigger_data from app_inst_" + this_week + " where trigger_token=?", {token});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("trigger_data"), R"({"a":1})");

  env::RunTimeCmdFlag.EnableSplitTable = false;
  utils::SetProcessTimeSource(nullptr);
  storage::ResetDatabases();
  storage::Models().Clear();
}

}  // namespace
}  // namespace vireon::models
