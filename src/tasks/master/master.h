#pragma once
// The once-per-cluster jobs: background loops whose work one process of a cluster does,
// guarded by named distributed locks, and the minute loops of other subsystems.
//
// - "createOrDeleteCronTriggerTask" holds its lock (kept alive) while the process lives
//   and keeps the scheduler's workflow tasks in line with the enabled "crontab" and
//   "rss-trigger" workflows every 10 s. Workflow tasks exist only in the holder (without
//   Redis, the one process): the store's timer hooks register only there, and the holder
//   follows the "workflow_change" announcements of the other processes. A holder whose lock
//   cannot be renewed drops its workflow tasks and tries for the lock every 30 s again.
// - "cleanInvalidExecutionLog" deletes, every hour, the runs older than each user's enabled
//   "log" settings row says (under a lock unless the process runs standalone).
// - The cron task "splitTable" creates the weekly tables of the coming week at 22:00 every
//   day while EnableSplitTable is on.
// - AddLoop: any subsystem's loop, run first and then every period; a once-per-cluster loop
//   runs under a Redis lock of its name while Redis is in use.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "models/workflow.h"
#include "pkg/crontab/scheduler.h"
#include "utils/status.h"
#include "utils/thread_group.h"

namespace vireon::tasks::master {

struct MasterOptions {
  bool redis = false;       // a cluster: locks of kind "redis", and the holder jobs take them
  bool standalone = true;   // Mode "standalone": log retention without a lock
  bool split_table = false;  // EnableSplitTable
  std::chrono::milliseconds reconcile_period{10'000};
  std::chrono::milliseconds retry_period{30'000};
  std::chrono::milliseconds retention_period{3'600'000};
};

// The settings of this process: Redis in use, Mode, EnableSplitTable.
MasterOptions OptionsFromSettings();

class MasterJobs {
 public:
  explicit MasterJobs(crontab::Scheduler& scheduler) : scheduler_(scheduler) {}
  ~MasterJobs() { Stop(); }
  MasterJobs(const MasterJobs&) = delete;
  MasterJobs& operator=(const MasterJobs&) = delete;

  // Starts the loops (and those added so far) and registers "splitTable"; returns at once.
  // A second call does nothing.
  void Start(const MasterOptions& options);
  // Ends the loops and waits for them; a holder gives its lock back and drops its workflow
  // tasks.
  void Stop();
  // fn runs at once and then every period until Stop (started with the others, or at once
  // when they run already). once_per_cluster: with Redis only the process holding the Redis
  // lock named by the loop runs it (30 s, kept alive; the others retry every retry period).
  void AddLoop(std::string name, std::chrono::milliseconds period, std::function<void()> fn,
               bool once_per_cluster = false);

  // Whether this process keeps the workflow tasks.
  bool HoldsCronTasks() const;
  // The timer tasks of workflows (cmd hands them to the store as models::WorkflowSubsystems).
  Status AddTimerTask(const std::string& name, const std::string& expression, int64_t workflow_id,
                      crontab::TaskFunc fn);
  void DeleteTimerTask(const std::string& name);
  // A "workflow_change" announcement: the holder registers, replaces or removes the task.
  void WorkflowChanged(int64_t id);

  // One pass of each job.
  void ReconcileCronTasks();
  void CleanInvalidExecutionLog();

 private:
  struct Loop {
    std::string name;
    std::chrono::milliseconds period;
    std::function<void()> fn;
    bool once_per_cluster = false;
  };
  void StartLoop(const Loop& loop);
  void HeldLoop(const Loop& loop, std::stop_token stop);
  void CronHolder(std::stop_token stop);
  void RetentionLoop(std::stop_token stop);
  // Registers (replacing) the task of an enabled timer workflow.
  void RegisterWorkflow(const models::Workflow& w);
  void SetHolding(bool holding);

  crontab::Scheduler& scheduler_;
  MasterOptions options_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool holding_ = false;  // under mu_, with every add of a workflow task
  std::vector<Loop> loops_;
  utils::ThreadGroup group_;
};

// The process's jobs, on the process's scheduler.
MasterJobs& ProcessMasterJobs();
// Starts them with this process's settings.
void AddMasterJob();
// A loop of a subsystem among the process's jobs: one line per subsystem.
void AddMasterLoop(std::string name, std::chrono::milliseconds period, std::function<void()> fn,
                   bool once_per_cluster = false);

}  // namespace vireon::tasks::master
