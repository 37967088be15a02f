#include "utils/timers.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/fake_clock.h"

namespace vireon::utils {
namespace {

using namespace std::chrono_literals;

TEST(TimersTest, RunWhenDueInDueOrderAndCancelled) {
  vireon::testing::FakeTimeSource clock;
  Timers timers(&clock);
  std::vector<int> ran;
  timers.After(200ms, [&] { ran.push_back(2); });
  Timers::Id dropped = timers.After(150ms, [&] { ran.push_back(9); });
  timers.After(100ms, [&] { ran.push_back(1); });
  timers.After(200ms, [&] { ran.push_back(3); });  // same time: order of arrival
  EXPECT_EQ(timers.RunDue(), 0u);
  EXPECT_TRUE(timers.Cancel(dropped));
  EXPECT_FALSE(timers.Cancel(dropped));
  clock.Advance(100ms);
  EXPECT_EQ(timers.RunDue(), 1u);
  clock.Advance(100ms);
  EXPECT_EQ(timers.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(TimersTest, ACallbackMaySetAnother) {
  vireon::testing::FakeTimeSource clock;
  Timers timers(&clock);
  int polls = 0;
  std::function<void()> poll = [&] {
    if (++polls < 3) timers.After(100ms, poll);
  };
  timers.After(0ms, poll);
  for (int i = 0; i < 5; ++i) {
    timers.RunDue();
    clock.Advance(100ms);
  }
  EXPECT_EQ(polls, 3);
}

// The loop on the real clock: a callback set while it sleeps wakes it; the stop ends it.
TEST(TimersTest, TheLoopRunsCallbacksAndStops) {
  Timers timers(&SystemTimeSource());
  std::stop_source stop;
  std::thread loop([&] { timers.Run(stop.get_token()); });
  std::atomic<int> ran{0};
  timers.After(5000ms, [&] { ran += 100; });  // never due within the test
  timers.After(1ms, [&] { ++ran; });
  EXPECT_TRUE(vireon::testing::Eventually([&] { return ran == 1; }));
  stop.request_stop();
  loop.join();
  EXPECT_EQ(timers.Pending(), 0u);  // dropped at the stop
}

// A callback due after the one the loop sleeps for does not wake it, and still runs when due,
// also once the earlier one is cancelled; one due before it wakes the loop.
TEST(TimersTest, TheLoopRunsLaterAndEarlierCallbacks) {
  Timers timers(&SystemTimeSource());
  std::stop_source stop;
  std::thread loop([&] { timers.Run(stop.get_token()); });
  std::atomic<int> ran{0};
  Timers::Id first = timers.After(20ms, [&] { ran += 100; });
  timers.After(40ms, [&] { ++ran; });
  EXPECT_TRUE(timers.Cancel(first));
  EXPECT_TRUE(vireon::testing::Eventually([&] { return ran == 1; }));
  timers.After(60000ms, [&] { ran += 100; });
  timers.After(1ms, [&] { ++ran; });
  EXPECT_TRUE(vireon::testing::Eventually([&] { return ran == 2; }));
  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace vireon::utils
