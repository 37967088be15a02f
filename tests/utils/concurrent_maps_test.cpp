/*
 * Exercises three maps with string keys: one makes a shared queue for an id on request, one holds
 * channels the caller supplies, one keeps integer counters. Counter calls also take an engine
 * name: when a Redis server backs the run, "standard" counters live there while "fast" ones stay
 * in the process. The parameterised fixture repeats the counter tests on its sides; two more run
 * only with Redis, because they plant bad text in the server or stop it.
 */
#include "utils/concurrent_maps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "redis_side.h"

namespace vireon::utils {
namespace {

TEST(ConcurrentMapQueueTest, SameFifoForSameId) {
  ConcurrentMapQueue m;
  EXPECT_FALSE(m.Has("fast/q"));
  auto a = m.Get("fast/q");
  a->Enqueue("1");
  EXPECT_EQ(m.Get("fast/q"), a);
  EXPECT_NE(m.Get("standard/q"), a);
  ASSERT_TRUE(m.Remove("fast/q").ok());
  // Removal only drops the map's entry: `a` still holds the old queue with "1", so length 0 shows
  // that this call made a new one.
  EXPECT_EQ(m.Get("fast/q")->Len(), 0u);
}

TEST(ConcurrentMapChannelTest, SetGetRemoveKeepsChannelOpen) {
  ConcurrentMapChannel m;
  EXPECT_EQ(m.Get("uid"), nullptr);
  auto ch = std::make_shared<TextChannel>();
  ASSERT_TRUE(m.Set("uid", ch).ok());
  m.Get("uid")->Offer("done");
  ASSERT_TRUE(m.Remove("uid").ok());
  EXPECT_EQ(m.Get("uid"), nullptr);
  // The test's own shared pointer outlives the entry, so a value offered through the map's pointer
  // can still be read after Remove.
  EXPECT_EQ(ch->Value(), "done");
}

// ---- counters, on both sides ----

using CounterTest = RedisSideTest;

TEST_P(CounterTest, MissingCountersAndArithmetic) {
  ConcurrentMapInt64 m;
  EXPECT_EQ(*m.Get("c#missing", "standard"), 0);
  EXPECT_FALSE(*m.Has("c#missing", "standard"));
  EXPECT_EQ(*m.Incr("c#up", "standard"), 1);
  EXPECT_EQ(*m.Incr("c#up", "standard"), 2);
  EXPECT_EQ(*m.Decr("c#down", "standard"), -1);
  ASSERT_TRUE(m.Set("c#set", 41, "standard").ok());
  EXPECT_EQ(*m.Incr("c#set", "standard"), 42);
  EXPECT_TRUE(*m.Has("c#set", "standard"));
  ASSERT_TRUE(m.Remove("c#set", "standard").ok());
  EXPECT_EQ(*m.Get("c#set", "standard"), 0);
  if (OnRedis()) {
    EXPECT_EQ(Redis({"GET", "c#up"}).str, "2");  // no prefix on Redis
  }
}

TEST_P(CounterTest, FastEngineNeverTouchesRedis) {
  ConcurrentMapInt64 m;
  EXPECT_EQ(*m.Incr("c#fast", "fast"), 1);
  EXPECT_EQ(*m.Get("c#fast", "fast"), 1);
  if (OnRedis()) {
    EXPECT_TRUE(Redis({"GET", "c#fast"}).IsNil());
    EXPECT_EQ(*m.Get("c#fast", "standard"), 0);
  }
}

TEST_P(CounterTest, ConcurrentIncrementsGiveDistinctValues) {
  ConcurrentMapInt64 m;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    // The inner scope joins the threads before `seen` is read; no lock is needed because thread t
    // appends only to seen[t].
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(*m.Incr("c#race", "standard"));
      });
  }
  std::vector<int64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // 4 threads of 50 make 200 increments, so a lost update would show as a repeated value or a
  // maximum below 200.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), kThreads * kEach);
}

VIREON_ALL_SIDES(CounterTest);

class CounterRedisOnlyTest : public RedisSideTest {};

TEST_P(CounterRedisOnlyTest, NonIntegerValueIsAnError) {
  Redis({"SET", "c#text", "abc"});
  ConcurrentMapInt64 m;
  EXPECT_FALSE(m.Get("c#text", "standard").ok());
}

TEST_P(CounterRedisOnlyTest, ServerGoneIsAnErrorNotAZero) {
  ConcurrentMapInt64 m;
  // This success has to come first: the rule under test concerns a server that fails after it has
  // answered.
  EXPECT_EQ(*m.Incr("c#kept", "standard"), 1);  // Redis has served
  server_->Stop();
  auto r = m.Incr("c#kept", "standard");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(RdsPool(), nullptr) << "a failure after service must not switch to memory";
  EXPECT_FALSE(m.Get("c#kept", "standard").ok());
}

INSTANTIATE_TEST_SUITE_P(Sides, CounterRedisOnlyTest,
                         ::testing::Values(Side::kRedis, Side::kRedisWithPassword), SideName);

}  // namespace
}  // namespace vireon::utils
