// The once-per-cluster jobs of two processes, stood for by two schedulers, job runners and
// change listeners in this process, sharing MariaDB and Redis, on one fake clock that only
// the test moves.

#include "tasks/master/master.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "env/settings.h"
#include "models/api.h"
#include "models/config.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/workflow.h"
#include "models/workflow_change.h"
#include "pkg/lock/lock.h"
#include "storage/init.h"
#include "testing/fake_clock.h"
#include "testing/store_fixture.h"
#include "utils/json.h"
#include "utils/timefmt.h"

namespace vireon::tasks::master {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;

// One server process as far as timers go.
struct Node {
  explicit Node(std::shared_ptr<utils::RedisPool> redis)
      : pool(std::move(redis)), listener(cache, [p = pool] { return p; }, models::ChangeListenerOptions{1, 20}),
        jobs(scheduler) {
    listener.OnChange([this](int64_t id) { jobs.WorkflowChanged(id); });
    thread = std::thread([this] { listener.Run(); });
  }
  ~Node() {
    jobs.Stop();
    scheduler.StopTask();
    listener.Stop();
    thread.join();
  }
  void Start(MasterOptions options) {
    scheduler.StartTask();
    jobs.Start(options);
  }
  // The spec of the workflow's task here; "" without one.
  std::string Spec(int64_t id) const {
    auto t = scheduler.GetTask(std::to_string(id));
    return t ? t->GetSpec() : "";
  }

  models::EndpointCache cache;
  std::shared_ptr<utils::RedisPool> pool;
  models::WorkflowChangeListener listener;
  crontab::Scheduler scheduler;
  MasterJobs jobs;
  std::thread thread;
};

class MasterJobsTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    clock_.Set(*utils::ParseLocalTime("2026-03-04 12:00:00"));
    env::RunTimeCmdFlag.DbDriver = "mysql";
    OpenStore({.mysql = true, .redis = true},
              {.register_models =
                   [] {
                     Status st = models::RegisterModels();
                     return st.ok() ? storage::RegisterStorageModels() : st;
                   },
               .db_prefix = "master",
               .redis_locks = true});
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    CloseStore();
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }

  // An enabled "crontab" workflow with its crontab row, as a save stores it.
  int64_t SaveCron(int64_t id, const std::string& expr) {
    models::Workflow w;
    w.Id = id;
    w.Name = "timer";
    w.User = "alice";
    w.Enabled = true;
    w.TriggerApp = "crontab";
    w.Engine = "standard";
    base::WorkflowData g;
    base::AppData app;
    app.inst_id = "cron";
    app.name = "cron";
    app.template_ = "crontab";
    app.parameters = json::Json{{"expr", expr}};
    g.apps.push_back(app);
    w.Apps = *json::Marshal(g);
    auto session = db_->Borrow();
    EXPECT_TRUE(session->Begin().ok());
    auto r = id == 0 ? models::CreateWorkflow(*session, &w) : models::UpdateWorkflow(*session, &w);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (id == 0) w.Id = *r;
    EXPECT_TRUE(models::InsertCrontabRow(*session, w).ok());
    EXPECT_TRUE(session->Commit().ok());
    return w.Id;
  }
  int64_t Count(const std::string& table) {
    auto r = db_->QueryRow("select count(*) as cnt from " + table);
    return r.ok() ? r->Int("cnt") : -1;
  }
  // Moves the clock and waits until every loop of the started nodes waits again.
  void Step(std::chrono::seconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(loops_); })) << "loops busy";
  }
  // A node of the cluster: the scheduler's loop, the cron holder and the log retention.
  std::unique_ptr<Node> StartNode(std::chrono::milliseconds retry) {
    auto node = std::make_unique<Node>(pool_);
    EXPECT_TRUE(node->listener.WaitFor([](int64_t s, int64_t) { return s >= 1; }, 10s));
    node->Start({.redis = true, .standalone = false, .retry_period = retry});
    loops_ += 3;
    EXPECT_TRUE(Eventually([&] { return clock_.Settled(loops_); }));
    return node;
  }

  vireon::testing::ScopedTimeZone zone_{"UTC"};
  vireon::testing::FakeTimeSource clock_;
  vireon::testing::ScopedTimeSource installed_{clock_};
  std::unique_ptr<Node> a_, b_;
  size_t loops_ = 0;
};

