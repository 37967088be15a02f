/*
 * Takes the db and redis lock kinds through acquiring, refusal, expiry, renewal and release, then
 * checks the helpers that build and retry locks. Two lock objects with the same name and different
 * tokens stand for two rival holders. The db tests move a fake clock by hand, so a 30-second
 * time-out passes without waiting; the redis tests shorten or delete the key in a running server
 * instead. Both fixtures install process-wide state in SetUp and must take it out again in
 * TearDown, or the next test would start with it.
 */
#include "pkg/lock/lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "storage/init.h"
#include "testing/databases.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/redis_server.h"
#include "utils/redis_pool.h"

namespace vireon::lock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using vireon::testing::Eventually;

// ---- kind "db", on SQLite and on MariaDB ----

class DbLockTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    clock_.Set(utils::TimePoint(seconds(1'800'000'000)));
    utils::SetProcessTimeSource(&clock_);
    storage::ResetDatabases();
    storage::Models().Clear();
    // Registration comes before CreateRegisteredSchema below, which builds its tables from the
    // registered models. Clearing first keeps an earlier test's models from being registered
    // twice.
    ASSERT_TRUE(storage::RegisterStorageModels().ok());
    auto db = storage::testing::OpenTestDatabase(GetParam(), dir_, "lock");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    // The handle is moved into the registry, so db must not be used after this line; ExpireAt()
    // reaches the database through DefaultDatabase().
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
  }
  void TearDown() override {
    storage::ResetDatabases();
    storage::Models().Clear();
    // The time source is a plain pointer to the member clock_, so it has to be unset before the
    // fixture is destroyed.
    utils::SetProcessTimeSource(nullptr);
  }

  // Each call draws a new token for the same lock name, so two results of Lock() compete for one
  // row and are never the same holder.
  static std::unique_ptr<IDistributedLock> Lock(int timeout = 30, bool keep_alive = false,
                                                LockOptions o = {}) {
    return NewDistributedLock(kLockKindDb, "createOrDeleteCronTriggerTask", NewLockToken(), timeout,
                              keep_alive, o);
  }
  // Reads without a where clause, as a test has at most one lock name in the table. A failed read
  // gives -1, which can't equal a real expiry, so a poll on it simply goes on.
  int64_t ExpireAt() {
    auto r = storage::DefaultDatabase()->QueryRow("select expire_at from database_lock");
    return r.ok() ? r->Int("expire_at") : -1;
  }
  int64_t Now() {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  }

  vireon::testing::TempDir dir_;
  vireon::testing::FakeTimeSource clock_;
};

TEST_P(DbLockTest, SecondHolderWaitsForTheFirstUnlock) {
  auto a = Lock(), b = Lock();
  EXPECT_TRUE(a->TryLock().held);
  LockAttempt second = b->TryLock();
  EXPECT_FALSE(second.held);
  EXPECT_FALSE(second.error.ok());  // the unique index refused the row
  // A lock object that never held it releases nothing.
  EXPECT_TRUE(b->UnLock().ok());
  EXPECT_FALSE(Lock()->TryLock().held);
  EXPECT_TRUE(a->UnLock().ok());
  EXPECT_TRUE(b->TryLock().held);
}

// The end of the time-out is inclusive: with a row taken at T for 30 seconds, b is refused at T+29
// and gets it at T+30.
TEST_P(DbLockTest, RowIsTakenOverOnlyAfterItsTimeOut) {
  auto a = Lock(30), b = Lock(30);
  ASSERT_TRUE(a->TryLock().held);
  clock_.Advance(seconds(29));
  EXPECT_FALSE(b->TryLock().held);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(b->TryLock().held);
  // The old holder's release leaves the new holder's row.
  EXPECT_TRUE(a->UnLock().ok());
  // The clock still stands at T+30 and b's row runs to T+60, so this attempt would succeed if a's
  // release had deleted it.
  EXPECT_FALSE(Lock()->TryLock().held);
}

TEST_P(DbLockTest, NoTimeOutNeverExpires) {
  // The lock object is gone at the end of this statement, yet its row stays: destroying a lock
  // without keep-alive does not release it.
  ASSERT_TRUE(Lock(0)->TryLock().held);
  clock_.Advance(seconds(10 * 365 * 86400));
  EXPECT_FALSE(Lock(0)->TryLock().held);
}

TEST_P(DbLockTest, RenewalKeepsTheRowWhileHeld) {
  auto a = Lock(30), b = Lock(30);
  ASSERT_TRUE(a->TryLock().held);
  clock_.Advance(seconds(20));
  EXPECT_TRUE(*a->Renew());
  // Renewal counts from now, not from the old expiry: taken at T and renewed at T+20, the row runs
  // to T+50. That is why b is still refused below at T+40, past the first expiry of T+30.
  EXPECT_EQ(ExpireAt(), Now() + 30);
  // The same second gives the same expire_at, and MariaDB may report zero affected rows for an
  // update that changes nothing. Such a count must not be taken for a lost lock.
  EXPECT_TRUE(*a->Renew());  // unchanged expiry: still ours
  clock_.Advance(seconds(20));
  EXPECT_FALSE(b->TryLock().held);
  ASSERT_TRUE(a->UnLock().ok());
  EXPECT_FALSE(*a->Renew());
}

TEST_P(DbLockTest, KeepAliveRenewsFromItsOwnThread) {
  auto a = Lock(30, true, LockOptions{milliseconds(2)});
  ASSERT_TRUE(a->TryLock().held);
  // The jump goes past the 30-second expiry, but no rival tries in between, so the row is still
  // a's to renew. The fake clock then stands still, which gives the poll a fixed target.
  clock_.Advance(seconds(100));
  EXPECT_TRUE(Eventually([&] { return ExpireAt() == Now() + 30; }));
  ASSERT_TRUE(a->UnLock().ok());
  EXPECT_TRUE(Lock()->TryLock().held);
}

INSTANTIATE_TEST_SUITE_P(Databases, DbLockTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MariaDB" : "SQLite"; });

// ---- kind "redis" ----

class RedisLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running before the options are filled in, since its port is read from
    // it.
    server_ = std::make_unique<vireon::testing::RedisServer>();
    utils::RedisConnectOptions opts{"127.0.0.1", server_->port(), "", 2000, 2000};
    pool_ = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.max_idle = 3},
                                               utils::MakeRedisConnect(opts));
    utils::SetRdbSync(std::make_shared<utils::RedisSync>(pool_));
  }
  // Only the global handle is dropped here. The members follow in reverse order of declaration, so
  // pool_ lets go of its connections before server_ ends.
  void TearDown() override { utils::SetRdbSync(nullptr); }

  static std::unique_ptr<IDistributedLock> Lock(int timeout = 30, bool keep_alive = false,
                                                LockOptions o = {}) {
    return NewDistributedLock(kLockKindRedis, kKey, NewLockToken(), timeout, keep_alive, o);
  }
  // Sends a raw command past the lock code, to inspect or alter the key. A failed command marks
  // the test as failed and yields an empty reply, so callers can read its fields without a check.
  utils::RedisReply Redis(std::initializer_list<std::string_view> args) {
    auto r = pool_->Borrow().Command(args);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : utils::RedisReply{};
  }

  static constexpr const char* kKey = "rdl#7#node1";
  std::unique_ptr<vireon::testing::RedisServer> server_;
  std::shared_ptr<utils::RedisPool> pool_;
};

