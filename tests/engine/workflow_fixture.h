// The fixture of the workflow tests that run the real nodes against every model's tables.

#pragma once

#include "engine/engine_fixture.h"
#include "models/models.h"
#include "models/workflow.h"

namespace vireon::engine::testing {

class WorkflowEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam().redis},
              {.register_models =
                   [] {
                     Status st = models::RegisterModels();
                     return st.ok() ? storage::RegisterStorageModels() : st;
                   },
               .redis_locks = true});
    utils::SetProcessTimeSource(&time_);
    if (!getenv("ENGINE_TEST_LOG")) log::SetLevel(log::Level::kError);
    nodes_.reset();  // the real nodes
  }

  // Alice's enabled workflow of this graph, stored; its Id stays 0 when it could not be.
  models::Workflow SaveWorkflow(const std::string& name, const std::string& trigger_app,
                                const base::WorkflowData& graph) {
    models::Workflow w;
    w.Name = name;
    w.User = "alice";
    w.Enabled = true;
    w.TriggerApp = trigger_app;
    w.Engine = engine();
    w.Apps = json::Dump(graph);
    auto session = db_->Borrow();
    EXPECT_TRUE(session->Begin().ok());
    auto id = models::CreateWorkflow(*session, &w);
    EXPECT_TRUE(id.ok()) << id.status().message();
    EXPECT_TRUE(session->Commit().ok());
    if (id.ok()) w.Id = *id;
    return w;
  }

  // The next run a trigger queued, executed with every node instance it queues.
  Outcome RunQueued() {
    auto graph = models::GetTodoExecutionData(engine());
    EXPECT_TRUE(graph.ok()) << graph.status().message();
    if (!graph.ok()) return {};
    const std::string uid = graph->uid;
    (void)tasks::executionJob(*graph, engine(), slots_);
    DrainInstances();
    return Result(uid);
  }
};

}  // namespace vireon::engine::testing
