#include "utils/thread_group.h"

#include <utility>

namespace vireon::utils {

void ThreadGroup::Start(std::function<void(std::stop_token)> fn) {
  std::vector<Member> ended;  // joined outside the lock
  {
    std::lock_guard lock(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      if (it->ended->load(std::memory_order_acquire)) {
        ended.push_back(std::move(*it));
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    members_.push_back({std::thread([fn = std::move(fn), flag, stop = stop_.get_token()] {
                          fn(stop);
                          flag->store(true, std::memory_order_release);
                        }),
                        flag});
  }
  // Their last step was the flag: these joins return at once.
  for (Member& m : ended) m.thread.join();
}

void ThreadGroup::StopAndJoin() {
  stop_.request_stop();
  for (;;) {
    std::vector<Member> members;
    {
      std::lock_guard lock(mu_);
      members.swap(members_);
    }
    if (members.empty()) return;
    for (Member& m : members) m.thread.join();
  }
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Member& m : members_) n += !m.ended->load(std::memory_order_acquire);
  return n;
}

}  // namespace vireon::utils
