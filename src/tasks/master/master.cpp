/*
 * Runs the background loops of a process on one thread group and keeps the scheduler's workflow
 * tasks in line with the stored workflows for as long as this process is their holder. Start
 * launches CronHolder, RetentionLoop and the loops filed by AddLoop; the ones filed later start
 * themselves. CronHolder decides who is holder and records it through SetHolding, and the paths
 * that add workflow tasks go through AddTimerTask, which checks that flag under mu_. The loops
 * sleep in WaitFor, whose false answer ends them, which is what lets Stop join the group.
 */
#include "tasks/master/master.h"

#include <charconv>
#include <memory>
#include <set>

#include "env/settings.h"
#include "global/identity.h"
#include "models/config.h"
#include "models/execution.h"
#include "pkg/lock/lock.h"
#include "storage/split_table.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/time_source.h"

namespace vireon::tasks::master {

namespace {

// These strings are also the lock names the processes compete for: two processes with different
// strings would not exclude each other.
constexpr const char* kCronJob = "createOrDeleteCronTriggerTask";
constexpr const char* kRetentionJob = "cleanInvalidExecutionLog";

// Waits on the process's time source; false when stopped.
bool WaitFor(std::chrono::milliseconds d, std::stop_token stop) {
  utils::TimeSource& clock = utils::ProcessTimeSource();
  // The stop is looked at again after the wait, so one that arrives just as the deadline passes
  // does not buy the loop another pass.
  return clock.WaitUntil(clock.Now() + d, stop) && !stop.stop_requested();
}

// Workflow tasks are named by the workflow id in decimal; built-in tasks by words.
bool WorkflowTaskId(const std::string& name, int64_t* id) {
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), *id);
  // The whole name has to be consumed: "42" gives 42, while "42x" and "splitTable" answer false.
  // *id may be written even then ("42x" leaves 42 in it), so use it after a true answer.
  return !name.empty() && ec == std::errc() && p == name.data() + name.size();
}

bool IsTimerTrigger(const std::string& t) { return t == "crontab" || t == "rss-trigger"; }

}  // namespace

MasterOptions OptionsFromSettings() {
  MasterOptions o;
  o.redis = utils::RdsPool() != nullptr;
  o.standalone = env::RunTimeCmdFlag.IsStandalone();
  o.split_table = env::RunTimeCmdFlag.EnableSplitTable;
  return o;
}

void MasterJobs::Start(const MasterOptions& options) {
  std::vector<Loop> loops;
  {
    // Setting started_ and copying loops_ in one critical section means a loop added earlier is in
    // the copy and one added later sees started_ and starts itself: none is missed or started
    // twice.
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    options_ = options;
    loops = loops_;
  }
  // Stop closes the group, so a Start after a Stop has to open it again before adding threads.
  group_.Reopen();
  group_.Start([this](std::stop_token stop) { CronHolder(stop); });
  group_.Start([this](std::stop_token stop) { RetentionLoop(stop); });
  for (const Loop& loop : loops) StartLoop(loop);
  // Also without Redis: a process alone needs the tables of the coming week as much.
  if (options.split_table) {
    // Runs in each process with split tables, holder or not. Its name is not a decimal number, so
    // SetHolding and ReconcileCronTasks pass over it; -1 stands where a workflow id would.
    auto task = crontab::NewTask("splitTable", "0 0 22 * * *",
                                 [](int64_t) {
                                   (void)storage::CreateComingWeekTables();
                                   return Status();
                                 },
                                 -1);
    if (task.ok()) scheduler_.AddTask("splitTable", *task);
  }
}

void MasterJobs::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
  }
  // Joined without mu_: CronHolder takes mu_ in SetHolding(false) on its way out, and holding it
  // here would deadlock.
  group_.StopAndJoin();
}

void MasterJobs::AddLoop(std::string name, std::chrono::milliseconds period, std::function<void()> fn,
                         bool once_per_cluster) {
  Loop loop{std::move(name), period, std::move(fn), once_per_cluster};
  bool running;
  {
    std::lock_guard lock(mu_);
    // Filed even when the loops already run, so that a Stop followed by a Start brings this one
    // back too.
    loops_.push_back(loop);
    running = started_;
  }
  if (running) StartLoop(loop);
}

void MasterJobs::StartLoop(const Loop& loop) {
  // Without Redis the once_per_cluster mark has no effect and the loop runs plainly. Both lambdas
  // copy the loop, because the caller's object may be gone while the thread still runs.
  if (loop.once_per_cluster && options_.redis) {
    group_.Start([this, loop](std::stop_token stop) { HeldLoop(loop, stop); });
    return;
  }
  group_.Start([loop](std::stop_token stop) {
    log::Debug("master loop ", loop.name, " started");
    // The period counts from the end of a pass: with 10 s and a pass of 2 s, passes begin at 0 s
    // and 12 s.
    do {
      loop.fn();
    } while (WaitFor(loop.period, stop));
  });
}

