#include "utils/fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vireon::utils {
namespace {

TEST(FifoTest, TryDequeueAndWaits) {
  TextFifo f;
  EXPECT_FALSE(f.TryDequeue());
  EXPECT_FALSE(f.Dequeue({}, std::chrono::milliseconds(1)));  // times out empty

  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  EXPECT_FALSE(f.Dequeue(stop.get_token()));  // no time limit: the stop ends it
  canceller.join();

  std::thread producer([&] { f.Enqueue("x"); });
  EXPECT_EQ(f.Dequeue({}), "x");
  producer.join();
  f.Enqueue("a");
  f.Enqueue("b");
  EXPECT_EQ(f.Len(), 2u);
  EXPECT_EQ(*f.TryDequeue(), "a");
}

TEST(FifoTest, ManyProducersAndConsumersLoseNothing) {
  TextFifo f;
  constexpr int kPer = 2000, kThreads = 4;
  std::atomic<int> taken{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) f.Enqueue(std::to_string(i));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kPer; ++i)
        if (f.Dequeue({})) ++taken;
    });
  }
  threads.clear();
  EXPECT_EQ(taken.load(), kPer * kThreads);
  EXPECT_EQ(f.Len(), 0u);
}

// Each sleeper waits on a word of its own: one that timed out must leave none behind for a push
// to spend its wake-up on, and a stop ends every sleeper.
TEST(FifoTest, TimedOutSleepersLeaveNoWordAndAStopEndsEverySleeper) {
  TextFifo f;
  {
    std::vector<std::jthread> gone;
    for (int i = 0; i < 3; ++i) gone.emplace_back([&] { EXPECT_FALSE(f.Dequeue({}, std::chrono::milliseconds(5))); });
  }
  auto got = std::async(std::launch::async, [&] { return f.Dequeue({}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it sleep
  f.Enqueue("y");
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), "y");

  std::stop_source stop;
  std::vector<std::future<std::optional<std::string>>> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] { return f.Dequeue(stop.get_token()); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  for (auto& s : sleepers) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(s.get());
  }
}

}  // namespace
}  // namespace vireon::utils
