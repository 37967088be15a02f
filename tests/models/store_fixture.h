#pragma once
// The store's tables in a fresh default database: an SQLite file in a temporary folder or
// a new database on the test binary's MariaDB server.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "models/models.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/test_databases.h"

namespace vireon::models::testing {

enum class Backend { kSqlite, kMysql };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Mysql";
}

// Opens the default database with every table of the store.
inline void OpenStore(Backend backend, const vireon::testing::TempDir& dir) {
  storage::ResetDatabases();
  auto db = storage::testing::OpenTestDatabase(backend == Backend::kMysql, dir, "models");
  ASSERT_NE(db, nullptr);
  storage::Models().Clear();
  ASSERT_TRUE(RegisterModels().ok());
  ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
  ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
}

}  // namespace vireon::models::testing
