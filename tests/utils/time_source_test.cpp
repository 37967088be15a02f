/*
 * Checks the replaceable clock, in its fake and its system form, and the thread group whose
 * threads wait on it. A sleep on the fake moves its time at once and is recorded, so hours pass
 * without waiting; a sleep on the system source really blocks and is cut short through a stop
 * token. ThreadGroup hands such a token to its threads, which is how StopAndJoin can end hour-long
 * sleeps. The installed source is process-wide and has to be taken out again.
 */
#include "utils/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base_time.h"
#include "testing/fake_clock.h"
#include "utils/thread_group.h"

namespace vireon::utils {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeSourceTest, TheProcessReadsAndWaitsOnTheInstalledSource) {
  vireon::testing::FakeTimeSource fake(kBase);
  SetProcessTimeSource(&fake);
  // The monotonic clock's starting value is not assumed; the checks look at the difference,
  // 7,200,000 ms for two hours.
  const int64_t mono = MonotonicMs();
  EXPECT_EQ(Now(), kBase);
  EXPECT_TRUE(SleepFor(hours(2)));  // moves the fake instead of waiting
  EXPECT_EQ(Now(), kBase + hours(2));
  EXPECT_EQ(MonotonicMs(), mono + 2 * 3600 * 1000);
  // Puts the wall clock back by two hours while the monotonic reading stays, so measured intervals
  // survive a clock change.
  fake.Set(kBase);  // the wall clock only
  EXPECT_EQ(Now(), kBase);
  EXPECT_EQ(MonotonicMs(), mono + 2 * 3600 * 1000);
  EXPECT_EQ(fake.Sleeps(), std::vector<nanoseconds>{hours(2)});
  // The source is installed by pointer, so it must be removed before the local fake goes out of
  // scope.
  SetProcessTimeSource(nullptr);
  EXPECT_NE(Now(), kBase);
}

TEST(TimeSourceTest, FakeRecordsSleepsRunsItsHookAndHonoursStop) {
  vireon::testing::FakeTimeSource fake(kBase);
  std::stop_source stop;
  std::vector<nanoseconds> seen;
  // The hook runs inside SleepFor, and the stop is looked at again after it. The 3 s sleep
  // therefore moves the clock and is recorded, yet returns false. The 7 s one finds the stop
  // already set and does neither, which leaves 200 + 3000 = 3200 ms.
  fake.OnSleep([&](nanoseconds d) {
    seen.push_back(d);
    if (d == seconds(3)) stop.request_stop();
  });
  EXPECT_TRUE(fake.SleepFor(milliseconds(200), stop.get_token()));
  EXPECT_FALSE(fake.SleepFor(seconds(3), stop.get_token()));  // stopped by what it brought about
  EXPECT_FALSE(fake.SleepFor(seconds(7), stop.get_token()));  // stopped before: nothing moves
  EXPECT_EQ(seen, (std::vector<nanoseconds>{milliseconds(200), seconds(3)}));
  EXPECT_EQ(fake.SleepCount(seconds(3)), 1u);
  EXPECT_EQ(fake.SleptMs(), 3200);
  EXPECT_EQ(fake.Now(), kBase + milliseconds(3200));
  fake.ClearSleeps();
  EXPECT_TRUE(fake.Sleeps().empty());
}

TEST(TimeSourceTest, SleepUntilWaitsForTheWallClock) {
  vireon::testing::FakeTimeSource fake(kBase);
  EXPECT_TRUE(fake.SleepUntil(kBase + seconds(90)));
  EXPECT_EQ(fake.Now(), kBase + seconds(90));
  EXPECT_TRUE(fake.SleepUntil(kBase));  // already past: no sleep
  // A single entry of 90 s shows that SleepUntil sleeps for the distance to its target, and that a
  // target already past returns true without a sleep.
  EXPECT_EQ(fake.Sleeps(), std::vector<nanoseconds>{seconds(90)});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(fake.SleepUntil(kBase + hours(1), stop.get_token()));
  EXPECT_EQ(fake.Now(), kBase + seconds(90));
}

