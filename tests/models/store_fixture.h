#pragma once
// Every table of the store in a fresh default database: an SQLite file in a temporary
// folder or a new database on the run's MariaDB server (see testing/store_fixture.h).

#include <gtest/gtest.h>

#include <string>

#include "models/models.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace vireon::models::testing {

enum class Backend { kSqlite, kMysql };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Mysql";
}

// Opens the default database with every table of the store.
inline void OpenStore(Backend backend, const vireon::testing::TempDir& dir) {
  ASSERT_NE(vireon::testing::OpenDefaultDatabase(backend == Backend::kMysql, dir,
                                                 {.register_models = RegisterModels,
                                                  .db_prefix = "models"}),
            nullptr);
}

}  // namespace vireon::models::testing
