#pragma once
// A fixture for the queue tasks: the shared store fixture on SQLite with the execution
// tables, in process or on request with the process's redis-server, and a fake time source
// for the process, so the tasks' pauses are recorded instead of waited for.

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
#include "testing/fake_clock.h"
#include "testing/redis_server.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/redis_pool.h"

namespace vireon::tasks::testing {

using vireon::testing::Eventually;
using vireon::testing::SharedRedis;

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

class TasksTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    utils::SetProcessTimeSource(&time_);
    Open(false);
  }
  void TearDown() override {
    CloseStore();
    utils::SetProcessTimeSource(nullptr);
  }

  void Open(bool redis) {
    env::RunTimeCmdFlag.MaxAppInstParallel = 10;
    env::RunTimeCmdFlag.MaxExecutionParallel = 10;
    OpenStore({.redis = redis},
              {.register_models = models::RegisterExecutionModels,
               .redis_pool = {.max_idle = 16, .test_on_borrow = true}});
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

  static size_t InProcessLen(const std::string& queue) {
    return utils::QueueCMap().Get(queue)->Len();
  }

  vireon::testing::FakeTimeSource time_{std::chrono::system_clock::now()};
};

}  // namespace vireon::tasks::testing
