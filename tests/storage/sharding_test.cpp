/*
 * Checks how a user is routed to a database: by the assignment stored under vn_sharding_ plus the
 * user name, otherwise by the user's hash modulo the size of the list in sharding_dsn, with the
 * default database where no shard fits. RoutingTest drives this through a FakeKv and SQLite files,
 * and compares the returned pointers with the registered databases. The settings, the store and
 * the registered databases belong to the process, so tests set them up and clear them again. The
 * last test repeats the main path through a real Redis pool.
 */
#include "storage/sharding.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/fake_kv.h"
#include "testing/databases.h"
#include "testing/redis_server.h"
#include "utils/redis_pool.h"

namespace vireon::storage {
namespace {

using testing::FakeKv;
using vireon::testing::TempDir;

// Users without a stored assignment are placed by these values, so a changed hash would send them
// to other shards.
TEST(Fnv1aTest, KnownValues) {
  EXPECT_EQ(Fnv1a32("admin"), 885536276u);
  EXPECT_EQ(Fnv1a32("alice"), 2267157479u);
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
}

TEST(ParseShardingListTest, Cases) {
  // Keys match in any letter case. A field of the wrong type costs only that field, while the
  // inputs in the loop below give no entries at all.
  auto l = ParseShardingList(R"([{"index":1,"NAME":"s1","dsn":"d1"},{"Index":"x","Name":"s2"}])");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Index, 1);
  EXPECT_EQ(l[0].Name, "s1");
  EXPECT_EQ(l[0].DSN, "d1");
  EXPECT_EQ(l[1].Index, 0);  // wrong type: zero value
  EXPECT_EQ(l[1].Name, "s2");
  for (const char* bad : {"", "{}", "[1,2]", "not json", "null"}) {
    EXPECT_TRUE(ParseShardingList(bad).empty()) << bad;
  }
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    env::RunTimeCmdFlag.EnableSharding = true;
    ResetDatabases();
    kv_ = std::make_shared<FakeKv>();
    SetShardingKv(kv_);
    for (const char* name : {"default", "s0", "s1", "s2"}) {
      ASSERT_TRUE(RegisterDataBase(name, testing::OpenTestSqlite(dir_, std::string(name) + ".db")).ok());
    }
  }
  // Clears what SetUp put into process-wide state, so that the next test does not route through
  // this one's store or databases.
  void TearDown() override {
    SetShardingKv(nullptr);
    ResetDatabases();
    env::RunTimeCmdFlag = {};
  }
  // Writes straight to the store, so a list that is already cached does not change.
  void Shards(const std::string& json) { kv_->values["sharding_dsn"] = json; }
  Database* For(const std::string& user) {
    auto r = GetDBOrmByUser(user);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }

  TempDir dir_;
  std::shared_ptr<FakeKv> kv_;
};

TEST_F(RoutingTest, HashAssignsAndRemembers) {
  Shards(R"([{"Index":0,"Name":"s0","DSN":"x"},{"Index":1,"Name":"s1","DSN":"y"}])");
  // With two shards, 885536276 % 2 is 0 for admin and 2267157479 % 2 is 1 for alice.
  EXPECT_EQ(For("admin"), GetDatabase("s0"));
  EXPECT_EQ(For("alice"), GetDatabase("s1"));
  EXPECT_EQ(kv_->values["vn_sharding_admin"], "s0");
  EXPECT_EQ(kv_->values["vn_sharding_alice"], "s1");
  // The operator moves a user.
  kv_->values["vn_sharding_alice"] = "s0";
  // The stored assignment is read before the hash is used, so the move takes effect on the next
  // call.
  EXPECT_EQ(For("alice"), GetDatabase("s0"));
}

TEST_F(RoutingTest, ModuloIsUnsignedOverTheListSize) {
  Shards(R"([{"Index":0,"Name":"s0"},{"Index":1,"Name":"s1"},{"Index":2,"Name":"s2"}])");
  // As a signed 32-bit number the hash would be negative and leave -2, which matches no Index.
  EXPECT_EQ(For("alice"), GetDatabase("s2"));  // 2267157479 % 3 == 2
}

TEST_F(RoutingTest, NoShardAtTheIndexMeansDefaultWithoutAssignment) {
  // The remainder is compared with the Index field, not with the position: alice's 1 finds s1,
  // although s2 stands at position 1. admin's 0 finds nothing, and nothing is stored, so admin is
  // not pinned to the default.
  Shards(R"([{"Index":1,"Name":"s1"},{"Index":2,"Name":"s2"}])");
  EXPECT_EQ(For("admin"), DefaultDatabase());  // even hash: index 0 is missing
  EXPECT_EQ(kv_->values.count("vn_sharding_admin"), 0u);
  EXPECT_EQ(For("alice"), GetDatabase("s1"));  // odd hash: Index 1
}

