#pragma once
// The slot on which a synchronous caller learns the final status of its execution. It holds one
// value: the first offer is kept, later ones are dropped. Nobody waits on it with a thread: the
// caller leaves a continuation, which runs once, on the thread that offers (or at once when the
// value is already there). Nothing here blocks, so the store may offer under no condition.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vireon::utils {

class ResultChannel {
 public:
  using Continuation = std::function<void(const std::string& value)>;

  // Keeps the value when the slot is empty; false when it held one already.
  bool Offer(std::string value) {
    Continuation run;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
      run = std::move(then_);
      then_ = nullptr;
    }
    if (run) run(*value_);  // the value never changes once set
    return true;
  }

  // Runs fn once with the value: now, when it is there, else on the offering thread. A second
  // continuation replaces a first that has not run.
  void Then(Continuation fn) {
    {
      std::lock_guard lock(mu_);
      if (!value_) {
        then_ = std::move(fn);
        return;
      }
    }
    fn(*value_);
  }

  // The caller gave up: its continuation will not run. True when it had not run yet.
  bool Cancel() {
    std::lock_guard lock(mu_);
    bool pending = then_ != nullptr;
    then_ = nullptr;
    return pending;
  }

  std::optional<std::string> Value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return value_ ? 1 : 0;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
  Continuation then_;
};

using TextChannel = ResultChannel;

}  // namespace vireon::utils
