#include "utils/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace vireon::utils {
namespace {

// The cache measures lifetimes on the process time source.
struct FakeClock {
  FakeClock() { utils::SetProcessTimeSource(&source); }
  ~FakeClock() { utils::SetProcessTimeSource(nullptr); }
  void Advance(int64_t ms) { source.Advance(std::chrono::milliseconds(ms)); }
  vireon::testing::FakeTimeSource source;
};

TEST(ExpiringCacheTest, LifetimesAndCleanUp) {
  FakeClock clock;
  ExpiringCache c(10'000, 300'000);
  c.Set("default", std::string("d"), 0);
  c.Set("five", 5, 5);
  c.Set("never", 1.5, -1);
  clock.Advance(4'999);
  EXPECT_TRUE(c.Get("five"));
  clock.Advance(1);
  EXPECT_FALSE(c.Get("five"));  // expired but not yet swept
  EXPECT_EQ(c.Count(), 3u);
  clock.Advance(5'000);
  EXPECT_FALSE(c.Get("default"));
  ASSERT_TRUE(c.Get("never"));
  EXPECT_EQ(std::any_cast<double>(*c.Get("never")), 1.5);

  clock.Advance(300'000);
  c.Set("other", 1, 1);  // a write past the interval sweeps
  EXPECT_EQ(c.Count(), 2u);
  c.Delete("never");
  EXPECT_FALSE(c.Get("never"));
}

// The sweeper frees what has expired at each interval without any write, and keeps every
// entry still alive at that instant, however close to its end.
TEST(ExpiringCacheTest, SweepsOnTimeWithoutWrites) {
  FakeClock clock;
  ExpiringCache c(10'000, 300'000);
  struct Case {
    const char* key;
    int64_t seconds;
    bool kept;  // by the first sweep, at 300 s
  };
  const Case cases[] = {
      {"default", 0, false}, {"five", 5, false},   {"at-sweep", 300, false},
      {"after", 301, true},  {"later", 700, true}, {"never", -1, true},
  };
  size_t kept = 0;
  for (const Case& k : cases) {
    c.Set(k.key, std::string(k.key), k.seconds);
    kept += k.kept;
  }

  std::stop_source stop;
  std::vector<size_t> counts;  // entries held at each sleep's end, before its sweep
  clock.source.OnSleep([&](std::chrono::nanoseconds) {
    counts.push_back(c.Count());
    if (counts.size() == 2) {  // at 600 s, after the first sweep
      EXPECT_TRUE(c.Get("later"));
      EXPECT_TRUE(c.Get("never"));
    }
    if (counts.size() == 3) stop.request_stop();
  });
  c.SweepEvery(stop.get_token());  // the fake's sleeps move the clock instead of waiting

  EXPECT_EQ(clock.source.SleepCount(std::chrono::minutes(5)), 3u);
  EXPECT_EQ(counts, (std::vector<size_t>{std::size(cases), kept, 2}));
  EXPECT_EQ(c.Count(), 2u) << "no sweep once stopped";
  EXPECT_TRUE(c.Get("never"));
}

// A pass frees the entries of each second that has ended and nothing else: a renewed entry
// lives to its new end, a key deleted and set again lives by its new lifetime.
TEST(ExpiringCacheTest, SweepFreesEachSecondAsItEnds) {
  FakeClock clock;
  ExpiringCache c(10'000, 1'000);
  c.Set("a", 1, 1);
  c.Set("b", 2, 2);
  c.Set("renewed", 3, 2);
  c.Set("again", 4, 2);
  c.Set("never", 5, -1);
  clock.Advance(500);
  c.Set("renewed", 3, 5);  // ends at 5.5 s
  c.Delete("again");
  c.Set("again", 4, 3);  // ends at 3.5 s
  struct Step {
    int64_t at_ms;
    size_t removed;
    size_t held;
  };
  const Step steps[] = {{999, 0, 5},  {1'000, 1, 4}, {2'000, 1, 3}, {3'000, 0, 3},
                        {4'000, 1, 2}, {5'600, 0, 2}, {6'000, 1, 1}, {9'000, 0, 1}};
  int64_t now = 500;
  for (const Step& s : steps) {
    clock.Advance(s.at_ms - now);
    now = s.at_ms;
    EXPECT_EQ(c.Sweep(), s.removed) << "at " << s.at_ms << " ms";
    EXPECT_EQ(c.Count(), s.held) << "at " << s.at_ms << " ms";
  }
  EXPECT_TRUE(c.Get("never"));
}

// Every filing by expiry leaves with its entry: a key deleted, renewed into another second or
// made lasting takes its filing along at once, so a flood of short-lived keys holds no memory
// past them; the swaps of the lists' last filings into the freed places keep each pass exact.
TEST(ExpiringCacheTest, FilingsLeaveWithTheirEntries) {
  FakeClock clock;
  ExpiringCache c(10'000, 300'000);
  constexpr int kKeys = 2'000;
  for (int i = 0; i < kKeys; ++i) c.Set("k" + std::to_string(i), i, 100);
  EXPECT_EQ(c.Filed(), size_t{kKeys});
  for (int i = 0; i < kKeys; i += 2) c.Delete("k" + std::to_string(i));  // half go
  for (int i = 1; i < kKeys; i += 4) c.Set("k" + std::to_string(i), i, 200);  // a quarter renewed
  c.Set("k3", 3, -1);  // lasting now
  c.Set("k3", 3, -1);
  c.Delete("missing");
  EXPECT_EQ(c.Count(), size_t{kKeys / 2});
  EXPECT_EQ(c.Filed(), size_t{kKeys / 2 - 1});

  clock.Advance(100'000);
  EXPECT_EQ(c.Sweep(), size_t{kKeys / 4 - 1}) << "the keys left at 100 s, not the renewed ones";
  EXPECT_TRUE(c.Get("k1"));
  EXPECT_FALSE(c.Get("k7"));
  EXPECT_TRUE(c.Get("k9"));
  clock.Advance(100'000);
  EXPECT_EQ(c.Sweep(), size_t{kKeys / 4});
  EXPECT_EQ(c.Filed(), 0u);
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_TRUE(c.Get("k3"));
}

// Many callers asking for one missing key get one and the same value, made once; an expired
// or differently typed value is made again, and every call renews the lifetime.
TEST(ExpiringCacheTest, GetOrCreateMakesOnce) {
  FakeClock clock;
  ExpiringCache c(10'000, 300'000);
  std::atomic<int> made{0};
  auto make = [&] { return std::make_shared<int>(++made); };
  std::vector<std::shared_ptr<int>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&] { g = c.GetOrCreate<std::shared_ptr<int>>("k", 5, make); });
    }
  }
  EXPECT_EQ(made.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(c.GetAs<std::shared_ptr<int>>("k"), got[0]);
  EXPECT_FALSE(c.GetAs<int>("k")) << "another type";

  clock.Advance(4'000);
  (void)c.GetOrCreate<std::shared_ptr<int>>("k", 5, make);  // renews: 5 s from now
  clock.Advance(4'000);
  EXPECT_EQ(c.GetAs<std::shared_ptr<int>>("k"), got[0]);
  clock.Advance(1'000);
  EXPECT_FALSE(c.GetAs<std::shared_ptr<int>>("k"));
  EXPECT_EQ(*c.GetOrCreate<std::shared_ptr<int>>("k", 5, make), 2) << "expired: made again";
  c.Set("t", std::string("text"), 5);
  EXPECT_EQ(*c.GetOrCreate<std::shared_ptr<int>>("t", 5, make), 3) << "another type: replaced";
}

}  // namespace
}  // namespace vireon::utils
