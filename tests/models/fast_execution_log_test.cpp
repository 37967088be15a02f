/*
 * Checks a log of finished executions by adding entries and reading them back as pages or singly.
 * The tests cover newest-first order, the cap of one hundred per workflow and the status filter.
 * They also take the log through a save to disk, a reset of memory and a reload. The reset has to
 * come between save and load, or old entries would hide a failed load.
 */
#include "models/fast_execution_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "models/execution_store_fixture.h"

namespace vireon::models {
namespace {

using exec_testing::StoreTest;

class FastExecutionLogTest : public StoreTest {};

// The uid is 1000 + n, so a row found later shows which call made it: n = 5 gives 1005.
Execution Finished(int64_t workflow_id, int64_t n, const std::string& status = "done") {
  Execution e;
  e.WorkflowId = workflow_id;
  e.Uid = std::to_string(1000 + n);
  e.Status = status;
  e.Engine = "fast";
  e.TriggerData = "secret";
  return e;
}

TEST_P(FastExecutionLogTest, KeepsTheNewestHundredPerWorkflow) {
  // i runs from 0 to 100, giving uids 1000 to 1100. Errors fall on 0, 10 and so on up to 100,
  // eleven in all; dropping uid 1000 leaves ten.
  for (int i = 0; i < 101; ++i) AddFastExecutionLogCache(Finished(1, i, i % 10 ? "done" : "error"));
  AddFastExecutionLogCache(Finished(2, 500));
  auto all = GetAllFastExecutionLogCache(1, 1000, 0, "", "", "");
  ASSERT_EQ(all.rows.size(), 100u);
  EXPECT_EQ(all.rows.front().Uid, "1100");
  EXPECT_EQ(all.rows.back().Uid, "1001") << "the oldest went";
  EXPECT_EQ(GetAllFastExecutionLogCache(2, 10, 0, "", "", "").rows.size(), 1u);
  auto errors = GetAllFastExecutionLogCache(1, 1000, 0, "error", "", "");
  ASSERT_EQ(errors.rows.size(), 10u);
  EXPECT_EQ(errors.rows.front().Uid, "1100");
  EXPECT_EQ(errors.rows[1].Uid, "1090");
}

TEST_P(FastExecutionLogTest, SurvivesARestartInAPrivateFile) {
  if (GetParam().redis) GTEST_SKIP() << "with Redis the log lives there";
  AddFastExecutionLogCache(Finished(1, 1));
  AddFastExecutionLogCache(Finished(1, 2));
  AddFastExecutionLogCache(Finished(7, 3));
  SaveFastExecutionLogToLocalToJsonFile(dir_.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("files/fast_execution_logs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ResetFastExecutionLogs();
  LoadFromFastExecutionLogJsonFile(dir_.path());
  auto one = GetAllFastExecutionLogCache(1, 10, 0, "", "", "");
  ASSERT_EQ(one.rows.size(), 2u);
  EXPECT_EQ(one.rows[0].Uid, "1002");
  EXPECT_EQ(one.rows[0].TriggerData, "secret");
  EXPECT_TRUE(GetFastExecutionLogCache(7, "1003").has_value());

  // A file of the wrong shape, or no JSON at all, must leave the log empty.
  for (std::string bad : {"{}", "not json", "[1,2]"}) {
    ResetFastExecutionLogs();
    dir_.Write("files/fast_execution_logs.json", bad);
    LoadFromFastExecutionLogJsonFile(dir_.path());
    EXPECT_TRUE(GetAllFastExecutionLogCache(1, 10, 0, "", "", "").rows.empty()) << bad;
  }
}

VIREON_STORE_SIDES(FastExecutionLogTest);

}  // namespace
}  // namespace vireon::models