// The loop runs in the process that holds the Redis lock of its name (30 s, kept alive); the
// others try again every retry period, and so does a holder whose lock was lost.
void MasterJobs::HeldLoop(const Loop& loop, std::stop_token stop) {
  const std::chrono::milliseconds retry = options_.retry_period;
  for (;;) {
    // Each attempt makes a new lock with a token of its own, so a hold that was lost is not
    // carried into the next try.
    auto held = lock::NewDistributedLock(lock::kLockKindRedis, loop.name, lock::NewLockToken(), 30, true);
    if (held->TryLock().held) {
      log::Debug(loop.name, " node:", global::LocalIp, " lock success");
      for (;;) {
        loop.fn();
        if (!WaitFor(loop.period, stop)) {
          (void)held->UnLock();
          return;
        }
        // Renewed after the wait and before the next fn, so a lock found lost costs no further
        // pass; the loss leads to the retry wait below.
        auto renewed = held->Renew();
        if (!renewed.ok() || !*renewed) {
          log::Warn(loop.name, " node:", global::LocalIp, " lock lost");
          break;
        }
      }
      (void)held->UnLock();
    }
    if (!WaitFor(retry, stop)) return;
  }
}

bool MasterJobs::HoldsCronTasks() const {
  std::lock_guard lock(mu_);
  return holding_;
}

void MasterJobs::SetHolding(bool holding) {
  std::lock_guard lock(mu_);
  // The flag and the removal share one hold of mu_ with the add in AddTimerTask, so no workflow
  // task can slip in after the removal. Becoming holder registers nothing here: the first
  // reconcile pass does that.
  holding_ = holding;
  if (holding) return;
  // Another process keeps them now (or will once it holds the lock).
  int64_t id = 0;
  for (const auto& [name, task] : scheduler_.AdminTaskList())
    if (WorkflowTaskId(name, &id)) scheduler_.DeleteTask(name);
}

Status MasterJobs::AddTimerTask(const std::string& name, const std::string& expression, int64_t workflow_id,
                                crontab::TaskFunc fn) {
  // The expression is parsed before the holder check, so a bad one is reported in any process. An
  // OK from a process that is not the holder means the expression is valid, not that a task was
  // added.
  auto task = crontab::NewTask(name, expression, std::move(fn), workflow_id);
  if (!task.ok()) return task.status();
  std::lock_guard lock(mu_);
  if (holding_) scheduler_.AddTask(name, *task);  // else the holder follows the announcement
  return {};
}

void MasterJobs::DeleteTimerTask(const std::string& name) { scheduler_.DeleteTask(name); }

void MasterJobs::RegisterWorkflow(const models::Workflow& w) {
  auto expr = models::GetCrontabExpression(w);
  // A failed expression becomes st, so past the check below *expr is known to hold a value.
  Status st = expr.ok() ? AddTimerTask(std::to_string(w.Id), *expr, w.Id, &models::createExecutionTask)
                        : expr.status();
  if (!st.ok()) {
    log::Error("[crontab] create or update timer workflow error:", w.Id, ",", w.Name, ",", st);
    return;
  }
  log::Info("[crontab] create or update timer workflow success, Id:", w.Id, ", Name:", w.Name,
            " expression:", *expr);
}

void MasterJobs::WorkflowChanged(int64_t id) {
  if (!HoldsCronTasks()) return;
  auto w = models::GetWorkflowById(id);
  if (!w.ok() && !w.status().IsNotFound()) return;  // the next reconciliation looks again
  // A workflow that is gone, disabled or no longer timer-triggered falls to the else branch.
  // DeleteTask tells whether there was a task, which keeps workflows without one out of the log.
  if (w.ok() && w->Enabled && IsTimerTrigger(w->TriggerApp)) {
    RegisterWorkflow(*w);
  } else if (scheduler_.DeleteTask(std::to_string(id))) {
    log::Info("[crontab] remove crontab task of changed workflow:", id);
  }
}

