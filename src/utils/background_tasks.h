#pragma once
// Work that a request starts and does not wait for, on threads the process owns: JoinAll
// (a shutdown step) cuts every pending delay short and joins them, so that none outlives
// the shutdown; tests wait with WaitIdle instead of sleeping.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vireon::utils {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { JoinAll(); }

  // Runs fn on a thread of its own. False (fn not run) once JoinAll has begun.
  bool Run(std::function<void()> fn) { return RunAfter(std::chrono::milliseconds(0), std::move(fn)); }
  // Runs fn after the delay; a JoinAll during the delay drops fn.
  bool RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Waits until no task is pending or running.
  void WaitIdle();
  // Drops the tasks still waiting for their delay, joins every thread and refuses new tasks.
  void JoinAll();
  // Accepts tasks again after JoinAll (tests).
  void Reopen();
  size_t Pending();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t active_ = 0;
  bool stopping_ = false;
};

// The process's runner of request side work.
BackgroundTasks& Background();

}  // namespace vireon::utils
