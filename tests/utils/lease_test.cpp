/*
 * Takes elements from a queue under a lease and checks the Redis list that records what a holder
 * has taken. Releasing or destroying a Lease removes its element from that list, and
 * ReturnUnheldTaken puts back on the queue whatever no Lease holds. The fixture names the holder
 * before each test, which the keys depend on. Queues kept in process lease nothing, so the tests
 * branch on OnRedis().
 */
#include "utils/lease.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "redis_side.h"
#include "utils/concurrent_maps.h"
#include "utils/queue.h"

namespace vireon::utils {
namespace {

class LeaseTest : public RedisSideTest {
 protected:
  void SetUp() override {
    RedisSideTest::SetUp();
    QueueCMap().Remove(QueueId("standard", "q"));
    SetLeaseHolder("10.0.0.1-h");
  }
  void TearDown() override {
    SetLeaseHolder("");
    RedisSideTest::TearDown();
  }
  // Asks Redis itself, so the tests call it only once OnRedis() is known to be true.
  int64_t Taken() { return Redis({"LLEN", LeaseTakenKey("10.0.0.1-h", "standard/q")}).integer; }
};

TEST_P(LeaseTest, ATakeIsOnTheHoldersListUntilItsLeaseEnds) {
  for (auto v : {"e1", "e2"}) ASSERT_TRUE(RPush(v, "q", "standard").ok());
  std::stop_source stop;  // stoppable: the rounds of the wait
  Lease first, second;
  EXPECT_EQ(*BLPopQueue("q", "standard", 0, stop.get_token(), &first), "e1");
  EXPECT_EQ(*BLPopQueue("q", "standard", 100, {}, &second), "e2");
  if (!OnRedis()) {
    EXPECT_FALSE(first.held()) << "nothing is leased in process";
    return;
  }
  EXPECT_TRUE(first.held());
  EXPECT_EQ(Taken(), 2);
  first.Release();
  EXPECT_EQ(Redis({"LRANGE", LeaseTakenKey("10.0.0.1-h", "standard/q"), "0", "-1"}).elements.at(0).str, "e2");
  { Lease gone = std::move(second); }
  // The block above moved second into gone, whose end released e2: a lease follows the move and
  // ends with its new owner.
  EXPECT_EQ(Taken(), 0);
  // A pop that finds nothing leases nothing; one without a lease to fill takes as before.
  Lease none;
  EXPECT_EQ(*BLPopQueue("q", "standard", 10, {}, &none), std::nullopt);
  EXPECT_FALSE(none.held());
  ASSERT_TRUE(RPush("e3", "q", "standard").ok());
  EXPECT_EQ(*BLPopQueue("q", "standard", 0), "e3");
  EXPECT_EQ(Taken(), 0);
}

TEST_P(LeaseTest, ATakeWhoseAnswerWasLostGoesBackOnItsQueue) {
  if (!OnRedis()) return;  // nothing is leased in process
  const std::string taken = LeaseTakenKey("10.0.0.1-h", "standard/q");
  ASSERT_TRUE(RPush("held", "q", "standard").ok());
  Lease held;
  ASSERT_EQ(*BLPopQueue("q", "standard", 100, {}, &held), "held");
  // Moved onto the list by a take whose answer never came back: no job holds it.
  Redis({"RPUSH", taken, "lost"});
  auto returned = ReturnUnheldTaken("standard/q");
  ASSERT_TRUE(returned.ok()) << returned.status().message();
  // The list held two elements, but only the one without a live Lease goes back.
  EXPECT_EQ(*returned, 1);
  EXPECT_EQ(Redis({"LRANGE", taken, "0", "-1"}).elements.size(), 1u) << "the held element stays leased";
  EXPECT_EQ(*BLPopQueue("q", "standard", 100), "lost");
  // The lost element was taken again without a Lease, so the list has only the held one and
  // nothing is returned.
  EXPECT_EQ(*ReturnUnheldTaken("standard/q"), 0);
  held.Release();
  EXPECT_EQ(Taken(), 0);
  EXPECT_EQ(*ReturnUnheldTaken("standard/q"), 0);
}

TEST_P(LeaseTest, TheHeartbeatListsTheHolderForTheBound) {
  if (!OnRedis()) {
    EXPECT_FALSE(BeatLease("10.0.0.1-h", std::chrono::milliseconds(1000)).ok());
    return;
  }
  ASSERT_TRUE(BeatLease("10.0.0.1-h", std::chrono::milliseconds(60000)).ok());
  EXPECT_EQ(Redis({"SISMEMBER", kLeaseHolders, "10.0.0.1-h"}).integer, 1);
  const int64_t ttl = Redis({"PTTL", LeaseAliveKey("10.0.0.1-h")}).integer;
  // PTTL is negative for a missing key and for one without expiry, so a positive value shows both
  // that the key exists and that it will lapse.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  ASSERT_TRUE(RPush("e", "q", "standard").ok());
  Lease held;
  ASSERT_EQ(*BLPopQueue("q", "standard", 0, {}, &held), "e");
  // Clears the list of the named queue even though held is still alive, so that Lease ends after
  // its entry is gone.
  ASSERT_TRUE(DropLeaseHolder("10.0.0.1-h", {"standard/q"}).ok());
  EXPECT_EQ(Redis({"SISMEMBER", kLeaseHolders, "10.0.0.1-h"}).integer, 0);
  EXPECT_EQ(Redis({"EXISTS", LeaseAliveKey("10.0.0.1-h")}).integer, 0);
  EXPECT_EQ(Taken(), 0);
}

VIREON_ALL_SIDES(LeaseTest);

}  // namespace
}  // namespace vireon::utils