void MasterJobs::ReconcileCronTasks() {
  // Tasks added after the read are not the read's to remove.
  const auto before = scheduler_.AdminTaskList();
  auto workflows = models::GetEnabledCronTriggerWorkflows();
  // A failed read says nothing about which workflows are enabled, so the tasks stay as they are.
  if (!workflows.ok()) {
    log::Error("[crontab] get enabled cron trigger workflows error:", workflows.status());
    return;
  }
  std::set<int64_t> ids;
  for (const auto& w : *workflows) {
    ids.insert(w.Id);
    auto task = scheduler_.GetTask(std::to_string(w.Id));
    // An edited schedule is replaced as well: the process that saved it may not be this one.
    auto expr = models::GetCrontabExpression(w);
    // With a task present, an unreadable expression leaves the old schedule running; without one,
    // RegisterWorkflow logs the error.
    if (!task || (expr.ok() && task->GetSpec() != *expr)) RegisterWorkflow(w);
  }
  int64_t id = 0;
  for (const auto& [name, task] : before) {
    if (!WorkflowTaskId(name, &id) || ids.count(id)) continue;
    // The snapshot's task goes along with the name, to tell it from one registered under the same
    // name since.
    if (scheduler_.DeleteTask(name, task.get())) log::Warn("[crontab] remove disalbe crontab task:", id);
  }
}

void MasterJobs::CronHolder(std::stop_token stop) {
  for (;;) {
    // Stays null without Redis: the process is then holder from the start, skips renewal and has
    // nothing to unlock.
    std::unique_ptr<lock::IDistributedLock> held;
    if (options_.redis) {
      auto l = lock::NewDistributedLock(lock::kLockKindRedis, kCronJob, lock::NewLockToken(), 30, true);
      if (!l->TryLock().held) {
        log::Debug(kCronJob, " node:", global::LocalIp, " lock fail");
        if (!WaitFor(options_.retry_period, stop)) return;
        continue;
      }
      log::Debug(kCronJob, " node:", global::LocalIp, " lock success");
      held = std::move(l);
    }
    SetHolding(true);
    bool lost = false;
    // The wait comes first, so a new holder's first pass is one reconcile period (10 s by default)
    // after it took over.
    while (WaitFor(options_.reconcile_period, stop)) {
      if (held) {
        auto renewed = held->Renew();
        if (!renewed.ok() || !*renewed) {
          log::Warn(kCronJob, " node:", global::LocalIp, " lock renewal failed (",
                    renewed.ok() ? std::string("held by another") : renewed.status().message(),
                    "): its workflow tasks go");
          lost = true;
          break;
        }
      }
      ReconcileCronTasks();
    }
    // The tasks go before the lock does; the other order would let the next holder start its tasks
    // while these still fire here. After a stop the loop ends, after a loss it waits and competes
    // again.
    SetHolding(false);
    if (held) (void)held->UnLock();
    if (!lost || !WaitFor(options_.retry_period, stop)) return;
  }
}

void MasterJobs::RetentionLoop(std::stop_token stop) {
  while (WaitFor(options_.retention_period, stop)) CleanInvalidExecutionLog();
}

void MasterJobs::CleanInvalidExecutionLog() {
  std::unique_ptr<lock::IDistributedLock> held;
  if (!options_.standalone) {
    // This lock lasts 600 s and is not kept alive. A process that finds it taken skips the pass
    // and tries again after the next retention period.
    held = lock::NewDistributedLock(options_.redis ? lock::kLockKindRedis : lock::kLockKindDb, kRetentionJob,
                                    lock::NewLockToken(), 600, false);
    if (!held->TryLock().held) return;
    log::Info(kRetentionJob, " ", global::LocalIp, " lock success");
  }
  auto rows = models::GetAllEnabledLogConfig();
  if (!rows.ok()) {
    log::Error(kRetentionJob, "=>GetAllEnabledLogConfig ", rows.status());
  } else {
    for (const auto& row : *rows) {
      // A failure for one user is logged and the remaining rows are still handled.
      auto n = models::DeleteExecutionByDays(row.User, row.Value);
      log::Warn("cleanInvalidExecutionLog=>DeleteExecutionByDays", row.User, " ", row.Value, " ",
                n.ok() ? *n : 0, " ", n.ok() ? "<nil>" : n.status().message());
    }
  }
  if (held) (void)held->UnLock();
}

MasterJobs& ProcessMasterJobs() {
  static auto* jobs = new MasterJobs(crontab::ProcessScheduler());  // never freed: _exit ends the process
  return *jobs;
}

void AddMasterJob() { ProcessMasterJobs().Start(OptionsFromSettings()); }

void AddMasterLoop(std::string name, std::chrono::milliseconds period, std::function<void()> fn,
                   bool once_per_cluster) {
  ProcessMasterJobs().AddLoop(std::move(name), period, std::move(fn), once_per_cluster);
}

}  // namespace vireon::tasks::master
