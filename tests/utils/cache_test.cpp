/*
 * Runs one set of cache tests in process and on Redis, branching on OnRedis() where the two answer
 * differently. The fake clock installed by SetUp moves expiry in process only; Redis counts on its
 * own clock, so those branches read TTL instead of waiting. A second suite covers what needs a
 * Redis server, and a last test races two threads to the in-process store.
 */
#include "utils/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "redis_side.h"
#include "testing/fake_clock.h"
#include "utils/expiring_cache.h"

namespace vireon::utils {
namespace {

class CacheTest : public RedisSideTest {
 protected:
  void SetUp() override {
    RedisSideTest::SetUp();
    SetProcessTimeSource(&time_);
  }
  void TearDown() override {
    // Unset first: time_ dies with the fixture, and the process must not keep a pointer to it.
    SetProcessTimeSource(nullptr);
    RedisSideTest::TearDown();
  }
  void Advance(int64_t ms) { time_.Advance(std::chrono::milliseconds(ms)); }

  vireon::testing::FakeTimeSource time_;
};

TEST_P(CacheTest, ZeroSecondsIsDefaultLifetimeInProcessAndNoExpiryInRedis) {
  ASSERT_TRUE(SetCacheValue("k#zero", std::string("v"), 0).ok());
  // Eleven seconds, which is past the default lifetime in process.
  Advance(11'000);
  auto s = GetCacheValueString("k#zero");
  ASSERT_TRUE(s.ok());
  if (OnRedis()) {
    EXPECT_EQ(*s, "v");
    // Redis answers -1 for a key that exists without an expiry.
    EXPECT_EQ(Redis({"TTL", "k#zero"}).integer, -1);
  } else {
    EXPECT_EQ(*s, "");
  }
}

TEST_P(CacheTest, NegativeSecondsLastUntilDeleted) {
  ASSERT_TRUE(SetCacheValue("k#forever", std::string("v"), -1).ok());
  Advance(1'000'000'000);
  EXPECT_EQ(*GetCacheValueString("k#forever"), "v");
  ASSERT_TRUE(DeleteCacheValue("k#forever").ok());
  EXPECT_FALSE(GetCacheValue("k#forever").ok());
}

TEST_P(CacheTest, PositiveSecondsExpire) {
  ASSERT_TRUE(SetCacheValue("k#ttl", std::string("v"), 30).ok());
  if (OnRedis()) {
    // Real time may pass between the two commands, so only a range can be checked.
    auto ttl = Redis({"TTL", "k#ttl"}).integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 30);
  } else {
    Advance(29'999);
    EXPECT_EQ(*GetCacheValueString("k#ttl"), "v");
    // Brings the age to exactly 30,000 ms: the value is gone at the limit, not just after it.
    Advance(1);
    EXPECT_EQ(*GetCacheValueString("k#ttl"), "");
  }
}

TEST_P(CacheTest, MissingKeyAnswers) {
  auto any = GetCacheValue("k#missing");
  ASSERT_FALSE(any.ok());
  auto str = GetCacheValueString("k#missing");
  auto num = GetCacheValueFloat64("k#missing");
  EXPECT_FALSE(num.ok());
  if (OnRedis()) {
    EXPECT_FALSE(str.ok());
  } else {
    // In process the getters differ on a missing key: an error naming it, an empty string with an
    // ok status, and an error about a nil value.
    EXPECT_EQ(any.status().message(), "key:k#missing not found");
    ASSERT_TRUE(str.ok());
    EXPECT_EQ(*str, "");
    EXPECT_EQ(num.status().message(), "<nil> invalid");
  }
}

TEST_P(CacheTest, NumbersAndTexts) {
  ASSERT_TRUE(SetCacheValue("k#num", 2.5, -1).ok());
  ASSERT_TRUE(SetCacheValue("k#txt", std::string("abc"), -1).ok());
  EXPECT_EQ(*GetCacheValueFloat64("k#num"), 2.5);
  auto bad = GetCacheValueFloat64("k#txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "abc invalid");
  auto any = GetCacheValue("k#num");
  ASSERT_TRUE(any.ok());
  if (OnRedis()) {
    EXPECT_EQ(std::any_cast<std::string>(*any), "2.5");  // Redis yields text
  } else {
    EXPECT_EQ(std::any_cast<double>(*any), 2.5);  // stored unchanged
  }
}

VIREON_ALL_SIDES(CacheTest);

// A suite name of its own lets these tests run on the two Redis sides only; those of CacheTest are
// not inherited.
class CacheRedisOnlyTest : public CacheTest {};

TEST_P(CacheRedisOnlyTest, ValueSetBeforePoolClearedIsNotFoundAfter) {
  ASSERT_TRUE(SetCacheValue("k#before", std::string("v"), -1).ok());
  ClearRdsPool();
  // Without a pool the cache turns to process memory, which never received the value.
  EXPECT_FALSE(GetCacheValue("k#before").ok());
  EXPECT_EQ(*GetCacheValueString("k#before"), "");
}

TEST_P(CacheRedisOnlyTest, WritesToAStoppedServerFail) {
  ASSERT_TRUE(SetCacheValue("k#a", std::string("v"), 5).ok());
  server_->Stop();
  EXPECT_FALSE(SetCacheValue("k#a", std::string("w"), 5).ok());
  EXPECT_FALSE(DeleteCacheValue("k#a").ok());
  EXPECT_FALSE(GetCacheValueString("k#a").ok());
  // The pool is still installed, so the cache did not turn to process memory, where a missing text
  // would read as empty with an ok status.
  EXPECT_NE(RdsPool(), nullptr);
}

TEST_P(CacheRedisOnlyTest, RecordsAreRefusedByRedis) {
  struct Record {
    int x;
  };
  EXPECT_FALSE(SetCacheValue("k#rec", Record{1}, 5).ok());
}

INSTANTIATE_TEST_SUITE_P(Sides, CacheRedisOnlyTest,
                         ::testing::Values(Side::kRedis, Side::kRedisWithPassword), SideName);

TEST(CacheDBTest, FirstUsesThatRaceShareOneStore) {
  ClearRdsPool();
  ExpiringCache* seen[2] = {};
  // Each thread writes its own slot, read only after both joins, so the array needs no lock.
  std::thread a([&] { seen[0] = &CacheDB(); MemoryCacheSet("k#race", std::string("a"), -1); });
  std::thread b([&] { seen[1] = &CacheDB(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(std::any_cast<std::string>(*MemoryCacheGet("k#race")), "a");
  MemoryCacheDelete("k#race");
  EXPECT_FALSE(MemoryCacheGet("k#race"));
}

}  // namespace
}  // namespace vireon::utils
