/*
 * Gives each task a thread of its own and a list node that stays until that thread is joined. mu_
 * guards the list, the count and the stop flag, and cv_ serves both the delays and WaitIdle.
 */
#include "utils/background_tasks.h"

#include <vector>

namespace vireon::utils {

bool BackgroundTasks::RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ReapLocked();
  ++active_;
  tasks_.emplace_back();
  // List iterators stay valid when other nodes are erased or JoinAll splices the list, so the
  // thread can keep this one.
  auto it = std::prev(tasks_.end());
  it->thread = std::thread([this, it, delay, fn = std::move(fn)] {
    bool run = true;
    if (delay.count() > 0) {
      std::unique_lock wait(mu_);
      // wait_for returns the predicate, so true means that a stop came before the delay ended.
      run = !cv_.wait_for(wait, delay, [this] { return stopping_; });
    }
    if (run) fn();
    std::lock_guard done(mu_);
    it->done = true;
    --active_;
    cv_.notify_all();
  });
  return true;
}

// Joins the threads that have finished; their join does not block.
void BackgroundTasks::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
}

void BackgroundTasks::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return active_ == 0; });
  ReapLocked();
}

void BackgroundTasks::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // The threads need mu_ to finish, so the list is moved out here and joined after the lock is
    // released.
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

void BackgroundTasks::Reopen() {
  std::lock_guard lock(mu_);
  stopping_ = false;
}

size_t BackgroundTasks::Pending() {
  std::lock_guard lock(mu_);
  return active_;
}

BackgroundTasks& Background() {
  static BackgroundTasks* tasks = new BackgroundTasks();  // never destroyed: JoinAll ends it
  return *tasks;
}

}  // namespace vireon::utils
