#pragma once
// The execution store's tests on each side of the shared store fixture: an SQLite file or
// a database on the run's MariaDB, with and without Redis.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/node_type.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/run_end.h"
#include "storage/database.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"

namespace vireon::models::exec_testing {

using vireon::testing::SharedRedis;
using vireon::testing::StoreSide;
using vireon::testing::StoreSideName;

// The node types the store's rules are tested with (the engine installs the real ones in
// the programs that run workflows): the start trigger, nodes that wait keep a run open, some of them and the
// delayed one shorten the run's key lifetimes, the chat node frees its reply wait.
inline const base::NodeType* StoreNodeType(std::string_view name) {
  using base::Awaits;
  static constexpr base::NodeType kRows[] = {
      {.template_ = "start-trigger", .starts_workflow = true},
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

// A node of the template, named after its id; a graph of such nodes as a run stores it; a
// run of alice's workflow 9 with that graph.
inline base::AppData Node(const std::string& id, const std::string& tmpl = "task") {
  base::AppData a;
  a.inst_id = id;
  a.template_ = tmpl;
  a.name = "node " + id;
  return a;
}

// The row of a node instance of alice's run in workflow 9; with a status, its description
// carries that status in its runtime record, as the engine writes it.
inline AppInst InstanceRow(const std::string& uid, const std::string& node, const std::string& status = "") {
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = uid;
  a.WorkflowId = 9;
  a.NodeId = node;
  a.Status = status;
  if (!status.empty()) {
    base::AppData d = Node(node);
    d.runtime = base::AppRuntimeData{};
    d.runtime->status = status;
    a.Apps = json::Dump(d);
  }
  return a;
}

inline std::string Graph(std::initializer_list<base::AppData> nodes) {
  base::WorkflowData g;
  g.name = "wf";
  for (const auto& n : nodes) g.apps.push_back(n);
  return json::Dump(g);
}

inline Execution NewRun(const std::string& engine, const std::string& apps) {
  Execution e;
  e.WorkflowId = 9;
  e.Name = "wf";
  e.Mode = "trigger";
  e.User = "alice";
  e.Executor = "alice";
  e.Engine = engine;
  e.TriggerApp = "start-trigger";
  e.TriggerData = "{\"k\":1}";
  e.Apps = apps;
  return e;
}

class StoreTest : public ::testing::TestWithParam<StoreSide>,
                  protected vireon::testing::StoreFixture {
 protected:
  StoreTest() { AddStoreEndListeners(run_ends_); }

  void SetUp() override {
    base::InstallNodeTypes(&StoreNodeType);
    OpenStore(GetParam(), {.register_models = RegisterExecutionModels,
                           .db_prefix = "exec",
                           .multi_statements = true});
  }
  void TearDown() override { CloseStore(); }
  storage::Database& db() { return *db_; }

  RunEndListeners run_ends_;  // what follows a run's end here: the store's own listeners
};

}  // namespace vireon::models::exec_testing