TEST_F(RoutingTest, UnknownAssignedNameGoesToDefaultAndStays) {
  Shards(R"([{"Index":0,"Name":"s0"}])");
  // The list has one shard, so the hash would give s0 for anyone. Getting the default shows that a
  // stored name missing from the list is not replaced by the hash.
  kv_->values["vn_sharding_bob"] = "gone";
  EXPECT_EQ(For("bob"), DefaultDatabase());
  EXPECT_EQ(kv_->values["vn_sharding_bob"], "gone");
}

TEST_F(RoutingTest, MissingListReadsAgainEachTime) {
  EXPECT_EQ(For("admin"), DefaultDatabase());
  int before = kv_->gets;
  EXPECT_EQ(For("admin"), DefaultDatabase());
  // More than one further read means that an empty list was not kept in the cache.
  EXPECT_GT(kv_->gets, before + 1);  // the assignment key and the list again
}

TEST_F(RoutingTest, CachedListOutlivesChangesInTheStore) {
  Shards(R"([{"Index":0,"Name":"s0"}])");
  EXPECT_EQ(GetAllShardingDSNCache().size(), 1u);
  Shards(R"([{"Index":0,"Name":"s0"},{"Index":1,"Name":"s1"}])");
  EXPECT_EQ(GetAllShardingDSNCache().size(), 1u);
  EXPECT_EQ(GetAllShardingDSN().size(), 2u);
}

TEST_F(RoutingTest, UnregisteredShardFails) {
  // The shard is listed but was never registered as a database. That is an error, unlike a stored
  // name missing from the list, which goes to the default.
  Shards(R"([{"Index":0,"Name":"late"}])");
  auto r = GetDBOrmByUser("admin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("get sharding db error: user:admin, name:late, err:", 0), 0u);
}

TEST_F(RoutingTest, OffOrWithoutStoreTouchesNothing) {
  Shards(R"([{"Index":0,"Name":"s0"}])");
  env::RunTimeCmdFlag.EnableSharding = false;
  EXPECT_EQ(For("admin"), DefaultDatabase());
  // Zero reads show that the switch is checked before the store is asked.
  EXPECT_EQ(kv_->gets, 0);
  EXPECT_TRUE(GetAllShardingDSN().empty());
  env::RunTimeCmdFlag.EnableSharding = true;
  SetShardingKv(nullptr);
  EXPECT_EQ(For("admin"), DefaultDatabase());
  EXPECT_TRUE(GetAllShardingDSNCache().empty());
}

TEST_F(RoutingTest, UnreadableStoreFallsBackToTheCachedHash) {
  Shards(R"([{"Index":0,"Name":"s0"},{"Index":1,"Name":"s1"}])");
  // Fills the cache while the store still answers. Afterwards alice's assignment cannot be read,
  // and 2267157479 % 2 over the cached list gives s1.
  ASSERT_EQ(GetAllShardingDSNCache().size(), 2u);
  kv_->fail = true;
  EXPECT_EQ(For("alice"), GetDatabase("s1"));
}

}  // namespace
}  // namespace vireon::storage

namespace vireon::storage {
namespace {

// The routing against a real redis-server through the process's pool.
TEST(RedisRoutingTest, ReadsTheListAndStoresAssignmentsInRedis) {
  vireon::testing::RedisServer redis;
  utils::RedisConnectOptions opts;
  opts.host = "127.0.0.1";
  opts.port = redis.port();
  auto pool = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.max_idle = 2},
                                                 utils::MakeRedisConnect(opts));
  utils::SetRdsPool(pool);
  // With no store set explicitly, routing goes through the pool installed just above.
  SetShardingKv(nullptr);
  env::RunTimeCmdFlag = {};
  env::RunTimeCmdFlag.EnableSharding = true;
  ResetDatabases();
  TempDir dir;
  for (const char* name : {"default", "s0", "s1"}) {
    ASSERT_TRUE(RegisterDataBase(name, testing::OpenTestSqlite(dir, std::string(name) + ".db")).ok());
  }
  auto h = pool->Borrow();
  ASSERT_TRUE(h.Command({"SET", "sharding_dsn", R"([{"Index":0,"Name":"s0"},{"Index":1,"Name":"s1"}])"}).ok());

  EXPECT_EQ(*GetDBOrmByUser("alice"), GetDatabase("s1"));
  EXPECT_EQ(h.Command({"GET", "vn_sharding_alice"})->str, "s1");
  ASSERT_TRUE(h.Command({"SET", "vn_sharding_alice", "s0"}).ok());
  EXPECT_EQ(*GetDBOrmByUser("alice"), GetDatabase("s0"));

  // Without a pool the default answers, although a list was read before and alice has an
  // assignment. A store that is set but fails behaves differently and uses the cached list.
  utils::ClearRdsPool();
  EXPECT_EQ(*GetDBOrmByUser("alice"), DefaultDatabase());
  // Drops the registered databases while dir, which holds their files, still exists.
  ResetDatabases();
  env::RunTimeCmdFlag = {};
}

}  // namespace
}  // namespace vireon::storage
