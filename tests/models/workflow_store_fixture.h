#pragma once
// A fresh default database holding the workflow store's tables, once per kind: an SQLite
// file in a temporary folder and a new database on the test binary's MariaDB.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "env/settings.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/test_databases.h"
#include "testing/temp_dir.h"

namespace vireon::models::testing {

enum class DbKind { kSqlite, kMysql };

// Opens the database and makes the store's schema in it; nullptr on failure.
inline std::unique_ptr<storage::Database> OpenStoreDatabase(DbKind kind,
                                                            const vireon::testing::TempDir& dir) {
  std::unique_ptr<storage::Database> db =
      storage::testing::OpenTestDatabase(kind == DbKind::kMysql, dir, "wfstore");
  if (!db) return nullptr;
  storage::Models().Clear();
  Status st = RegisterWorkflowStoreModels();
  EXPECT_TRUE(st.ok()) << st.message();
  st = storage::testing::CreateRegisteredSchema(*db);
  EXPECT_TRUE(st.ok()) << st.message();
  return st.ok() ? std::move(db) : nullptr;
}

class StoreTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    storage::ResetDatabases();
    ResetHooks();
    env::RunTimeCmdFlag.DbDriver = GetParam() == DbKind::kSqlite ? "sqlite3" : "mysql";
    auto db = OpenStoreDatabase(GetParam(), dir_);
    ASSERT_NE(db, nullptr);
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
  }
  void TearDown() override {
    storage::ResetDatabases();
    storage::Models().Clear();
    ResetHooks();
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }

  // A user name no other test has used (the in-process caches outlive a test).
  static std::string FreshUser(const std::string& base = "u") {
    static std::atomic<int> seq{0};
    return base + std::to_string(++seq);
  }

  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
};

inline std::string KindName(const ::testing::TestParamInfo<DbKind>& info) {
  return info.param == DbKind::kSqlite ? "Sqlite" : "Mariadb";
}

#define VIREON_BOTH_DATABASES(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite,                                           \
                           ::testing::Values(testing::DbKind::kSqlite, testing::DbKind::kMysql), \
                           testing::KindName)

}  // namespace vireon::models::testing
