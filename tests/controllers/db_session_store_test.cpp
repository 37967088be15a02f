/*
 * Runs the same session checks against SQLite and MySQL, with the sessions kept as rows of
 * web_session. Time comes from a member that the tests move by hand, so expiry is checked without
 * waiting.
 */
#include "controllers/db_session_store.h"

#include <gtest/gtest.h>

#include "testing/databases.h"
#include "testing/session_checks.h"

namespace vireon::controllers {
namespace {

using http::Context;
using http::SessionManager;

class DatabaseSessionStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = GetParam() ? storage::testing::OpenTestMysql("sessions") : storage::testing::OpenTestSqlite(dir_);
    ASSERT_NE(db_, nullptr);
  }
  // Declared before the database, so it is destroyed after it and the SQLite file's directory
  // outlives the open connection.
  vireon::testing::TempDir dir_;
  std::unique_ptr<storage::Database> db_;
  int64_t now_ = 1'700'000'000;
};

TEST_P(DatabaseSessionStoreTest, SharedRowsWithSlidingExpiry) {
  auto opened = DatabaseSessionStore::Open(db_.get(), 86400, [this] { return now_; });
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SessionManager a(std::move(*opened));
  // A second store and manager on the same database act as another server process: what a saves, b
  // must be able to read.
  auto other = DatabaseSessionStore::Open(db_.get(), 86400, [this] { return now_; });
  ASSERT_TRUE(other.ok());
  SessionManager b(std::move(*other));

  Context first;
  auto s = a.Start(first);
  s->Set("user", "alice");
  ASSERT_TRUE(a.Finish(first, *s).ok());
  s->Set("user", "alice2");  // a second save updates the row
  ASSERT_TRUE(a.Finish(first, *s).ok());
  s->Set("user", "alice2");  // and saving the same data again is no error
  ASSERT_TRUE(a.Finish(first, *s).ok());

  Context next;
  next.request.headers.emplace("Cookie", "vireon_uid=" + s->id());
  // 86000 is within the lifetime of 86400. After the second step 172000 seconds have passed since
  // the save, so that read succeeds only because the first one moved the expiry. The final 90000
  // exceeds a full lifetime.
  now_ += 86000;
  EXPECT_EQ(b.Start(next)->Get("user"), "alice2");
  now_ += 86000;
  EXPECT_EQ(b.Start(next)->Get("user"), "alice2") << "the read pushed the expiry back";
  now_ += 90000;
  EXPECT_EQ(b.Start(next)->Get("user"), std::nullopt);
  EXPECT_FALSE(db_->QueryRow("SELECT session_key FROM web_session WHERE session_key = ?", {s->id()}).ok())
      << "an expired row is removed";
}

TEST_P(DatabaseSessionStoreTest, RenewAndDestroyReachTheRows) {
  auto opened = DatabaseSessionStore::Open(db_.get(), 86400, [this] { return now_; });
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SessionManager m(std::move(*opened));
  vireon::testing::ExpectRenewAndDestroyReachTheStore(m);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseSessionStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mysql" : "Sqlite"; });

}  // namespace
}  // namespace vireon::controllers
