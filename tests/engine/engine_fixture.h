#pragma once
// Runs workflows through the real queues and store (the shared store fixture): an SQLite
// file, in process or with the process's redis-server, on the standard or the fast engine.
// Start() creates the execution; Drain() runs the execution job on the popped execution and then the node-instance job on
// every popped instance until the queue is empty. A counting sleeper stands in for waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/test_nodes.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/fast_execution_log.h"
#include "models/run_end.h"
#include "storage/database.h"
#include "storage/init.h"
#include "storage/model.h"
#include "tasks/jobs.h"
#include "testing/fake_clock.h"
#include "testing/graph_node.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"

namespace vireon::engine::testing {

struct Side {
  std::string engine;
  bool redis = false;
};

inline std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  return std::string(info.param.engine == "fast" ? "Fast" : "Standard") +
         (info.param.redis ? "Redis" : "Memory");
}

class CountingSlots final : public tasks::SlotQueue {
 public:
  void Release() override { ++released; }
  int released = 0;
};

// A node of a test graph.
inline base::AppData Node(const std::string& id, const std::string& tmpl,
                          std::vector<std::string> next = {},
                          base::Json params = base::Json::object()) {
  return vireon::testing::GraphNode(id, tmpl, std::move(next), std::move(params));
}

class EngineTest : public ::testing::TestWithParam<Side>, protected vireon::testing::StoreFixture {
 protected:
  EngineTest() { models::AddStoreEndListeners(run_ends_); }

  void SetUp() override {
    OpenStore({.redis = GetParam().redis},
              {.register_models =
                   [] {
                     Status st = models::RegisterExecutionModels();
                     return st.ok() ? storage::RegisterStorageModels() : st;  // database_lock
                   },
               .redis_locks = true});
    utils::SetProcessTimeSource(&time_);  // the engine's pauses are counted, not waited for
    if (!getenv("ENGINE_TEST_LOG")) log::SetLevel(log::Level::kError);
  }
  void TearDown() override {
    log::SetLevel(log::Level::kDebug);
    utils::SetProcessTimeSource(nullptr);
    CloseStore();
  }

  const std::string& engine() const { return GetParam().engine; }

  base::WorkflowData Graph(std::vector<base::AppData> nodes, std::string end = "") {
    base::WorkflowData g;
    g.name = "wf";
    g.engine = engine();
    g.user = "alice";
    g.end_app_inst_id = std::move(end);
    for (auto& n : nodes) g.apps.push_back(std::move(n));
    return g;
  }

  // Runs started by a trigger of another kind carry its template and its data.
  std::string Start(const base::WorkflowData& graph, std::string trigger_app = "start-trigger",
                    std::string trigger_data = "") {
    models::Execution e;
    e.WorkflowId = 7;
    e.Name = graph.name;
    e.Mode = "trigger";
    e.User = "alice";
    e.Executor = "alice";
    e.Engine = engine();
    e.TriggerApp = std::move(trigger_app);
    e.TriggerData = std::move(trigger_data);
    e.Apps = json::Dump(graph);
    auto [uid, st] = models::CreateExecution(e);
    EXPECT_TRUE(st.ok()) << st.message();
    return uid;
  }

  // Runs the execution and every node instance it queues; answers the instances run.
  int Drain() {
    auto graph = models::GetTodoExecutionData(engine());
    EXPECT_TRUE(graph.ok()) << graph.status().message();
    if (!graph.ok()) return 0;
    (void)tasks::executionJob(run_ends_, *graph, engine(), slots_);
    return DrainInstances();
  }

  // At most limit instances (-1: until the queue is empty).
  int DrainInstances(int limit = -1) {
    int runs = 0;
    while (runs != limit) {
      auto e = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
      if (!e.ok()) break;
      auto d =
          models::GetAppData(e->User, e->ExecutionUid, e->NodeId, e->Index, e->LoopIndex, engine());
      EXPECT_TRUE(d.status.ok()) << d.status.message();
      base::AppData node = std::move(d.app);
      node.loop_index = e->LoopIndex;
      node.event_gateway = d.event_gateway_inst_id;
      (void)tasks::appInstJob(run_ends_, e->User, e->ExecutionUid, engine(), std::move(node), slots_);
      ++runs;
      EXPECT_LT(runs, 200) << "runaway workflow";
      if (runs >= 200) break;
    }
    return runs;
  }

  // The stored execution with the node instances' runtimes merged into its graph.
  struct Outcome {
    std::string status;
    std::string error;
    std::map<std::string, base::AppRuntimeData> nodes;  // nodes that have a runtime record
  };
  Outcome Result(const std::string& uid) {
    Outcome out;
    auto e = models::GetExecutionById("alice", uid, engine());
    EXPECT_TRUE(e.ok()) << e.status().message();
    if (!e.ok()) return out;
    out.status = e->Status;
    base::WorkflowData g;
    EXPECT_TRUE(json::Unmarshal(e->Apps, &g).ok());
    for (auto& a : g.apps) {
      if (a.runtime) out.nodes[a.inst_id] = *a.runtime;
    }
    auto cached = models::GetExecutionCacheStatus(uid, engine());
    if (cached.ok() && out.status == "todo") out.status = *cached;
    return out;
  }

  // Both counters of the run are gone.
  void ExpectCountersGone(const std::string& uid) {
    auto q = utils::InQueueAppInstCMapInt64().Has(utils::GetExecutionInQueueAppInstCountKey(uid),
                                                  engine());
    auto r = utils::RunningAppInstCMapInt64().Has(utils::GetExecutionRunningAppInstCountKey(uid),
                                                  engine());
    ASSERT_TRUE(q.ok() && r.ok());
    EXPECT_FALSE(*q) << "queued counter left";
    EXPECT_FALSE(*r) << "running counter left";
  }

  size_t Runs(const std::string& uid, const std::string& node) {
    auto list = models::GetAppInstList("alice", uid, node, engine());
    return list.ok() ? list->size() : 0;
  }

  // What follows each run's end here: the store's own listeners, and those a test adds before
  // its runs.
  models::RunEndListeners run_ends_;
  std::optional<TestNodes> nodes_{std::in_place};  // reset: the real nodes
  vireon::testing::FakeTimeSource time_{std::chrono::system_clock::now()};
  CountingSlots slots_;
};

#define VIREON_ENGINE_SIDES(Suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Sides, Suite,                                                         \
                           ::testing::Values(::vireon::engine::testing::Side{"standard", false}, \
                                             ::vireon::engine::testing::Side{"standard", true},  \
                                             ::vireon::engine::testing::Side{"fast", false},     \
                                             ::vireon::engine::testing::Side{"fast", true}),     \
                           ::vireon::engine::testing::SideName)

}  // namespace vireon::engine::testing
