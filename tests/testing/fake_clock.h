#pragma once
// A clock for tests: stands still until moved.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "utils/timefmt.h"

namespace vireon::testing {

class FakeClock final : public utils::Clock {
 public:
  explicit FakeClock(utils::TimePoint start = {}) : ns_(ToNs(start)) {}
  utils::TimePoint Now() const override {
    return utils::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  void Set(utils::TimePoint t) { ns_.store(ToNs(t)); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  static int64_t ToNs(utils::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> ns_;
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
