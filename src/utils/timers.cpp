#include "utils/timers.h"

#include <algorithm>
#include <vector>

namespace vireon::utils {

Timers::Id Timers::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const int64_t at = NowMs() + std::max<int64_t>(0, delay.count());
  Id id;
  bool first;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    // The loop's thread looks again at wake_at_ anyway: only an earlier time needs a wake-up
    // (a synchronous call's deadline is nearly always later, and waking the loop for each
    // cost every call two switches).
    first = at < wake_at_;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    when_.emplace(id, at);
  }
  if (first) wake_.notify_all();
  return id;
}

bool Timers::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold anything
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  auto node = due_.extract(std::make_pair(it->second, id));
  when_.erase(it);
  dropped = std::move(node.mapped());
  return true;
}

size_t Timers::RunDue() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (due_.empty() || due_.begin()->first.first > NowMs()) return ran;
      auto node = due_.extract(due_.begin());
      when_.erase(node.key().second);
      fn = std::move(node.mapped());
    }
    fn();
    ++ran;
  }
}

void Timers::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunDue();
    std::unique_lock lock(mu_);
    if (due_.empty()) {
      wake_at_ = kNever;
      wake_.wait(lock, stop, [&] { return !due_.empty(); });
    } else {
      const int64_t head = due_.begin()->first.first;
      const int64_t left = head - NowMs();
      if (left > 0) {
        wake_at_ = head;
        wake_.wait_for(lock, stop, std::chrono::milliseconds(left),
                       [&] { return !due_.empty() && due_.begin()->first.first < head; });
      }
    }
    wake_at_ = kLooking;
  }
  std::map<std::pair<int64_t, Id>, std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(due_);
  when_.clear();
}

size_t Timers::Pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

Timers& ProcessTimers() {
  static auto* timers = new Timers;  // never freed: callbacks may be pending at _exit
  return *timers;
}

}  // namespace vireon::utils
