/*
 * Gives tests a wall clock and a monotonic reading that move only when told to, and a scope that
 * swaps the TZ variable. One mutex guards the clock's state. Sleeps, Set and Advance change the
 * time under it, then wake the threads in WaitUntil, which compare the wall clock with their own
 * deadline again.
 */
#include "testing/fake_clock.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "utils/timefmt.h"

namespace vireon::testing {

utils::TimePoint FakeTimeSource::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

int64_t FakeTimeSource::MonotonicMs() const {
  std::lock_guard l(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_).count();
}

bool FakeTimeSource::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
    // A zero or negative sleep is recorded but never turns the clocks back.
    if (d > std::chrono::nanoseconds::zero()) {
      now_ += std::chrono::duration_cast<utils::TimePoint::duration>(d);
      monotonic_ += d;
    }
    // Copied under the lock and called after its release, so the hook can use this clock without
    // deadlocking.
    hook = on_sleep_;
  }
  moved_.notify_all();
  if (hook) hook(d);
  // A loop that only sleeps must not starve the threads the test waits for.
  std::this_thread::yield();
  return !stop.stop_requested();
}

void FakeTimeSource::Set(utils::TimePoint t) {
  {
    std::lock_guard l(mu_);
    now_ = t;
  }
  moved_.notify_all();
}

void FakeTimeSource::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<utils::TimePoint::duration>(d);
    monotonic_ += d;
  }
  moved_.notify_all();
}

bool FakeTimeSource::WaitUntil(utils::TimePoint t, std::stop_token stop) {
  std::unique_lock l(mu_);
  ++waiters_;
  ++wait_count_;
  // Equal deadlines are kept apart, and erasing by iterator removes just this thread's entry.
  auto deadline = deadlines_.insert(t);
  const bool reached = moved_.wait(l, stop, [&] { return now_ >= t; });
  deadlines_.erase(deadline);
  --waiters_;
  return reached;
}

size_t FakeTimeSource::Waiters() const {
  std::lock_guard l(mu_);
  return waiters_;
}

bool FakeTimeSource::Settled(size_t n) const {
  std::lock_guard l(mu_);
  // A woken thread that has not run yet still counts as a waiter, but its deadline is no longer
  // ahead, so the clock is not settled.
  return waiters_ == n && (deadlines_.empty() || *deadlines_.begin() > now_);
}

size_t FakeTimeSource::WaitCount() const {
  std::lock_guard l(mu_);
  return wait_count_;
}

std::vector<std::chrono::nanoseconds> FakeTimeSource::Sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

size_t FakeTimeSource::SleepCount(std::chrono::nanoseconds d) const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (auto s : sleeps_) n += s == d;
  return n;
}

int64_t FakeTimeSource::SleptMs() const {
  std::lock_guard l(mu_);
  std::chrono::nanoseconds sum{0};
  for (auto s : sleeps_) sum += s;
  return std::chrono::duration_cast<std::chrono::milliseconds>(sum).count();
}

void FakeTimeSource::ClearSleeps() {
  std::lock_guard l(mu_);
  sleeps_.clear();
}

void FakeTimeSource::OnSleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard l(mu_);
  on_sleep_ = std::move(hook);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    // Remembers that TZ was set, since an empty value differs from an unset one.
    had_ = true;
    old_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
  utils::TimeZoneChanged();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  utils::TimeZoneChanged();
}

}  // namespace vireon::testing
