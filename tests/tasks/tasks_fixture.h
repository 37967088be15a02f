#pragma once
// A fixture for the queue tasks: the shared store fixture on SQLite with the execution
// tables, in process or on request with the process's redis-server. Also a recording
// stand-in for the tasks' pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env/settings.h"
#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/redis_server.h"
#include "testing/store_fixture.h"
#include "utils/containers.h"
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

// Records every pause a task asks for and returns at once (after a millisecond, so a loop
// with nothing to do does not spin); on_pause may end the task.
class PauseRecorder {
 public:
  std::function<void(std::chrono::milliseconds)> Fn() {
    return [this](std::chrono::milliseconds d) {
      std::function<void(std::chrono::milliseconds)> hook;
      {
        std::lock_guard l(mu_);
        pauses_.push_back(d);
        hook = on_pause;
      }
      if (hook) hook(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard l(mu_);
    return pauses_;
  }
  size_t Count(std::chrono::milliseconds d) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto p : pauses_) n += p == d;
    return n;
  }
  std::function<void(std::chrono::milliseconds)> on_pause;  // set before the task starts

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

class TasksTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override { Open(false); }
  void TearDown() override { CloseStore(); }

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
};

}  // namespace vireon::tasks::testing
