#pragma once
// Threads owned by one object and joined by it: what a server starts in the background
// ends before its owner does (at the latest when the owner goes away), so none outlives
// the shutdown steps or a test.

#include <atomic>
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
  // group that starts a thread per job holds only the running ones.
  void Start(std::function<void(std::stop_token)> fn);
  // Asks every thread to stop and waits until each has ended, those started meanwhile too.
  // Threads started later see the stop at once.
  void StopAndJoin();

  std::stop_token token() const { return stop_.get_token(); }
  size_t Running() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::vector<Member> members_;
};

}  // namespace vireon::utils
