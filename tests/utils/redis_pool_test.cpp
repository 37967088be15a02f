/*
 * Exercises the Redis connection pool, its dialer and the settings-driven setup against servers
 * started by the tests. MakeRedisConnect gives a callable that dials; the pool calls it when
 * Borrow has no usable idle connection, and the handle hands the connection back when it goes out
 * of scope. The tests follow that path through the idle and active counts. The pool behind
 * RdsPool, the one behind RdbSync and env::RunTimeCmdFlag are process-wide, so a test that changes
 * them has to put them back before the next one runs.
 */
#include "utils/redis_pool.h"

#include <gtest/gtest.h>

#include "env/ini.h"
#include "env/settings.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace vireon::utils {
namespace {

RedisConnectOptions Local(int port, std::string password = "") {
  return {"127.0.0.1", port, std::move(password), 1000, 1000};
}

class RedisPoolTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test body early, so no installed pool carries over to
  // the next test.
  void TearDown() override { ClearRdsPool(); }
  testing::RedisServer server_;
};

TEST_F(RedisPoolTest, BorrowedConnectionsAlwaysReturn) {
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{.max_idle = 2},
                                          MakeRedisConnect(Local(server_.port())));
  {
    auto a = pool->Borrow();
    auto b = pool->Borrow();
    ASSERT_TRUE(a.Command({"SET", "k", "v"}).ok());
    EXPECT_FALSE(b.Command({"NOSUCHCOMMAND"}).ok());  // an error answer keeps the connection
    // ActiveCount takes in lent and idle connections together: 2 here with none idle, and still 2
    // further down with one lent and one idle.
    EXPECT_EQ(pool->ActiveCount(), 2);
    EXPECT_EQ(pool->IdleCount(), 0);
  }
  // Both handles ended with the block above, and max_idle = 2 leaves room to keep both
  // connections.
  EXPECT_EQ(pool->IdleCount(), 2);
  {
    auto c = pool->Borrow();
    EXPECT_EQ(c.Command({"GET", "k"})->str, "v");
    EXPECT_EQ(pool->IdleCount(), 1);  // reused, not dialled
    EXPECT_EQ(pool->ActiveCount(), 2);
  }
}

TEST_F(RedisPoolTest, ExhaustedPoolFailsAtOnce) {
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{.max_idle = 1, .max_active = 1},
                                          MakeRedisConnect(Local(server_.port())));
  // This handle has to stay in scope: it holds the single slot that max_active = 1 allows. The
  // second borrow then yields a failed handle, on which Command returns an error instead of
  // waiting for the slot.
  auto a = pool->Borrow();
  ASSERT_TRUE(a.ok());
  auto b = pool->Borrow();
  EXPECT_FALSE(b.ok());
  EXPECT_FALSE(b.Command({"PING"}).ok());
}

