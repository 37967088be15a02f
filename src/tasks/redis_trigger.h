#pragma once
// The listeners of "redis-trigger" workflows: per enabled workflow and process one task on a
// Redis connection of its own (the server the node's credential names) that takes elements
// from the node's list, first in first out (from the right for producers that LPUSH, from the
// left for RPUSH; BLMPOP, or BRPOP/BLPOP where the server lacks it), and makes a run of each
// with the element as its trigger data. The reconcile pass
// "addRedisTriggerTask" (every 10 s, every process) starts the missing listeners and stops
// those whose workflow is no longer an enabled Redis-triggered one or whose settings
// changed; "workflow_change" announcements do the same for one workflow at once.
//
// Thread-safety: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "models/execution.h"
#include "models/workflow.h"
#include "utils/status.h"
#include "utils/thread_group.h"

namespace vireon::tasks {

// The settings of one listener.
struct RedisConn {
  std::string Host;
  int64_t Port = 0;
  std::string Auth;
  int64_t WorkflowId = 0;
  int64_t DbIndex = 0;
  std::string Method;  // "LPUSH" or "RPUSH"
  std::string Key;
  bool operator==(const RedisConn&) const = default;
};
// The settings for log lines: never the password.
std::string String(const RedisConn& c);

// The first valid "redis-trigger" node of the stored graph.
Result<RedisConn> GetRedisConnConfig(const models::Workflow& w);

// The most elements a listener takes from its list in one round trip.
inline constexpr int kElementsPerPop = 100;

struct RedisListenerOptions {
  // Makes the run of an element: (uid, error). The workflow is the listener's copy of the
  // stored one, refreshed whenever the workflow is saved or announced changed (so an element
  // costs no read of the workflow).
  std::function<std::pair<std::string, Status>(const models::TaskWorkflow& workflow, const std::string& data)>
      create_execution;
  std::chrono::milliseconds failure_pause{60000};  // after a failed run creation
  int connect_timeout_ms = 10000;                   // dialling, AUTH and SELECT each
  int pop_timeout_s = 1;                            // BRPOP/BLPOP; reads wait 2 s longer
};

class RedisListeners {
 public:
  RedisListeners();
  ~RedisListeners() { StopAll(); }
  RedisListeners(const RedisListeners&) = delete;
  RedisListeners& operator=(const RedisListeners&) = delete;

  // Starts or replaces the listener of an enabled "redis-trigger" workflow; stops it for a
  // disabled one; leaves other workflows alone.
  void CreateOrUpdate(const models::Workflow& w);
  // Stops the workflow's listener, if any: a blocked listener wakes at once.
  void Close(int64_t workflow_id);
  // One reconcile pass.
  Status Reconcile();
  // A "workflow_change" announcement.
  void WorkflowChanged(int64_t workflow_id);

  bool Has(int64_t workflow_id) const;
  // The running listeners' settings, by workflow.
  std::map<int64_t, RedisConn> Running() const;
  // Elements turned into runs so far (for tests waiting on it).
  int64_t Taken() const;

  // Stops every listener and waits for them; Reopen accepts listeners again (tests).
  void StopAll();
  void Reopen();
  RedisListenerOptions& options() { return options_; }

 private:
  struct Listener;
  void Listen(std::shared_ptr<Listener> l, std::stop_token group_stop);
  void Start(const RedisConn& c, const models::Workflow& w);
  // Hands the running listener of w, whose settings are c, the stored workflow; false when
  // there is none with these settings.
  bool Refresh(const RedisConn& c, const models::Workflow& w);

  RedisListenerOptions options_;
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Listener>> map_;
  std::atomic<int64_t> taken_{0};
  utils::ThreadGroup group_;
};

// The process's listeners ("RunningRedisConnMap").
RedisListeners& RunningRedisConnMap();
void CreateOrUpdateRedisTriggerDaemon(int64_t workflow_id);
void CloseRedisTriggerDaemon(int64_t workflow_id);
// One reconcile pass of the process's listeners (the scheduler's task; the argument is -1).
Status addRedisTriggerTask(int64_t ignored);
// Registers "addRedisTriggerTask" ("*/10 * * * * *", workflow id -1) with the process's
// scheduler.
void RedisTriggerMngTask();

}  // namespace vireon::tasks
