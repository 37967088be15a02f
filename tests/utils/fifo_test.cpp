#include "utils/fifo.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace vireon::utils