TEST_F(MasterJobsTest, TimersFireOnceInTheClusterAndFollowSavesAndTheLock) {
  const int64_t id = SaveCron(0, "0 * * * * *");
  a_ = StartNode(30s);
  ASSERT_TRUE(a_->jobs.HoldsCronTasks());
  // The other node tries again sooner, so it is the one to take over.
  b_ = StartNode(7s);
  EXPECT_FALSE(b_->jobs.HoldsCronTasks());

  Step(10s);  // 12:00:10: the holder's reconciliation
  EXPECT_EQ(a_->Spec(id), "0 * * * * *");
  EXPECT_EQ(b_->Spec(id), "");
  Step(50s);  // 12:01:00
  EXPECT_TRUE(Eventually([&] { return Count("execution") == 1 && Count("crontab_log") == 1; }));

  // A save handled by the other node: its hook registers nothing, its announcement reaches
  // the holder.
  SaveCron(id, "30 * * * * *");
  EXPECT_TRUE(b_->jobs.AddTimerTask(std::to_string(id), "30 * * * * *", id, &models::createExecutionTask).ok());
  models::PublishWorkflowChange(id);
  EXPECT_TRUE(Eventually([&] { return a_->Spec(id) == "30 * * * * *"; }));
  EXPECT_EQ(b_->Spec(id), "");
  Step(30s);  // 12:01:30
  EXPECT_TRUE(Eventually([&] { return Count("execution") == 2 && Count("crontab_log") == 2; }));
  auto logged = db_->Query("select cron from crontab_log order by id");
  ASSERT_TRUE(logged.ok() && logged->size() == 2);
  EXPECT_EQ((*logged)[1].Text("cron"), "30 * * * * *");

  // The holder's lock lapses: it drops its tasks, the other node takes them over.
  Step(10s);  // 12:01:40
  Redis({"DEL", "createOrDeleteCronTriggerTask"});
  Step(10s);  // 12:01:50
  EXPECT_FALSE(a_->jobs.HoldsCronTasks());
  EXPECT_EQ(a_->Spec(id), "");
  EXPECT_TRUE(b_->jobs.HoldsCronTasks());
  Step(10s);  // 12:02:00
  EXPECT_EQ(b_->Spec(id), "30 * * * * *");
  Step(30s);  // 12:02:30
  EXPECT_TRUE(Eventually([&] { return Count("execution") == 3 && Count("crontab_log") == 3; }));
  Step(30s);  // 12:03:00: the old holder tried again and stays out
  EXPECT_FALSE(a_->jobs.HoldsCronTasks());
  EXPECT_EQ(Count("execution"), 3);
  EXPECT_EQ(Count("crontab_log"), 3);

  // Disabled by a node: the task goes within a pass.
  ASSERT_TRUE(models::EnabledWorkflow(id).ok());
  Step(10s);
  EXPECT_EQ(b_->Spec(id), "");
}

