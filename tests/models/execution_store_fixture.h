#pragma once
// A fixture that runs a store test on each database (an SQLite file, the binary's MariaDB)
// with and without Redis. The Redis server is started once per binary and emptied before
// every test; each MariaDB test gets a fresh database.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/node_type.h"
#include "env/settings.h"
#include "models/execution.h"
#include "models/fast_execution_log.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/test_databases.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/containers.h"
#include "utils/redis_pool.h"

namespace vireon::models::exec_testing {

struct StoreSide {
  bool mysql = false;
  bool redis = false;
};

inline vireon::testing::RedisServer& SharedRedis() {
  static auto* server = new vireon::testing::RedisServer();
  return *server;
}

// The node types the store's rules are tested with (the engine installs the real ones in
// the programs that run workflows): nodes that wait keep a run open, some of them and the
// delayed one shorten the run's key lifetimes, the chat node frees its reply wait.
inline const base::NodeType* StoreNodeType(std::string_view name) {
  using base::Awaits;
  static constexpr base::NodeType kRows[] = {
      {.template_ = "approval", .awaits = Awaits::kApproval, .expires_instance_keys = true},
      {.template_ = "callback", .awaits = Awaits::kCallback, .expires_instance_keys = true},
      {.template_ = "workflow-execute", .awaits = Awaits::kChildRun, .expires_instance_keys = true},
      {.template_ = "interval", .expires_instance_keys = true, .delayed = true},
      {.template_ = "send-telegram-message", .awaits = Awaits::kChatReply, .closes_reply_wait = true},
  };
  for (const base::NodeType& row : kRows) {
    if (row.template_ == name) return &row;
  }
  return nullptr;
}

class StoreTest : public ::testing::TestWithParam<StoreSide> {
 protected:
  void SetUp() override {
    base::InstallNodeTypes(&StoreNodeType);
    utils::ClearRdsPool();
    storage::ResetDatabases();
    env::RunTimeCmdFlag.EnableSplitTable = false;
    storage::Models().Clear();
    ASSERT_TRUE(RegisterExecutionModels().ok());
    std::unique_ptr<storage::Database> db =
        storage::testing::OpenTestDatabase(GetParam().mysql, dir_, "exec", true);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
    for (const char* q : {"standard/execution#queue", "fast/execution#queue",
                          "standard/appInst#queue", "fast/appInst#queue",
                          "standard/async#api#execution#queue", "fast/async#api#execution#queue"}) {
      (void)utils::QueueCMap().Remove(q);
    }
    ResetFastExecutionLogs();
    if (GetParam().redis) {
      utils::RedisConnectOptions o{"127.0.0.1", SharedRedis().port(), "", 2000, 2000};
      pool_ = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.max_idle = 8},
                                                 utils::MakeRedisConnect(o));
      ASSERT_TRUE(pool_->Borrow().Command({"FLUSHALL"}).ok());
      utils::SetRdsPool(pool_);
    }
  }
  void TearDown() override {
    utils::ClearRdsPool();
    storage::ResetDatabases();
    storage::Models().Clear();
  }
  storage::Database& db() { return *db_; }

  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
  std::shared_ptr<utils::RedisPool> pool_;
};

inline std::string StoreSideName(const ::testing::TestParamInfo<StoreSide>& info) {
  return std::string(info.param.mysql ? "MariaDB" : "SQLite") +
         (info.param.redis ? "Redis" : "Memory");
}

#define VIREON_STORE_SIDES(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(                                                                 \
      Sides, Suite,                                                                         \
      ::testing::Values(::vireon::models::exec_testing::StoreSide{false, false},                 \
                        ::vireon::models::exec_testing::StoreSide{false, true},                  \
                        ::vireon::models::exec_testing::StoreSide{true, false},                  \
                        ::vireon::models::exec_testing::StoreSide{true, true}),                  \
      ::vireon::models::exec_testing::StoreSideName)

}  // namespace vireon::models::exec_testing
