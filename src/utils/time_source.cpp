/*
 * Builds the deadline waits from Now and SleepFor, measuring the time left afresh after each
 * pause. The system source supplies real clocks and a pause that a stop request cuts short; it
 * serves while the process-wide pointer is null, as it is initially.
 */
#include "utils/time_source.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vireon::utils {

namespace detail {
std::atomic<TimeSource*> process_time_source{nullptr};
}  // namespace detail

namespace {

class SystemSource final : public TimeSource {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  int64_t MonotonicMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    // Woken by request_stop through the callback the wait registers.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so a spurious wake-up resumes the wait; the timeout or a stop
    // ends it, and the token then tells which.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

bool TimeSource::SleepUntil(TimePoint t, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto left = t - Now();
    if (left <= TimePoint::duration::zero()) return true;
    if (!SleepFor(left, stop)) return false;
  }
}

bool TimeSource::WaitUntil(TimePoint t, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto left = t - Now();
    if (left <= TimePoint::duration::zero()) return true;
    // With 2.5 s left, the pauses are about 1 s, 1 s and 0.5 s.
    if (!SleepFor(std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)), stop)) return false;
  }
}

TimeSource& SystemTimeSource() {
  static SystemSource source;
  return source;
}

void SetProcessTimeSource(TimeSource* source) {
  // Pairs with the acquire load in ProcessTimeSource, so a reader of the pointer also sees the
  // source's construction.
  detail::process_time_source.store(source, std::memory_order_release);
}

}  // namespace vireon::utils
