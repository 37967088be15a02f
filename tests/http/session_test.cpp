/*
 * Takes a session through Start and Finish, first with files as the store and then with Redis. A
 * test sets a value on one Context, finishes it and returns with the id in the Cookie header of a
 * new Context, so the value it reads back has passed through the store. The file tests move time
 * by assigning a field, while the Redis test shortens the key's real expiry.
 */
#include "http/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/redis_server.h"
#include "testing/session_checks.h"
#include "testing/temp_dir.h"
#include "utils/redis_pool.h"

namespace vireon::http {
namespace {

constexpr int64_t kDay = 86400;

class SessionTest : public ::testing::Test {
 protected:
  SessionManager Manager() {
    // The lambda reads now_ whenever it is called, so assigning now_ moves the store's clock. A
    // manager must not outlive the fixture.
    return SessionManager(std::make_unique<FileSessionStore>(dir_.File("session"), kDay, [this] { return now_; }));
  }
  testing::TempDir dir_;
  int64_t now_ = 1'700'000'000;
};

TEST_F(SessionTest, CookieCarriesTheSessionAndItsExpirySlides) {
  SessionManager m = Manager();
  Context first;
  auto s = m.Start(first);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->fresh());
  ASSERT_TRUE(m.Finish(first, *s).ok());
  EXPECT_EQ(first.response.Header("Set-Cookie"), "") << "nothing stored, no cookie";
  s->Set("user", "alice");
  ASSERT_TRUE(m.Finish(first, *s).ok());
  std::string cookie = first.response.Header("Set-Cookie");
  EXPECT_EQ(cookie, "vireon_uid=" + s->id() + "; Path=/; HttpOnly; SameSite=Lax");

  // Finish is not called here, so a read alone has to move the expiry. The one at t0 + kDay - 10
  // moves it to t0 + 2 * kDay - 10, which leaves 10 seconds to spare for the next.
  auto again = [&](int64_t at) {
    now_ = at;
    Context next;
    next.request.headers.emplace("Cookie", "other=1; vireon_uid=" + s->id());
    auto r = m.Start(next);
    EXPECT_TRUE(r.ok());
    return r->Get("user");
  };
  int64_t t0 = now_;
  EXPECT_EQ(again(t0 + kDay - 10), "alice");
  EXPECT_EQ(again(t0 + 2 * kDay - 20), "alice") << "each use pushes the expiry back";
  EXPECT_EQ(again(t0 + 4 * kDay), std::nullopt) << "unused for longer than the lifetime";
}

TEST_F(SessionTest, LogoutAndForeignIds) {
  SessionManager m = Manager();
  Context c;
  auto s = m.Start(c);
  s->Set("user", "bob");
  ASSERT_TRUE(m.Finish(c, *s).ok());
  s->Delete("user");
  ASSERT_TRUE(m.Finish(c, *s).ok());
  Context next;
  next.request.headers.emplace("Cookie", "vireon_uid=" + s->id());
  EXPECT_EQ(m.Start(next)->Get("user"), std::nullopt);

  // A path, upper-case hex, no id and a short one: a client that sends any of them gets a fresh
  // session under another id.
  for (const char* bad : {"../../../../etc/passwd", "ABCDEF0123456789ABCDEF0123456789", "", "a"}) {
    Context forged;
    forged.request.headers.emplace("Cookie", std::string("vireon_uid=") + bad);
    auto f = m.Start(forged);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->fresh()) << bad;
    EXPECT_NE(f->id(), bad);
  }
  EXPECT_FALSE(SessionManager::ValidId("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(SessionManager::ValidId("0123456789abcdef0123456789abcdef"));
}

TEST_F(SessionTest, RenewAndDestroyReachTheFiles) {
  SessionManager m = Manager();
  testing::ExpectRenewAndDestroyReachTheStore(m);
}

TEST(RedisSessionStore, SharedThroughRedisWithSlidingExpiry) {
  testing::RedisServer server;
  auto pool = std::make_shared<utils::RedisPool>(
      utils::RedisPoolOptions{.max_idle = 2},
      utils::MakeRedisConnect({"127.0.0.1", server.port(), "", 2000, 2000}));
  utils::SetRdsPool(pool);
  // Two managers stand for two processes of a cluster.
  SessionManager a(std::make_unique<RedisSessionStore>(kDay));
  SessionManager b(std::make_unique<RedisSessionStore>(kDay));
  Context first;
  auto s = a.Start(first);
  s->Set("user", "alice");
  ASSERT_TRUE(a.Finish(first, *s).ok());

  auto redis = [&](std::initializer_list<std::string_view> args) { return *pool->Borrow().Command(args); };
  std::string key = "vireon_session#" + s->id();
  // Cut to 100 seconds, so that a TTL of kDay further down can only come from the read.
  redis({"EXPIRE", key, "100"});
  Context next;
  next.request.headers.emplace("Cookie", "vireon_uid=" + s->id());
  EXPECT_EQ(b.Start(next)->Get("user"), "alice");
  EXPECT_EQ(redis({"TTL", key}).integer, kDay) << "a read pushes the expiry back";

  ASSERT_TRUE(RedisSessionStore(kDay).Destroy(s->id()).ok());
  EXPECT_EQ(b.Start(next)->Get("user"), std::nullopt);
  testing::ExpectRenewAndDestroyReachTheStore(a);
  server.Stop();
  EXPECT_FALSE(b.Start(next).ok()) << "a store that cannot be reached is an error, not an empty session";
  // The pool is set for the whole process; left in place, it would hand later tests connections to
  // a stopped server.
  utils::ClearRdsPool();
}

}  // namespace
}  // namespace vireon::http
