/*
 * Checks the job that takes a run from the async API, stores it and then queues it as user#uid for
 * execution. The engine passed to the job decides where the run is stored, in the database or in
 * process memory, and the engine in the record decides which queue gets it. The failure cases show
 * that storing comes before queuing.
 */
#include "tasks/async_job.h"

#include <gtest/gtest.h>

#include "tasks/tasks_fixture.h"
#include "testing/fake_clock.h"
#include "utils/queue.h"
#include "utils/timefmt.h"

namespace vireon::tasks {
namespace {

class AsyncJobTest : public testing::TasksTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, then its clock is fixed so that stored times can be
    // compared exactly.
    TasksTest::SetUp();
    time_.Set(*utils::ParseLocalTime("2026-03-04 05:06:07"));
  }
  static models::Execution Record(const std::string& uid, const std::string& engine) {
    models::Execution e = testing::TodoExecution(engine);
    e.Uid = uid;
    e.TriggerApp = "async-api";
    e.CreateAt = "2020-01-01T00:00:00Z";  // the API call's time, not kept
    return e;
  }
  storage::Row Row(const std::string& uid) {
    auto r = db_->QueryRow("select * from execution where uid=?", {uid});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : storage::Row(nullptr, {});
  }
  // An empty queue and a failed pop both give nullopt.
  static std::optional<std::string> Popped(std::string_view engine) {
    auto r = utils::LPopQueue(models::kExecutionQueue, engine);
    return r.ok() ? *r : std::nullopt;
  }
};

TEST_F(AsyncJobTest, StandardRunIsStoredWithTheJobsTimeAndQueued) {
  ASSERT_TRUE(asyncExecutionJob("standard", Record("u1", "standard"), Slot()).ok());
  storage::Row r = Row("u1");
  EXPECT_EQ(r.Text("status"), "todo");
  // The first 19 characters are the date and time to the second, without any fraction.
  EXPECT_EQ(r.Text("create_at").substr(0, 19), "2026-03-04 05:06:07");
  EXPECT_EQ(r.Text("update_at").substr(0, 19), "2026-03-04 05:06:07");
  EXPECT_EQ(Popped("standard"), "alice#u1");
}

TEST_F(AsyncJobTest, FastRunLivesOnlyInTheProcess) {
  ASSERT_TRUE(asyncExecutionJob("fast", Record("u2", "fast"), Slot()).ok());
  EXPECT_FALSE(db_->QueryRow("select id from execution where uid=?", {"u2"}).ok());
  auto fast = models::GetFastExecution("u2");
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->record.Name, "wf");
  EXPECT_EQ(Popped("fast"), "alice#u2");
}

TEST_F(AsyncJobTest, ElementGoesToTheRecordsEngine) {
  // Popped by the standard consumer: stored as a standard run, queued for the fast engine.
  ASSERT_TRUE(asyncExecutionJob("standard", Record("u3", "fast"), Slot()).ok());
  EXPECT_EQ(Row("u3").Text("uid"), "u3");
  EXPECT_EQ(Popped("standard"), std::nullopt);
  EXPECT_EQ(Popped("fast"), "alice#u3");
}

TEST_F(AsyncJobTest, FailedStoreQueuesNothing) {
  // With no database registered the store step fails, and the empty queue shows that nothing was
  // pushed before it.
  storage::ResetDatabases();
  EXPECT_FALSE(asyncExecutionJob("standard", Record("u4", "standard"), Slot()).ok());
  EXPECT_EQ(Popped("standard"), std::nullopt);
}

TEST_F(AsyncJobTest, FailedPushMarksTheStoredRunFailed) {
  // The push fails after the row was stored.
  UseGoneRedis();
  auto slots = std::make_shared<ConsumerSlots>(1);
  EXPECT_FALSE(asyncExecutionJob("standard", Record("u5", "standard"), slots->Take()).ok());
  EXPECT_EQ(slots->InUse(), 0u);  // the slot came back on the failing way out too
  storage::Row r = Row("u5");
  EXPECT_EQ(r.Text("status"), "error");
  EXPECT_EQ(r.Text("end_at"), "2026-03-04 05:06:07");
}

}  // namespace
}  // namespace vireon::tasks