TEST_F(RedisLockTest, HeldUntilItsExpiry) {
  auto a = Lock(30), b = Lock(30);
  ASSERT_TRUE(a->TryLock().held);
  // PTTL answers in milliseconds, and with a negative number for a missing key or one without
  // expiry, so the lower bound also catches a lock set without a time-out.
  int64_t ttl = Redis({"PTTL", kKey}).integer;
  EXPECT_GT(ttl, 29000);
  EXPECT_LE(ttl, 30000);
  LockAttempt second = b->TryLock();
  EXPECT_FALSE(second.held);
  EXPECT_FALSE(second.error.ok());
  // The time-out passing is the key's expiry in Redis; cut it short.
  Redis({"PEXPIRE", kKey, "1"});
  EXPECT_TRUE(Eventually([&] { return b->TryLock().held; }));
}

TEST_F(RedisLockTest, LateUnlockLeavesTheNextHolder) {
  auto a = Lock(), b = Lock();
  ASSERT_TRUE(a->TryLock().held);
  Redis({"DEL", kKey});  // expired
  ASSERT_TRUE(b->TryLock().held);
  // The value is compared after a's late UnLock: being unchanged shows that the key was neither
  // deleted nor written by a.
  std::string value = Redis({"GET", kKey}).str;
  EXPECT_TRUE(a->UnLock().ok());
  EXPECT_EQ(Redis({"GET", kKey}).str, value);
  // Renewal of a lost lock does not extend the other holder's key either.
  Redis({"PEXPIRE", kKey, "5000"});
  EXPECT_FALSE(*a->Renew());
  // A renewal by a would have set about 30000 ms, so a value within 5000 shows that b's key was
  // left alone.
  EXPECT_LE(Redis({"PTTL", kKey}).integer, 5000);
  EXPECT_TRUE(b->UnLock().ok());
  EXPECT_EQ(Redis({"EXISTS", kKey}).integer, 0);
}