TEST_F(RedisPoolTest, IdleConnectionsExpire) {
  vireon::testing::FakeTimeSource time;
  vireon::testing::ScopedTimeSource installed(time);
  // The dial lambda captures this counter and the dialer by reference, so both are declared before
  // the pool that keeps the lambda.
  int dials = 0;
  auto dial = MakeRedisConnect(Local(server_.port()));
  auto pool = std::make_shared<RedisPool>(
      RedisPoolOptions{.max_idle = 3, .idle_timeout_ms = 240'000},
      [&] { ++dials; return dial(); });
  // The unnamed handle dies at the end of the statement, which returns the connection and starts
  // its idle time. After 239,999 ms it is still under the limit and is reused, and that return
  // starts the idle time anew. A further 240,000 ms reaches the limit exactly, so the third borrow
  // dials again and the expired connection leaves the active count.
  pool->Borrow();
  time.Advance(std::chrono::milliseconds(239'999));
  pool->Borrow();
  EXPECT_EQ(dials, 1);
  time.Advance(std::chrono::milliseconds(240'000));
  pool->Borrow();
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(pool->ActiveCount(), 1);
}

TEST(RedisConnectTest, AuthOnlyWithPassword) {
  testing::RedisServer plain;
  testing::RedisServer locked("pw");
  struct Case {
    int port;
    std::string password;
    bool ok;
  } cases[] = {{plain.port(), "", true},
               {locked.port(), "pw", true},
               {locked.port(), "wrong", false},
               {plain.port(), "unneeded", false}};
  for (const auto& c : cases) {
    // The trailing parentheses call the returned dialer. The password is checked while connecting,
    // so a wrong or unneeded one shows up here and not at the first command.
    auto conn = MakeRedisConnect(Local(c.port, c.password))();
    EXPECT_EQ(conn.ok(), c.ok) << c.port << " " << c.password;
    if (conn.ok()) {
      EXPECT_EQ((*conn)->Command({"PING"})->str, "PONG");
    }
  }
  // Without AUTH a protected server refuses commands.
  auto bare = MakeRedisConnect(Local(locked.port()))();
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE((*bare)->Command({"PING"}).ok());
}

bool Logged(const testing::LogCapture& c, std::string_view text) {
  for (const auto& l : c.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(RedisConnectTest, UnreachableAtStartRunsInProcess) {
  testing::LogCapture capture;
  int port = testing::FreePort();  // nothing listens here
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{}, MakeRedisConnect(Local(port)));
  // Installed before the first borrow, because that borrow's failed dial is what takes the pool
  // out of RdsPool again. The local pointer still keeps the pool itself alive.
  SetRdsPool(pool);
  auto h = pool->Borrow();
  EXPECT_FALSE(h.ok());
  EXPECT_EQ(RdsPool(), nullptr);
  EXPECT_TRUE(Logged(capture, "Dial error:"));
  EXPECT_TRUE(Logged(capture, "running in process without Redis"));
}

TEST(RedisConnectTest, FailureAfterServiceReachesCallerOnly) {
  auto server = std::make_unique<testing::RedisServer>();
  int port = server->port();
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{}, MakeRedisConnect(Local(port)));
  SetRdsPool(pool);
  // This success is what sets the case apart from the test above: once the pool has served a
  // command, a later failure is reported to the borrower and the pool stays installed.
  ASSERT_TRUE(pool->Borrow().Command({"PING"}).ok());
  server.reset();  // stopped mid-test
  auto h = pool->Borrow();
  EXPECT_FALSE(h.ok());
  EXPECT_EQ(RdsPool(), pool);
  // A plain TEST has no fixture to clear the installed pool, so it is done by hand.
  ClearRdsPool();
}

TEST(RedisConnectTest, BrokenConnectionIsNotReused) {
  auto server = std::make_unique<testing::RedisServer>();
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{.max_idle = 2},
                                          MakeRedisConnect(Local(server->port())));
  {
    auto h = pool->Borrow();
    ASSERT_TRUE(h.Command({"PING"}).ok());
    server->Stop();
    EXPECT_FALSE(h.Command({"PING"}).ok());
  }
  // The connection failed while it was lent, so its return drops it from both counts even though
  // max_idle has room. An error reply from a live server, as in the first test, does not have this
  // effect.
  EXPECT_EQ(pool->IdleCount(), 0);
  EXPECT_EQ(pool->ActiveCount(), 0);
}

TEST(RedisConnectTest, TestOnBorrowReplacesDeadIdleConnection) {
  testing::RedisServer server;
  auto pool = std::make_shared<RedisPool>(RedisPoolOptions{.max_idle = 3, .test_on_borrow = true},
                                          MakeRedisConnect(Local(server.port())));
  { auto h = pool->Borrow(); }
  ASSERT_EQ(pool->IdleCount(), 1);
  // SKIPME no makes the server close the calling connection too, but after it has replied. The
  // command therefore succeeds and the connection goes back to the idle list looking healthy,
  // which is the state test_on_borrow has to detect.
  ASSERT_TRUE(pool->Borrow().Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"}).ok());
  auto h = pool->Borrow();  // the killed idle one fails PING and is replaced
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.Command({"PING"})->str, "PONG");
  EXPECT_EQ(pool->ActiveCount(), 1);
}

TEST(RedisSetupTest, MakesPoolsAndRereadsSettingsWithoutDialling) {
  testing::LogCapture capture;
  auto saved = env::RunTimeCmdFlag;
  env::RunTimeCmdFlag.RedisPassword = "hidden-redis-pw";
  env::RunTimeCmdFlag.MysqlPassword = "hidden-mysql-pw";
  env::RunTimeCmdFlag.RedisIp = "127.0.0.1";
  env::RunTimeCmdFlag.RedisPort = std::to_string(testing::FreePort());
  // Differs from the 8080 in the ini text, so the check below can tell a reread setting from one
  // left alone.
  env::RunTimeCmdFlag.httpport = 9999;
  auto ini = env::IniFile::Parse("httpport = 8080\nPublicHost = http://example.test\n");
  SetupRedisPools(ini, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(env::RunTimeCmdFlag.httpport, 8080);
  EXPECT_EQ(env::RunTimeCmdFlag.PublicHost, "http://example.test");
  ASSERT_NE(RdsPool(), nullptr);
  ASSERT_NE(RdbSync(), nullptr);
  // Zero connections after setup shows that making the pools did not dial.
  EXPECT_EQ(RdsPool()->ActiveCount(), 0);
  for (auto line : {"Mode=>", "DbDriver=>", "MySqlIp=>", "MySqlPort=>", "RedisIp=>127.0.0.1",
                    "RedisPort=>", "Visit=>http://example.test", "Redis status=>0 0"})
    EXPECT_TRUE(Logged(capture, line)) << line;
  // Both passwords set above start with this prefix, so one search covers the two of them.
  EXPECT_FALSE(Logged(capture, "hidden-"));
  // Nothing listens on that port: the first borrow switches to memory.
  EXPECT_FALSE(RdsPool()->Borrow().ok());
  EXPECT_EQ(RdsPool(), nullptr);
  env::RunTimeCmdFlag = saved;
  SetRdbSync(nullptr);
}

TEST(RedisSetupTest, NothingWithoutAddress) {
  auto saved = env::RunTimeCmdFlag;
  env::RunTimeCmdFlag.RedisIp = "";
  env::RunTimeCmdFlag.httpport = 9999;
  SetupRedisPools(env::IniFile::Parse("httpport = 8080\n"),
                  [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(RdsPool(), nullptr);
  // The ini text says 8080, so the unchanged 9999 shows that the settings are not reread in this
  // case.
  EXPECT_EQ(env::RunTimeCmdFlag.httpport, 9999);
  env::RunTimeCmdFlag = saved;
}

TEST(RedisNumberTextTest, ShortestForm) {
  // A double holds 0.1 inexactly, yet the text must be the shortest form and not a long run of
  // digits; a whole number gets no decimal point.
  EXPECT_EQ(RedisNumberText(2.5), "2.5");
  EXPECT_EQ(RedisNumberText(0.1), "0.1");
  EXPECT_EQ(RedisNumberText(3), "3");
}

}  // namespace
}  // namespace vireon::utils
