#pragma once
// The execution store's tests on each side of the shared store fixture: an SQLite file or
// a database on the run's MariaDB, with and without Redis.

#include <gtest/gtest.h>

#include "models/execution.h"
#include "storage/database.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"

namespace vireon::models::exec_testing {

using vireon::testing::SharedRedis;
using vireon::testing::StoreSide;
using vireon::testing::StoreSideName;

class StoreTest : public ::testing::TestWithParam<StoreSide>,
                  protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore(GetParam(), {.register_models = RegisterExecutionModels,
                           .db_prefix = "exec",
                           .multi_statements = true});
  }
  void TearDown() override { CloseStore(); }
  storage::Database& db() { return *db_; }
};

}  // namespace vireon::models::exec_testing