TEST(TimeSourceTest, SystemSleepWakesOnStop) {
  TimeSource& system = SystemTimeSource();
  EXPECT_TRUE(system.SleepFor(nanoseconds::zero()));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(system.SleepFor(hours(1), stopped.get_token()));
  // An hour's wait ends with the stop (a broken wake would hang the test).
  std::stop_source stop;
  // Starts at -1 so that an answer never written differs from both results.
  std::atomic<int> answer{-1};
  std::thread sleeper([&] { answer = system.SleepFor(hours(1), stop.get_token()) ? 1 : 0; });
  // The stop may arrive before the thread has begun to sleep or during the sleep; either way
  // SleepFor has to return false.
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(answer.load(), 0);
  // A jthread passes its own stop token to a callable that takes one, and its destructor joins, so
  // the check inside has run before the test ends.
  std::jthread until([](std::stop_token s) {
    EXPECT_FALSE(SystemTimeSource().SleepUntil(std::chrono::system_clock::now() + hours(1), s));
  });
  until.request_stop();
}

TEST(ThreadGroupTest, StopAndJoinEndsEveryThreadAndJoinsThoseStartedMeanwhile) {
  ThreadGroup group;
  std::atomic<int> saw_stop{0};
  for (int i = 0; i < 4; ++i) {
    group.Start([&](std::stop_token stop) {
      SystemTimeSource().SleepFor(hours(1), stop);
      // Adds 1 when the stop was requested, so a total of 4 means that no thread left its sleep
      // for another reason.
      saw_stop += stop.stop_requested();
    });
  }
  EXPECT_EQ(group.Running(), 4u);
  group.StopAndJoin();
  EXPECT_EQ(saw_stop.load(), 4);
  EXPECT_EQ(group.Running(), 0u);
  // Once stopped the group refuses new threads until it is reopened.
  EXPECT_FALSE(group.Start([](std::stop_token) {}));
  group.Reopen();
  std::atomic<bool> ran_again{false};
  EXPECT_TRUE(group.Run([&] { ran_again = true; }));
  // Has to come before the read and before ran_again goes out of scope, because the thread writes
  // to it by reference.
  group.WaitIdle();
  EXPECT_TRUE(ran_again);
}

TEST(ThreadGroupTest, EndedThreadsAreJoinedAsNewOnesStart) {
  ThreadGroup group;
  std::atomic<int> ended{0};
  // Running counts threads still at work, Held also those that have ended but are not yet joined.
  // Waiting for Running to reach 0 in every round means the next Start finds the previous thread
  // ended and joins it, so one remains held after the last round.
  for (int i = 0; i < 50; ++i) {
    group.Start([&](std::stop_token) { ++ended; });
    while (group.Running() > 0) std::this_thread::yield();
  }
  EXPECT_EQ(group.Held(), 1u);  // without the joins at Start, all 50
  group.StopAndJoin();
  EXPECT_EQ(ended.load(), 50);
  EXPECT_EQ(group.Held(), 0u);
}

// A shutdown does not sit out a delay: the waiting work is dropped, the running one joined.
TEST(ThreadGroupTest, AStopDropsDelayedWorkAndWaitIdleWaitsForTheRunning) {
  ThreadGroup group;
  std::promise<void> go;
  // The shared future is a gate: the three workers block on it, so none can end before Running is
  // checked.
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> done{0};
  std::atomic<bool> delayed_ran{false};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(group.Run([&, started] {
      started.wait();
      ++done;
    }));
  ASSERT_TRUE(group.StartAfter(hours(1), [&] { delayed_ran = true; }));
  // The delayed work counts as running while it waits: three blocked workers plus one. Once the
  // gate opens, the loop below therefore waits for a count of 1, not 0.
  EXPECT_EQ(group.Running(), 4u);
  go.set_value();
  while (group.Running() > 1) std::this_thread::yield();
  EXPECT_EQ(done.load(), 3);
  group.StopAndJoin();
  EXPECT_FALSE(delayed_ran.load());
  EXPECT_EQ(group.Running(), 0u);
  group.WaitIdle();  // nothing runs: returns at once
}

}  // namespace
}  // namespace vireon::utils
