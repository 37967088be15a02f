#include "utils/thread_group.h"

#include <utility>

#include "utils/time_source.h"

namespace vireon::utils {

bool ThreadGroup::Start(std::function<void(std::stop_token)> fn) {
  std::vector<Member> ended;  // joined outside the lock
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    for (auto it = members_.begin(); it != members_.end();) {
      if (it->ended->load(std::memory_order_acquire)) {
        ended.push_back(std::move(*it));
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ++running_;
    members_.push_back({std::thread([this, fn = std::move(fn), flag, stop = stop_.get_token()] {
                          fn(stop);
                          {
                            // Under the lock with the count, so a group seen idle holds
                            // only threads that are joinable at once.
                            std::lock_guard done(mu_);
                            --running_;
                            flag->store(true, std::memory_order_release);
                          }
                          idle_.notify_all();
                        }),
                        flag});
  }
  // Past their last use of the group: these joins return at once.
  for (Member& m : ended) m.thread.join();
  return true;
}

bool ThreadGroup::StartAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  return Start([delay, fn = std::move(fn)](std::stop_token stop) {
    if (delay.count() > 0 && !SleepFor(delay, stop)) return;
    if (!stop.stop_requested()) fn();
  });
}

void ThreadGroup::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void ThreadGroup::StopAndJoin() {
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
  }
  std::vector<Member> members;
  {
    std::lock_guard lock(mu_);
    members.swap(members_);
  }
  // No thread starts after the stop, so one pass joins them all.
  for (Member& m : members) m.thread.join();
}

void ThreadGroup::Reopen() {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) stop_ = std::stop_source();
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t ThreadGroup::Held() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

ThreadGroup& Background() {
  static auto* group = new ThreadGroup;  // never destroyed: the shutdown step joins it
  return *group;
}

}  // namespace vireon::utils
