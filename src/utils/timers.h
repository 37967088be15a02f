#pragma once
// One thread that runs short callbacks when their time comes: the deadlines and polls of
// deferred answers, so that no request holds a thread while it waits. Due times are read on a
// time source's monotonic clock (the process's unless one is given), so a test with a fake
// clock moves time and calls RunDue itself.
//
// Thread-safe. Callbacks run on the loop's thread (or RunDue's caller) without the lock and
// must not wait: each delays the ones after it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "utils/time_source.h"

namespace vireon::utils {

class Timers {
 public:
  explicit Timers(TimeSource* clock = nullptr) : clock_(clock) {}
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  using Id = uint64_t;
  // Runs fn once, delay from now.
  Id After(std::chrono::milliseconds delay, std::function<void()> fn);
  // True when the callback had not started: it never will.
  bool Cancel(Id id);
  // Runs every callback due now, in due order; answers how many ran.
  size_t RunDue();
  // The loop: runs callbacks as they come due until stop is requested. Pending ones are dropped
  // at the stop.
  void Run(std::stop_token stop);
  size_t Pending() const;

 private:
  int64_t NowMs() const { return clock_ ? clock_->MonotonicMs() : MonotonicMs(); }

  TimeSource* clock_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  // (due ms, id) -> callback: equal due times keep their order of arrival.
  std::map<std::pair<int64_t, Id>, std::function<void()>> due_;
  std::map<Id, int64_t> when_;
  Id next_ = 1;
  // When the loop's thread next looks at due_ by itself: kLooking while it runs callbacks or is
  // about to look, kNever while it sleeps on an empty set. A callback due before it wakes the
  // thread; later ones wait for that look.
  static constexpr int64_t kLooking = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  int64_t wake_at_ = kNever;
};

// The process's timers; start-up runs their loop on a thread of its own.
Timers& ProcessTimers();

}  // namespace vireon::utils
