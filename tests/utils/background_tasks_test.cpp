#include "utils/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace vireon::utils {
namespace {

TEST(BackgroundTasks, WaitIdleWaitsForRunningTasks) {
  BackgroundTasks tasks;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tasks.Run([&, started] {
      started.wait();
      ++done;
    }));
  EXPECT_EQ(tasks.Pending(), 3u);
  go.set_value();
  tasks.WaitIdle();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(tasks.Pending(), 0u);
}

// A shutdown does not sit out a delay: the waiting task is dropped, the running one joined,
// and nothing new starts afterwards.
TEST(BackgroundTasks, JoinAllCutsDelaysShortAndRefusesNewTasks) {
  BackgroundTasks tasks;
  std::atomic<bool> delayed_ran{false}, ran{false};
  ASSERT_TRUE(tasks.RunAfter(std::chrono::hours(1), [&] { delayed_ran = true; }));
  ASSERT_TRUE(tasks.Run([&] { ran = true; }));
  tasks.JoinAll();
  EXPECT_FALSE(delayed_ran.load());
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(tasks.Run([&] { ran = false; }));
  EXPECT_TRUE(ran.load());
  tasks.Reopen();
  EXPECT_TRUE(tasks.Run([] {}));
  tasks.WaitIdle();
}

}  // namespace
}  // namespace vireon::utils
