#pragma once
// A fresh default database holding the workflow store's tables, once per kind: an SQLite
// file in a temporary folder and a new database on the run's MariaDB (see
// testing/store_fixture.h).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "env/settings.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace vireon::models::testing {

enum class DbKind { kSqlite, kMysql };

inline vireon::testing::StoreOptions WorkflowStoreOptions() {
  return {.register_models = RegisterWorkflowStoreModels, .db_prefix = "wfstore"};
}

// Opens the database and makes the store's schema in it; nullptr on failure.
inline std::unique_ptr<storage::Database> OpenStoreDatabase(DbKind kind,
                                                            const vireon::testing::TempDir& dir) {
  return vireon::testing::OpenStoreDatabase(kind == DbKind::kMysql, dir, WorkflowStoreOptions());
}

class StoreTest : public ::testing::TestWithParam<DbKind>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag.DbDriver = GetParam() == DbKind::kSqlite ? "sqlite3" : "mysql";
    OpenStore({.mysql = GetParam() == DbKind::kMysql}, WorkflowStoreOptions());
  }
  void TearDown() override {
    CloseStore();
    SetPluginRoot("");
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }

  // A user name no other test has used (the in-process caches outlive a test).
  static std::string FreshUser(const std::string& base = "u") {
    static std::atomic<int> seq{0};
    return base + std::to_string(++seq);
  }
};

inline std::string KindName(const ::testing::TestParamInfo<DbKind>& info) {
  return info.param == DbKind::kSqlite ? "Sqlite" : "Mariadb";
}

#define VIREON_BOTH_DATABASES(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite,                                           \
                           ::testing::Values(testing::DbKind::kSqlite, testing::DbKind::kMysql), \
                           testing::KindName)

}  // namespace vireon::models::testing