TEST_F(MasterJobsTest, LogRetentionDeletesOnlyWhatTheLogRowsSayUnderItsLock) {
  ASSERT_TRUE(models::AddOrUpdateLogConfig("alice", true, "7").ok());
  ASSERT_TRUE(models::AddOrUpdateLogConfig("bob", false, "1").ok());
  const std::pair<const char*, int> runs[] = {{"alice", 10}, {"alice", 1}, {"bob", 10}, {"carol", 10}};
  int n = 0;
  for (const auto& [user, days] : runs) {
    const std::string at = utils::FormatLocalTime(clock_.Now() - std::chrono::hours(24 * days));
    ASSERT_TRUE(db_->Exec("insert into execution (uid, user, workflow_id, create_at) values (?,?,?,?)",
                          {"u" + std::to_string(++n), std::string(user), int64_t{1}, at})
                    .ok());
  }
  crontab::Scheduler scheduler;
  MasterJobs jobs(scheduler);
  jobs.Start({.redis = true, .standalone = false});
  // Another node is at it: this pass does nothing.
  auto other = lock::NewDistributedLock(lock::kLockKindRedis, "cleanInvalidExecutionLog", "other", 600, false);
  ASSERT_TRUE(other->TryLock().held);
  jobs.CleanInvalidExecutionLog();
  EXPECT_EQ(Count("execution"), 4);
  ASSERT_TRUE(other->UnLock().ok());
  jobs.CleanInvalidExecutionLog();
  auto left = db_->Query("select uid from execution order by uid");
  ASSERT_TRUE(left.ok());
  std::vector<std::string> uids;
  for (const auto& r : *left) uids.push_back(r.Text("uid"));
  EXPECT_EQ(uids, (std::vector<std::string>{"u2", "u3", "u4"})) << "alice's run of 10 days ago only";
  EXPECT_TRUE(Redis({"EXISTS", "cleanInvalidExecutionLog"}).integer == 0) << "the lock is given back";
  jobs.Stop();
}

TEST_F(MasterJobsTest, TheWeeklyTablesTaskFollowsTheSettingAloneAndTheOtherLoopsRunEachPeriod) {
  for (bool split : {false, true}) {
    crontab::Scheduler scheduler;
    MasterJobs jobs(scheduler);
    std::atomic<int> calls{0};
    jobs.AddLoop("count", 60s, [&] { ++calls; });
    jobs.Start({.redis = false, .split_table = split});
    auto task = scheduler.GetTask("splitTable");
    EXPECT_EQ(task != nullptr, split);
    if (task) {
      EXPECT_EQ(task->GetSpec(), "0 0 22 * * *");
    }
    EXPECT_TRUE(Eventually([&] { return calls == 1; }));
    // Without Redis the one process keeps the workflow tasks.
    EXPECT_TRUE(Eventually([&] { return jobs.HoldsCronTasks(); }));
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(3); }));
    clock_.Advance(60s);
    EXPECT_TRUE(Eventually([&] { return calls == 2; }));
    jobs.Stop();
    EXPECT_FALSE(jobs.HoldsCronTasks());
  }
}

// "EnabledTelegramChatbotsMng" and the like: with Redis only the holder of the loop's lock runs
// it; when the holder stops, another process takes the lock at its next try.
TEST_F(MasterJobsTest, AOncePerClusterLoopRunsInTheLocksHolderOnly) {
  crontab::Scheduler sa, sb;
  MasterJobs a(sa), b(sb);
  std::atomic<int> in_a{0}, in_b{0};
  a.AddLoop("EnabledTelegramChatbotsMng", 10s, [&] { ++in_a; }, true);
  b.AddLoop("EnabledTelegramChatbotsMng", 10s, [&] { ++in_b; }, true);
  a.Start({.redis = true, .standalone = false, .retry_period = 30s});
  ASSERT_TRUE(Eventually([&] { return in_a == 1 && clock_.Settled(3); }));
  b.Start({.redis = true, .standalone = false, .retry_period = 5s});
  ASSERT_TRUE(Eventually([&] { return clock_.Settled(6); }));
  EXPECT_EQ(in_b, 0);
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return in_a == 2 && clock_.Settled(6); }));
  EXPECT_EQ(in_b, 0);
  a.Stop();  // gives its locks back
  ASSERT_TRUE(Eventually([&] { return clock_.Settled(3); }));
  clock_.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return in_b == 1; }));
  EXPECT_EQ(in_a, 2);
  b.Stop();
}

}  // namespace
}  // namespace vireon::tasks::master
