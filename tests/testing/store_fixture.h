#pragma once
// The store every area's tests run on, in one place: a fresh default database (an SQLite
// file in a temporary folder, or a new database on the run's MariaDB server) holding the
// tables of the models the test registers, the in-process queues emptied, and on request
// the process's redis-server (emptied) carrying the queues and caches. Area fixtures derive
// from StoreFixture next to their gtest base and call OpenStore in SetUp, CloseStore in
// TearDown. Eventually and SharedRedis come along.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database.h"
#include "testing/databases.h"
#include "testing/eventually.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/redis_pool.h"
#include "utils/status.h"

namespace vireon::testing {

// Which database holds the store and whether Redis carries the queues and caches.
struct StoreSide {
  bool mysql = false;
  bool redis = false;
};

// "SQLiteMemory", "SQLiteRedis", "MariaDBMemory", "MariaDBRedis".
std::string StoreSideName(const ::testing::TestParamInfo<StoreSide>& info);

// Empties every in-process queue of both engines (executions, node instances, the
// asynchronous API runs) and drops the fast runs' logs.
void ResetQueues();

struct StoreOptions {
  // Registers the models whose tables the test needs (after the registry was cleared).
  std::function<Status()> register_models;
  std::string db_prefix = "store";  // of the MariaDB database's name
  bool multi_statements = false;    // in the MariaDB DSN
  utils::RedisPoolOptions redis_pool{.max_idle = 8};
  bool redis_locks = false;  // the distributed locks on Redis too
};

// Clears the model registry, registers the options' models and opens a fresh database of
// the kind with their tables; nullptr after failing the test.
std::unique_ptr<storage::Database> OpenStoreDatabase(bool mysql, const TempDir& dir,
                                                     const StoreOptions& options);
// The same, installed as the default database (after dropping the registered ones); a
// pointer to it, or nullptr after failing the test.
storage::Database* OpenDefaultDatabase(bool mysql, const TempDir& dir, const StoreOptions& options);

class StoreFixture {
 protected:
  // Opens the side's default database with the registered models' tables, empties the
  // queues and, on the Redis side, installs a pool on the emptied shared server. Fails the
  // test (fatally) on any error.
  void OpenStore(StoreSide side, const StoreOptions& options);
  // Drops what OpenStore installed.
  void CloseStore();

  // A command on the test's Redis, outside the code under test.
  utils::RedisReply Redis(std::initializer_list<std::string_view> args);

  TempDir dir_;
  storage::Database* db_ = nullptr;
  std::shared_ptr<utils::RedisPool> pool_;

 private:
  bool redis_locks_ = false;
};

}  // namespace vireon::testing

// Runs a StoreSide-parameterised suite on all four sides.
#define VIREON_STORE_SIDES(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Sides, Suite,                                               \
                           ::testing::Values(::vireon::testing::StoreSide{false, false}, \
                                             ::vireon::testing::StoreSide{false, true},  \
                                             ::vireon::testing::StoreSide{true, false},  \
                                             ::vireon::testing::StoreSide{true, true}),  \
                           ::vireon::testing::StoreSideName)
