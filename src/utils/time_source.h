#pragma once
// The one source of time of the process: the wall clock, a monotonic reading and the
// pauses. Everything that reads the time or waits goes through the process's instance, so a
// test installs one fake and every clock and pause follows it.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <stop_token>
#include <utility>

namespace vireon::utils {

using TimePoint = std::chrono::system_clock::time_point;

// Thread-safe: every member may be called from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Wall-clock time.
  virtual TimePoint Now() const = 0;
  // Milliseconds on a monotonic scale of its own (expiry and idle times).
  virtual int64_t MonotonicMs() const = 0;
  // Waits for d, or less when stop is requested meanwhile; false when it was.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;

  // Waits until the wall clock reaches t (a clock set back is waited for again); false when
  // stop was requested first.
  bool SleepUntil(TimePoint t, std::stop_token stop = {});
  // Waits until the wall clock shows t or later without moving it: on the system clock time
  // passes by itself (looked at again at least every second, so a clock set forward is seen),
  // a test's clock waits until the test moves it. False when stop was requested first.
  virtual bool WaitUntil(TimePoint t, std::stop_token stop = {});
};

// The system's clocks and real waits.
TimeSource& SystemTimeSource();

namespace detail {
extern std::atomic<TimeSource*> process_time_source;
}  // namespace detail

// The instance the process reads; tests install their own. nullptr restores the system one.
// An installed source must outlive its use.
void SetProcessTimeSource(TimeSource* source);
inline TimeSource& ProcessTimeSource() {
  TimeSource* t = detail::process_time_source.load(std::memory_order_acquire);
  return t ? *t : SystemTimeSource();
}

// Short forms of the process's instance.
inline TimePoint Now() { return ProcessTimeSource().Now(); }
inline int64_t MonotonicMs() { return ProcessTimeSource().MonotonicMs(); }
inline bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) {
  return ProcessTimeSource().SleepFor(d, std::move(stop));
}
inline bool SleepUntil(TimePoint t, std::stop_token stop = {}) {
  return ProcessTimeSource().SleepUntil(t, std::move(stop));
}

}  // namespace vireon::utils
