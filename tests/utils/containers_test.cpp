/*
 * Tests the in-process containers (a growing ring queue, an expiring cache, a blocking FIFO) and
 * the string-keyed maps for queues, channels and counters. Cache tests run on a fake clock
 * installed as the process time source, so lifetimes are checked to the millisecond without
 * waiting. Concurrency tests start threads, join them, and only then compare totals. Counter tests
 * run through a fixture that can put a Redis server behind the "standard" engine.
 */
#include "utils/containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "redis_side.h"
#include "testing/fake_clock.h"

namespace vireon::utils {
namespace {

TEST(QueueTest, PopOnEmptyOrUninitialisedGivesNothing) {
  Queue<std::any> fresh;
  EXPECT_FALSE(fresh.PopFront());
  EXPECT_EQ(fresh.Len(), 0u);
  Queue<std::any> init;
  // Init is optional for popping: the queue above skips it and still answers with nothing. After
  // Init one slot exists.
  init.Init();
  EXPECT_FALSE(init.PopFront());
  EXPECT_EQ(init.Capacity(), 1u);
}

TEST(QueueTest, CapacityGrowsAndShrinks) {
  struct Case {
    int push, pop;
    size_t capacity, length;
  };
  // The expected capacities fit doubling on growth and halving once less than a quarter is used,
  // with no shrink below 8. Five pushes go 1, 2, 4, 8. From 16, 4 left keeps 16 but 3 left gives
  // 8. From 64, the halvings come at 15, 7 and 3 left, ending at 8.
  for (auto c : {Case{5, 0, 8, 5}, Case{16, 0, 16, 16}, Case{16, 12, 16, 4}, Case{16, 13, 8, 3},
                 Case{8, 7, 8, 1}, Case{64, 62, 8, 2}}) {
    Queue<int> q;
    for (int i = 0; i < c.push; ++i) q.PushBack(i);
    for (int i = 0; i < c.pop; ++i) EXPECT_EQ(*q.PopFront(), i);
    EXPECT_EQ(q.Capacity(), c.capacity) << c.push << " pushed, " << c.pop << " popped";
    EXPECT_EQ(q.Len(), c.length);
    // the order survives every resize
    for (int i = c.pop; i < c.push; ++i) EXPECT_EQ(*q.PopFront(), i);
  }
}

TEST(QueueTest, StringAndAllElements) {
  Queue<std::any> q;
  EXPECT_EQ(q.String(), "[]");
  q.PushBack(1);
  q.PushBack(std::string("a"));
  q.PushBack(true);
  EXPECT_EQ(q.String(), "[1 a true]");

  // wrap the ring: slots hold queue order starting at Front()
  Queue<int> r;
  // Four pushes fill slots 0 to 3, the pop frees slot 0, and 5 lands there. AllElements gives raw
  // slot order, 5 2 3 4, while String starts at Front, slot 1, and reads 2 3 4 5.
  for (int i = 1; i <= 4; ++i) r.PushBack(i);
  r.PopFront();
  r.PushBack(5);
  EXPECT_EQ(r.String(), "[2 3 4 5]");
  EXPECT_EQ(r.AllElements(), (std::vector<int>{5, 2, 3, 4}));
  EXPECT_EQ(r.Front(), 1u);
}

TEST(QueueTest, TwoPoppersOfOneElement) {
  // Repeated because the outcome depends on timing: if the emptiness check and the removal were
  // separate steps, both threads could claim the single element in some rounds.
  for (int round = 0; round < 50; ++round) {
    Queue<int> q;
    q.PushBack(7);
    std::atomic<int> got{0};
    std::thread a([&] { got += q.PopFront().has_value(); });
    std::thread b([&] { got += q.PopFront().has_value(); });
    a.join();
    b.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(q.Len(), 0u);
  }
}

// The cache measures lifetimes on the process time source.
struct FakeClock {
  // The source is a member, and the destructor body runs before members are destroyed, so the
  // process source is reset while the fake still exists. Tests declare the clock before the cache
  // so that it also outlives the cache.
  FakeClock() { utils::SetProcessTimeSource(&source); }
  ~FakeClock() { utils::SetProcessTimeSource(nullptr); }
  void Advance(int64_t ms) { source.Advance(std::chrono::milliseconds(ms)); }
  vireon::testing::FakeTimeSource source;
};

TEST(ExpiringCacheTest, LifetimesAndCleanUp) {
  FakeClock clock;
  // Constructor arguments are milliseconds (default lifetime, then sweep interval), but Set takes
  // seconds. A lifetime of 0 picks the default, here 10 s, and -1 means no expiry.
  ExpiringCache c(10'000, 300'000);
  c.Set("default", std::string("d"), 0);
  c.Set("five", 5, 5);
  c.Set("never", 1.5, -1);
  clock.Advance(4'999);
  EXPECT_TRUE(c.Get("five"));
  // The end is exclusive: a 5 s entry is there at 4,999 ms and gone at exactly 5,000 ms.
  clock.Advance(1);
  EXPECT_FALSE(c.Get("five"));  // expired but not yet swept
  EXPECT_EQ(c.Count(), 3u);
  clock.Advance(5'000);
  EXPECT_FALSE(c.Get("default"));
  ASSERT_TRUE(c.Get("never"));
  EXPECT_EQ(std::any_cast<double>(*c.Get("never")), 1.5);

  clock.Advance(300'000);
  // The clock stands at 310,000 ms, past the 300,000 ms interval, so this write removes "default"
  // and "five" and leaves "never" and "other".
  c.Set("other", 1, 1);  // a write past the interval sweeps
  EXPECT_EQ(c.Count(), 2u);
  c.Delete("never");
  EXPECT_FALSE(c.Get("never"));
}

// Many callers asking for one missing key get one and the same value, made once; an expired
// or differently typed value is made again, and every call renews the lifetime.
TEST(ExpiringCacheTest, GetOrCreateMakesOnce) {
  FakeClock clock;
  ExpiringCache c(10'000, 300'000);
  std::atomic<int> made{0};
  // The number inside the pointer tells which call of the factory made it, so later checks can
  // tell a reused value from a new one.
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

  // The first call set the end at 5 s. Renewing at 4 s moves it to 9 s, so the value is still
  // there at 8 s and gone at 9 s.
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

TEST(FifoTest, TryDequeueAndWaits) {
  TextFifo f;
  EXPECT_FALSE(f.TryDequeue());
  EXPECT_FALSE(f.Dequeue({}, std::chrono::milliseconds(1)));  // times out empty

  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  // The stop may arrive before or during the wait, and both orders must end the call with nothing.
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
      // Consumers ask for exactly as many items as producers add, 8,000 in total. These waits have
      // no time limit, so a lost item or wake-up would hang the test instead of failing an
      // assertion.
      for (int i = 0; i < kPer; ++i)
        if (f.Dequeue({})) ++taken;
    });
  }
  // Clearing the vector destroys the jthreads and so joins them; the totals below are final only
  // after that.
  threads.clear();
  EXPECT_EQ(taken.load(), kPer * kThreads);
  EXPECT_EQ(f.Len(), 0u);
}

TEST(ConcurrentMapQueueTest, SameFifoForSameId) {
  ConcurrentMapQueue m;
  EXPECT_FALSE(m.Has("fast/q"));
  auto a = m.Get("fast/q");
  a->Enqueue("1");
  EXPECT_EQ(m.Get("fast/q"), a);
  EXPECT_NE(m.Get("standard/q"), a);
  ASSERT_TRUE(m.Remove("fast/q").ok());
  // The new queue is empty even though `a` still holds the old one with its element.
  EXPECT_EQ(m.Get("fast/q")->Len(), 0u);
}

TEST(ConcurrentMapChannelTest, SetGetRemoveKeepsChannelOpen) {
  ConcurrentMapChannel m;
  EXPECT_EQ(m.Get("uid"), nullptr);
  auto ch = std::make_shared<TextChannel>();
  ASSERT_TRUE(m.Set("uid", ch).ok());
  m.Get("uid")->Enqueue("done");
  ASSERT_TRUE(m.Remove("uid").ok());
  EXPECT_EQ(m.Get("uid"), nullptr);
  // The text was queued through the map's pointer and is taken through the test's own, which shows
  // that both name one channel and that Remove leaves its content.
  EXPECT_EQ(ch->TryDequeue(), "done");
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
    // The same key under the other engine still reads 0, so the two engines do not share counters.
    EXPECT_EQ(*m.Get("c#fast", "standard"), 0);
  }
}

TEST_P(CounterTest, ConcurrentIncrementsGiveDistinctValues) {
  ConcurrentMapInt64 m;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(*m.Incr("c#race", "standard"));
      });
  }
  // Merging and sorting puts equal values side by side, which lets adjacent_find detect two
  // threads being given the same number.
  std::vector<int64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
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
  EXPECT_EQ(*m.Incr("c#kept", "standard"), 1);  // Redis has served
  server_->Stop();
  auto r = m.Incr("c#kept", "standard");
  EXPECT_FALSE(r.ok());
  // The pool must stay set, since counting on in memory would restart at 0 and hide the outage
  // from callers.
  EXPECT_NE(RdsPool(), nullptr) << "a failure after service must not switch to memory";
  EXPECT_FALSE(m.Get("c#kept", "standard").ok());
}

INSTANTIATE_TEST_SUITE_P(Sides, CounterRedisOnlyTest,
                         ::testing::Values(Side::kRedis, Side::kRedisWithPassword), SideName);

}  // namespace
}  // namespace vireon::utils
