#pragma once
// Threads owned by one object and joined by it: what a server starts in the background
// ends before its owner does (at the latest when the owner goes away), so none outlives
// the shutdown steps or a test. The process has three: the request side work (`Background`,
// joined first at shutdown), the queue consumers and delay loops (stopped next, so no new work
// is taken) and the server's other tasks (listener, start-up tasks; joined last), the last two
// owned by the start-up code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vireon::utils {

// Thread-safe. Every thread gets the group's stop token.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { StopAndJoin(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn in a thread of its own; threads that have ended are joined here first, so a
  // group that starts a thread per job holds only the running ones. False (fn not run)
  // once the group was stopped.
  bool Start(std::function<void(std::stop_token)> fn);
  // The same for work that ignores the stop.
  bool Run(std::function<void()> fn) {
    return Start([fn = std::move(fn)](std::stop_token) { fn(); });
  }
  // Runs fn after the delay on the process's time source; a stop during the delay drops it.
  bool StartAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Waits until none of the group's threads runs.
  void WaitIdle();
  // Asks every thread to stop and waits until each has ended, those started meanwhile too.
  void StopAndJoin();
  // Accepts threads again after StopAndJoin, with a new stop token (tests).
  void Reopen();

  size_t Running() const;
  // Threads not joined yet: the running ones and those ended since the last Start.
  size_t Held() const;
  std::stop_token token() const {
    std::lock_guard lock(mu_);
    return stop_.get_token();
  }

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::stop_source stop_;
  std::vector<Member> members_;
  size_t running_ = 0;
};

// The process's runner of work that requests start and do not wait for.
ThreadGroup& Background();

}  // namespace vireon::utils