TEST_F(RedisLockTest, KeepAliveRenewsUntilUnlock) {
  auto a = Lock(30, true, LockOptions{milliseconds(2)});
  ASSERT_TRUE(a->TryLock().held);
  Redis({"PEXPIRE", kKey, "3000"});
  // From 3000 ms the time left can only fall, so a reading above 20000 proves that a renewal took
  // place.
  EXPECT_TRUE(Eventually([&] { return Redis({"PTTL", kKey}).integer > 20000; }));
  ASSERT_TRUE(a->UnLock().ok());
  EXPECT_EQ(Redis({"EXISTS", kKey}).integer, 0);
}

TEST_F(RedisLockTest, UnreachableRedisIsNotHeld) {
  server_->Stop();
  LockAttempt a = Lock()->TryLock();
  EXPECT_FALSE(a.held);
  // An unreachable server looks like a refusal in held alone, and a refusal carries an error too.
  EXPECT_FALSE(a.error.ok());
}

// ---- the helpers ----

TEST(LockKindTest, OnlyKnownKindsMakeALock) {
  EXPECT_NE(NewDistributedLock("db", "k", "t", 1, false), nullptr);
  EXPECT_NE(NewDistributedLock("redis", "k", "t", 1, false), nullptr);
  EXPECT_EQ(NewDistributedLock("etcd", "k", "t", 1, false), nullptr);
  // With no Redis pool set, the default kind is db; a pool left over from elsewhere could change
  // the answer.
  utils::ClearRdsPool();
  EXPECT_EQ(DefaultLockKind(), "db");
  EXPECT_NE(NewLockToken(), NewLockToken());
}

// Answers held from the given attempt on.
class CountingLock final : public IDistributedLock {
 public:
  explicit CountingLock(int held_from) : held_from_(held_from) {}
  LockAttempt TryLock() override {
    // The count goes up before the comparison, so it includes the successful attempt: with
    // held_from 3, calls one and two are refused and the third holds.
    if (++tries >= held_from_) return {true, {}};
    return {false, Status::Error("taken")};
  }
  Status UnLock() override { return {}; }
  void watchDog(milliseconds) override {}
  Result<bool> Renew() override { return false; }
  int tries = 0;

 private:
  int held_from_;
};

TEST(LockWithRetryTest, BoundedAttempts) {
  struct Case {
    int held_from, attempts, want_tries;
    bool want_held;
  };
  // Retrying stops at the first success, so {3, 5} makes three tries and not five. {4, 3} gives up
  // one try too early, and zero attempts fail without touching a lock that was free.
  for (const Case& c :
       {Case{1, 3, 1, true}, Case{3, 5, 3, true}, Case{4, 3, 3, false}, Case{1, 0, 0, false}}) {
    CountingLock l(c.held_from);
    Status st = LockWithRetry(l, c.attempts, milliseconds(0));
    EXPECT_EQ(st.ok(), c.want_held) << c.held_from << "/" << c.attempts;
    EXPECT_EQ(l.tries, c.want_tries) << c.held_from << "/" << c.attempts;
  }
}

}  // namespace
}  // namespace vireon::lock
