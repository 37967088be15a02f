#pragma once
// A fixture for the queue tasks: an SQLite default database with the execution tables, the
// in-process queues emptied, and on request a redis-server shared by the binary (emptied
// before each test), and a fake time source for the process, so the tasks' pauses are
// recorded instead of waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "env/settings.h"
#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/test_databases.h"
#include "testing/fake_clock.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/concurrent_maps.h"
#include "utils/redis_pool.h"

namespace vireon::tasks::testing {

// Started on first use; stopped when the test binary exits, so no server outlives it.
inline vireon::testing::RedisServer& SharedRedis() {
  static vireon::testing::RedisServer server;
  return server;
}

// Polls until cond holds; false after about five seconds.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A run of alice's workflow 3 that has not started, with an empty graph.
inline models::Execution TodoExecution(const std::string& engine) {
  models::Execution e;
  e.WorkflowId = 3;
  e.Name = "wf";
  e.User = e.Executor = "alice";
  e.Engine = engine;
  e.Status = "todo";
  e.Mode = "trigger";
  e.Apps = R"({"apps":[]})";
  return e;
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetProcessTimeSource(&time_);
    Open(false);
  }
  void TearDown() override {
    utils::ClearRdsPool();
    storage::ResetDatabases();
    storage::Models().Clear();
    utils::SetProcessTimeSource(nullptr);
  }

  void Open(bool redis) {
    utils::ClearRdsPool();
    storage::ResetDatabases();
    env::RunTimeCmdFlag.EnableSplitTable = false;
    env::RunTimeCmdFlag.MaxAppInstParallel = 10;
    env::RunTimeCmdFlag.MaxExecutionParallel = 10;
    storage::Models().Clear();
    ASSERT_TRUE(models::RegisterExecutionModels().ok());
    auto db = storage::testing::OpenTestSqlite(dir_);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
    for (const char* q : {"standard/execution#queue", "fast/execution#queue",
                          "standard/appInst#queue", "fast/appInst#queue",
                          "standard/async#api#execution#queue", "fast/async#api#execution#queue"}) {
      (void)utils::QueueCMap().Remove(q);
    }
    if (redis) {
      utils::RedisConnectOptions o{"127.0.0.1", SharedRedis().port(), "", 2000, 2000};
      pool_ = std::make_shared<utils::RedisPool>(
          utils::RedisPoolOptions{.max_idle = 16, .test_on_borrow = true},
          utils::MakeRedisConnect(o));
      ASSERT_TRUE(pool_->Borrow().Command({"FLUSHALL"}).ok());
      utils::SetRdsPool(pool_);
    }
  }

  // Redis in use with a pool that served once and whose server is gone now.
  void UseGoneRedis() {
    vireon::testing::RedisServer gone;
    utils::RedisConnectOptions o{"127.0.0.1", gone.port(), "", 500, 500};
    auto pool = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.test_on_borrow = true},
                                                   utils::MakeRedisConnect(o));
    ASSERT_TRUE(pool->Borrow().Command({"PING"}).ok());
    utils::SetRdsPool(pool);
  }

  utils::RedisReply Redis(std::initializer_list<std::string_view> args) {
    auto r = pool_->Borrow().Command(args);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : utils::RedisReply{};
  }
  static size_t InProcessLen(const std::string& queue) {
    return utils::QueueCMap().Get(queue)->Len();
  }

  vireon::testing::FakeTimeSource time_{std::chrono::system_clock::now()};
  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
  std::shared_ptr<utils::RedisPool> pool_;
};

}  // namespace vireon::tasks::testing
