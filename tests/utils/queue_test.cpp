#include "utils/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "redis_side.h"
#include "utils/concurrent_maps.h"

namespace vireon::utils {
namespace {

class QueueFacilityTest : public RedisSideTest {
 protected:
  // The in-process FIFOs are process-wide: start each test without the ones it uses.
  void SetUp() override {
    RedisSideTest::SetUp();
    for (auto name : {"execution#queue", "appInst#queue", "q"})
      for (auto engine : {"standard", "fast", "other"}) QueueCMap().Remove(QueueId(engine, name));
  }
};

TEST_P(QueueFacilityTest, StandardQueueKeepsOrder) {
  for (auto v : {"e1", "e2", "e3"}) ASSERT_TRUE(RPush(v, "execution#queue", "standard").ok());
  if (OnRedis()) {
    EXPECT_EQ(Redis({"LLEN", "standard/execution#queue"}).integer, 3);
    EXPECT_FALSE(QueueCMap().Has("standard/execution#queue"));
  } else {
    EXPECT_EQ(QueueCMap().Get("standard/execution#queue")->Len(), 3u);
  }
  EXPECT_EQ(*LPopQueue("execution#queue", "standard"), "e1");
  EXPECT_EQ(*BLPopQueue("execution#queue", "standard", 100), "e2");
  EXPECT_EQ(*BLPopQueue("execution#queue", "standard", 0), "e3");
  EXPECT_EQ(*LPopQueue("execution#queue", "standard"), std::nullopt);
  EXPECT_EQ(*BLPopQueue("execution#queue", "standard", 10), std::nullopt);  // waits, then none
}

// A consumer's pop: elements come as without a token, and a stop ends a pop that waits
// without limit (on Redis within one round of its BLPOP), taking nothing from the queue.
TEST_P(QueueFacilityTest, StoppableBlockingPopEndsOnStopAndLosesNothing) {
  std::stop_source stop;
  ASSERT_TRUE(RPush("a", "q", "standard").ok());
  EXPECT_EQ(*BLPopQueue("q", "standard", 0, stop.get_token()), "a");
  EXPECT_EQ(*BLPopQueue("q", "standard", 10, stop.get_token()), std::nullopt);
  Result<std::optional<std::string>> got = Status::Error("not run");
  std::thread waiting([&] { got = BLPopQueue("q", "standard", 0, stop.get_token()); });
  if (OnRedis()) {  // stopped while Redis holds it in the BLPOP
    bool blocked = false;
    for (int i = 0; i < 2500 && !blocked; ++i) {
      blocked = Redis({"CLIENT", "LIST"}).str.find("cmd=blpop") != std::string::npos;
      if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(blocked);
  }
  stop.request_stop();
  waiting.join();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_TRUE(RPush("b", "q", "standard").ok());
  EXPECT_EQ(*LPopQueue("q", "standard"), "b");
}

TEST_P(QueueFacilityTest, FastEngineIsAlwaysInProcess) {
  ASSERT_TRUE(RPush("s", "appInst#queue", "standard").ok());
  ASSERT_TRUE(RPush("f", "appInst#queue", "fast").ok());
  EXPECT_EQ(*QueueCMap().Get("fast/appInst#queue")->TryDequeue(), "f");
  if (OnRedis()) {
    EXPECT_EQ(Redis({"LPOP", "standard/appInst#queue"}).str, "s");
    EXPECT_TRUE(Redis({"EXISTS", "fast/appInst#queue"}).integer == 0);
  } else {
    EXPECT_EQ(*QueueCMap().Get("standard/appInst#queue")->TryDequeue(), "s");
  }
}

TEST_P(QueueFacilityTest, OtherEngineText) {
  ASSERT_TRUE(RPush("x", "execution#queue", "other").ok());
  // With Redis nothing is queued; without, the id is simply another in-process FIFO.
  EXPECT_EQ(QueueCMap().Has("other/execution#queue"), !OnRedis());
  if (OnRedis()) {
    EXPECT_EQ(Redis({"EXISTS", "other/execution#queue"}).integer, 0);
  }
}

TEST_P(QueueFacilityTest, StoredFiles) {
  if (!OnRedis()) {
    EXPECT_FALSE(SaveFileBytesToRedis("u1", "a.png", "x").ok());
    EXPECT_FALSE(GetFileFromRedis("u1", "a.png").ok());
    EXPECT_FALSE(SetKeyEx("k", "v", 10).ok());
    return;
  }
  std::string bytes("\x00\x01\xffPNG", 6);
  for (std::string data : {bytes, std::string(), std::string("ab"), std::string("abcd")}) {
    ASSERT_TRUE(SaveFileBytesToRedis("u1", "out/" + std::to_string(data.size()), data).ok());
    auto back = GetFileFromRedis("u1", "out/" + std::to_string(data.size()));
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(Redis({"GET", "u1#out/0"}).str, "");
  EXPECT_EQ(Redis({"GET", "u1#out/2"}).str, "YWI=");
  auto ttl = Redis({"TTL", "u1#out/6"}).integer;
  EXPECT_GT(ttl, 863000);
  EXPECT_EQ(Redis({"LRANGE", "standard/files#u1", "0", "0"}).elements.at(0).str, "u1#out/6");
  EXPECT_FALSE(GetFileFromRedis("u1", "never").ok());
}

// A run's work counts as queued from before its push (a consumer that takes it at once already
// sees it counted) until it is lowered; a failed push is the caller's to lower.
TEST_P(QueueFacilityTest, QueuedWorkCountsAnElementFromBeforeItsPushUntilItIsLowered) {
  const std::string key = GetExecutionInQueueAppInstCountKey("u1");
  const QueuedWork standard("u1", "standard");
  auto pushed = standard.Push("e", "q");
  ASSERT_TRUE(pushed.status.ok()) << pushed.status.message();
  EXPECT_EQ(*pushed.count, 1);
  EXPECT_EQ(*LPopQueue("q", "standard"), "e");
  EXPECT_EQ(*standard.Lower(), 0);

  std::optional<int64_t> seen;
  SetDirectConsumer("q", "fast", [&](const std::string&) {
    auto n = InQueueAppInstCMapInt64().Get(GetExecutionInQueueAppInstCountKey("u2"), "fast");
    seen = n.ok() ? *n : -1;
    return true;
  });
  {
    DirectRuns direct;
    EXPECT_TRUE(QueuedWork("u2", "fast").Push("x", "q").status.ok());
  }
  SetDirectConsumer("q", "fast", nullptr);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(*QueuedWork("u2", "fast").Lower(), 0);
  (void)InQueueAppInstCMapInt64().Remove(key, "standard");
  (void)InQueueAppInstCMapInt64().Remove(GetExecutionInQueueAppInstCountKey("u2"), "fast");
}

TEST_P(QueueFacilityTest, LockType) {
  EXPECT_EQ(GetDistributedLockType(), OnRedis() ? "redis" : "db");
}

VIREON_ALL_SIDES(QueueFacilityTest);

class QueueRedisOnlyTest : public QueueFacilityTest {};

TEST_P(QueueRedisOnlyTest, PushesToAStoppedServerFailAndStayOnRedis) {
  ASSERT_TRUE(RPush("before", "execution#queue", "standard").ok());
  server_->Stop();
  EXPECT_FALSE(RPush("after", "execution#queue", "standard").ok());
  EXPECT_FALSE(SetKeyEx("k", "v", 10).ok());
  EXPECT_FALSE(LPopQueue("execution#queue", "standard").ok());
  EXPECT_NE(RdsPool(), nullptr);
  EXPECT_FALSE(QueueCMap().Has("standard/execution#queue")) << "nothing silently went to memory";
}

TEST_P(QueueRedisOnlyTest, BlockingPopSeesALaterPush) {
  std::thread pusher([] { ASSERT_TRUE(RPush("late", "q", "standard").ok()); });
  EXPECT_EQ(*BLPopQueue("q", "standard", 0), "late");
  pusher.join();
}

INSTANTIATE_TEST_SUITE_P(Sides, QueueRedisOnlyTest,
                         ::testing::Values(Side::kRedis, Side::kRedisWithPassword), SideName);

TEST(QueueKeysTest, Spelling) {
  EXPECT_EQ(QueueId("fast", "appInst#queue"), "fast/appInst#queue");
  EXPECT_EQ(GetExecutionKey("u"), "execution#u");
  EXPECT_EQ(GetExecutionStatusKey("u"), "execution#status#u");
  EXPECT_EQ(GetExecutionInQueueAppInstCountKey("u"), "execution#inqueue#appInst#cnt#u");
  EXPECT_EQ(GetExecutionRunningAppInstCountKey("u"), "execution#running#appInst#cnt#u");
  EXPECT_EQ(GetFilesQueueKey("u"), "files#u");
  EXPECT_EQ(GetAppInstKey("bob", "u", "n1", 2, -1), "appInst#bob#u#n1#2#-1");
}

TEST(QueueInProcessTest, BlockingPopEndsOnStop) {
  ClearRdsPool();
  std::stop_source stop;
  stop.request_stop();
  auto r = BLPopQueue("stopped", "fast", 0, stop.get_token());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
}

// A consumer thread's job pushes to the queue it popped: that push wakes nobody, as the thread
// takes the next element itself; a thread that does not come back (it waits elsewhere, its
// scope ends) wakes a sleeper then, so no element is stranded while consumers sleep.
TEST(QueueInProcessTest, AReturningConsumersOwedWakeIsPaidWhenItGoesElsewhere) {
  ClearRdsPool();
  QueueCMap().Remove("fast/returning");
  for (bool settle : {false, true}) {
    SCOPED_TRACE(settle ? "settled" : "scope ended");
    Result<std::optional<std::string>> slept = Status::Error("not run");
    std::thread sleeper;
    {
      ReturningConsumer scope;
      ASSERT_TRUE(RPush("a", "returning", "fast").ok());
      EXPECT_EQ(*BLPopQueue("returning", "fast", 0), "a");
      ASSERT_TRUE(RPush("b", "returning", "fast").ok());
      EXPECT_EQ(*BLPopQueue("returning", "fast", 0), "b");  // came back for it
      sleeper = std::thread([&] { slept = BLPopQueue("returning", "fast", 5000); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep by now
      ASSERT_TRUE(RPush("c", "returning", "fast").ok());  // owed, not woken for
      if (settle) {
        SettleReturningConsumer();
        sleeper.join();
      }
    }
    if (!settle) sleeper.join();
    ASSERT_TRUE(slept.ok());
    EXPECT_EQ(*slept, "c");
  }
}

// Under a DirectRuns scope a direct consumer runs a push on the pushing thread when it takes
// it; a push made inside its job runs after that job, in order; refused, made without the
// scope, past the budget or after the consumer's removal, the element is queued.
TEST(QueueInProcessTest, ADirectConsumerRunsPushesOnTheProducersThread) {
  ClearRdsPool();
  QueueCMap().Remove("fast/direct");
  std::vector<std::string> ran;
  bool take = true;
  SetDirectConsumer("direct", "fast", [&](const std::string& element) {
    if (!take || element == "refused") return false;
    ran.push_back("start " + element);
    if (element == "outer") {
      EXPECT_TRUE(RPush("inner", "direct", "fast").ok());
      EXPECT_TRUE(RPush("refused", "direct", "fast").ok());
      EXPECT_TRUE(RPush("second", "direct", "fast").ok());
    }
    ran.push_back("end " + element);
    return true;
  });
  ASSERT_TRUE(RPush("unscoped", "direct", "fast").ok());
  {
    DirectRuns scope;
    ASSERT_TRUE(RPush("outer", "direct", "fast").ok());
    EXPECT_EQ(ran, (std::vector<std::string>{"start outer", "end outer", "start inner", "end inner",
                                             "start second", "end second"}));
    ran.clear();
    for (int i = 0; i < kDirectRunBudget; ++i) ASSERT_TRUE(RPush("more", "direct", "fast").ok());
    EXPECT_EQ(ran.size(), 2u * (kDirectRunBudget - 4)) << "the budget counts every push it ran";
    SetDirectConsumer("direct", "fast", nullptr);
    ASSERT_TRUE(RPush("after", "direct", "fast").ok());
  }
  for (auto want : {"unscoped", "refused"}) EXPECT_EQ(*LPopQueue("direct", "fast"), want);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*LPopQueue("direct", "fast"), "more");
  EXPECT_EQ(*LPopQueue("direct", "fast"), "after");
  EXPECT_EQ(*LPopQueue("direct", "fast"), std::nullopt);
}

// A consumer replaced from inside its own job goes on to the end of that job with its state
// whole, and the pushes after the replacement, made in the job or after it, go to the new one.
TEST(QueueInProcessTest, AReplacedDirectConsumerTakesThePushesAfterIt) {
  ClearRdsPool();
  QueueCMap().Remove("fast/swap");
  std::vector<std::string> ran;
  auto second = [&](const std::string& element) {
    ran.push_back("second " + element);
    return true;
  };
  auto name = std::make_shared<std::string>("first");  // held by the first consumer only
  SetDirectConsumer("swap", "fast", [&ran, second, name](const std::string& element) {
    ran.push_back(*name + " " + element);
    if (element == "a") {
      SetDirectConsumer("swap", "fast", second);
      EXPECT_TRUE(RPush("b", "swap", "fast").ok());
      ran.push_back(*name + " still");
    }
    return true;
  });
  name.reset();
  {
    DirectRuns scope;
    ASSERT_TRUE(RPush("a", "swap", "fast").ok());
    ASSERT_TRUE(RPush("c", "swap", "fast").ok());
  }
  SetDirectConsumer("swap", "fast", nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"first a", "first still", "second b", "second c"}));
  EXPECT_EQ(*LPopQueue("swap", "fast"), std::nullopt);
}

}  // namespace
}  // namespace vireon::utils
