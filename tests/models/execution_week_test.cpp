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

TEST(ExecutionWeekTest, ARunIsUpdatedInTheTableOfItsCreationWeek) {
  storage::ResetDatabases();
  storage::Models().Clear();
  ASSERT_TRUE(RegisterExecutionModels().ok());
  auto db = storage::testing::OpenTestMysql("week");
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

  Execution e;
  e.WorkflowId = 4;
  e.User = "alice";
  e.Engine = "standard";
  e.Apps = "{}";
  auto [uid, st] = CreateExecution(e);
  ASSERT_TRUE(st.ok()) << st.message();
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = uid;
  a.NodeId = "n";
  a.WorkflowId = 4;
  ASSERT_TRUE(AddAppInst("standard", a).ok());

  clock.Advance(std::chrono::hours(24 * 7));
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
  EXPECT_EQ(page->rows.size(), 1u);

  env::RunTimeCmdFlag.EnableSplitTable = false;
  utils::SetProcessTimeSource(nullptr);
  storage::ResetDatabases();
  storage::Models().Clear();
}

}  // namespace
}  // namespace vireon::models
