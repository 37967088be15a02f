#pragma once
// A time source for tests: stands still until moved, and its sleeps move it instead of
// waiting (and are recorded). Also a scope that installs one as the process's, and one
// that sets the time zone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/time_source.h"

namespace vireon::testing {

// Thread-safe.
class FakeTimeSource final : public utils::TimeSource {
 public:
  explicit FakeTimeSource(utils::TimePoint start = {}) : now_(start) {}

  utils::TimePoint Now() const override;
  int64_t MonotonicMs() const override;
  // Records d, moves both clocks by it and runs the hook, without waiting; a stop
  // requested before answers false and moves nothing.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  // Blocks until the clock is set or moved to t or later (by the test, or by a sleeper), or
  // stop is requested (false). Not recorded as a sleep.
  bool WaitUntil(utils::TimePoint t, std::stop_token stop = {}) override;
  // Threads blocked in WaitUntil now, and the WaitUntil calls so far (for tests that move
  // the clock once a loop waits again).
  size_t Waiters() const;
  size_t WaitCount() const;
  // Exactly n threads wait, each for a time still ahead: what moving the clock brought about
  // in the loops that wait on it is done.
  bool Settled(size_t n) const;

  // The wall clock only; the monotonic reading never goes back.
  void Set(utils::TimePoint t);
  // Both clocks.
  void Advance(std::chrono::nanoseconds d);

  std::vector<std::chrono::nanoseconds> Sleeps() const;
  size_t SleepCount(std::chrono::nanoseconds d) const;
  int64_t SleptMs() const;  // the sum of the sleeps
  void ClearSleeps();
  // Runs in the sleeping thread after the clocks moved: what time passing brings about in a
  // test (it may request the sleeper's stop). Set it before the sleepers start.
  void OnSleep(std::function<void(std::chrono::nanoseconds)> hook);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any moved_;
  size_t waiters_ = 0;
  size_t wait_count_ = 0;
  std::multiset<utils::TimePoint> deadlines_;
  utils::TimePoint now_;
  std::chrono::nanoseconds monotonic_{std::chrono::seconds(1000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

// Installs a source as the process's for its lifetime; the system one afterwards.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(utils::TimeSource& source) { utils::SetProcessTimeSource(&source); }
  ~ScopedTimeSource() { utils::SetProcessTimeSource(nullptr); }
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;
};

// Sets TZ for the test's lifetime (tzset included) and restores the old value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace vireon::testing
