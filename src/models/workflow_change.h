#pragma once
// Announcements of workflow changes on the Redis channel "workflow_change" (the workflow
// id in decimal), and the listener that refreshes a process's endpoint maps from them.
// Without Redis nothing is announced and the listener does not run.
//
// Thread-safety: PublishWorkflowChange from any thread. A listener runs on the thread that
// calls Run; Stop may come from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/redis_pool.h"

namespace vireon::models {

class EndpointCache;

inline constexpr const char* kWorkflowChangeChannel = "workflow_change";

// Never reports: a failed publish only reaches the debug log.
void PublishWorkflowChange(int64_t id);

struct ChangeListenerOptions {
  int64_t initial_backoff_ms = 500;
  int64_t max_backoff_ms = 30000;
};

class WorkflowChangeListener {
 public:
  using PoolSource = std::function<std::shared_ptr<utils::RedisPool>()>;
  // The cache and the pool source must outlive Run.
  explicit WorkflowChangeListener(EndpointCache& cache, PoolSource pool = utils::RdsPool,
                                  ChangeListenerOptions options = {});
  WorkflowChangeListener(const WorkflowChangeListener&) = delete;
  WorkflowChangeListener& operator=(const WorkflowChangeListener&) = delete;

  // Listens until Stop, on a connection of its own taken from the pool. After a Redis error
  // it subscribes again with growing pauses and then reloads the maps in full, since
  // announcements may have been missed meanwhile. Returns at once without Redis.
  void Run();
  void Stop();

  // Adds a function called with the id of each announcement, after the maps were refreshed,
  // on the listener's thread (so it should not wait long). Any thread, any time.
  using ChangeCallback = std::function<void(int64_t id)>;
  void OnChange(ChangeCallback callback);

  // Successful subscriptions and handled announcements so far (for waiting in tests).
  int64_t subscriptions() const;
  int64_t messages() const;
  // Waits until pred() holds on the counters (true), or the listener stops or the limit
  // passes (false).
  bool WaitFor(const std::function<bool(int64_t subscriptions, int64_t messages)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  void Handle(const utils::RedisReply& item);

  EndpointCache& cache_;
  PoolSource pool_;
  ChangeListenerOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  utils::RedisHandle* current_ = nullptr;  // the subscribed connection, while Run reads it
  int64_t subscriptions_ = 0;
  int64_t messages_ = 0;
  std::vector<ChangeCallback> callbacks_;
};

// The process's listener on Endpoints(), started once as a background task at start-up;
// StopWorkflowChangeListener ends it at shutdown.
void ConsumeSubscribedMessageLoop();
void StopWorkflowChangeListener();
// OnChange of the process's listener.
void OnWorkflowChange(WorkflowChangeListener::ChangeCallback callback);

}  // namespace vireon::models
