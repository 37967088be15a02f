#pragma once
// The stop watcher of the nodes that run inside a node instance's task (script processes,
// the embedded interpreters, HTTP and SSH calls): one thread for all of them, started with
// the first run and ended when none is watched. Every 200 ms it reads each watched
// execution's status (`StopWatchStatus`): "stop" cancels the run (logged), "done" or "error"
// ends its watch, anything else or a failed read goes on; the watch's own time limit cancels
// too (logged). A standard run read "done" or "error" while this process's lease may have
// lapsed (utils::LeaseMayHaveLapsed: it was frozen past LeaseTimeoutMs) was ended by the
// process that reclaimed its work: it is cancelled too (logged), so its scripts do not finish. A stop of the watcher cancels every run it watches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "utils/status.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"

namespace vireon::models {

// The status the watcher acts on: the cached status of the execution, except that only a
// stop request reads "stop". A stop node also caches "stop", but it ends its own branch only:
// the nodes of the other branches run on, so the watcher reads "doing" for it.
Result<std::string> StopWatchStatus(const std::string& uid, const std::string& engine);

class StopWatcher {
 public:
  using StatusReader = std::function<Result<std::string>(const std::string& uid, const std::string& engine)>;
  // The reader defaults to StopWatchStatus.
  explicit StopWatcher(utils::TimeSource& time, StatusReader reader = nullptr);
  ~StopWatcher() { Stop(); }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // Watches a run; answers the id that ends the watch. A stopped watcher cancels at once.
  uint64_t Watch(std::string uid, std::string engine, std::chrono::seconds limit,
                 std::function<void()> cancel);
  void Unwatch(uint64_t id);
  size_t Watching() const;
  // Cancels every watched run and joins the thread; Watch cancels at once afterwards.
  void Stop();
  // Waits until the thread has ended (tests).
  void WaitIdle() { threads_.WaitIdle(); }

 private:
  struct Entry {
    std::string uid;
    std::string engine;
    int64_t deadline_ms;
    std::function<void()> cancel;
  };
  void Loop(std::stop_token stop);

  utils::TimeSource& time_;
  StatusReader reader_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool running_ = false;
  bool stopped_ = false;
  utils::ThreadGroup threads_;
};

// The process's watcher, on the system's clock: the watcher waits for real time even where
// a test moves the process's clock by hand.
StopWatcher& ProcessStopWatcher();

// A stop source that the process's watcher requests when the run's execution is stopped,
// watched while the object lives. The watch outlasts the node's own limit a little, so that
// limit, not the watch's, ends a run that is too slow.
class WatchedStop {
 public:
  WatchedStop(std::string uid, std::string engine, std::chrono::seconds limit);
  ~WatchedStop() { ProcessStopWatcher().Unwatch(id_); }
  WatchedStop(const WatchedStop&) = delete;
  WatchedStop& operator=(const WatchedStop&) = delete;

  std::stop_token token() const { return source_->get_token(); }
  bool requested() const { return source_->stop_requested(); }

 private:
  std::shared_ptr<std::stop_source> source_ = std::make_shared<std::stop_source>();
  uint64_t id_ = 0;
};

}  // namespace vireon::models
