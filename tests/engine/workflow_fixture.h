// The fixture of the workflow tests that run the real nodes against every model's tables.

#pragma once

#include <string>

#include "controllers/base_controller.h"
#include "controllers/workflow_controller.h"
#include "engine/engine_fixture.h"
#include "http/context.h"
#include "http/session.h"
#include "models/models.h"
#include "models/workflow.h"
#include "utils/json.h"
#include "utils/thread_group.h"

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

  // Calls a workflow endpoint as alice; the answer's body.
  static std::string Call(void (*handler)(controllers::BaseController&), const std::string& body) {
    http::Context ctx;
    ctx.request.body = body;
    ctx.request.remote_ip = "127.0.0.1";
    http::Session session(nullptr, "", {}, true);
    controllers::BaseController c(ctx, session);
    c.User = "alice";
    handler(c);
    return ctx.response.body;
  }

  // Saves the definition through the endpoints as alice and enables it, with what enabling
  // starts in the background done; its id, 0 when it could not be saved.
  int64_t CreateAndEnable(const std::string& definition) {
    auto created = json::Parse(Call(controllers::WorkflowController::Create, definition));
    EXPECT_TRUE(created.ok());
    const int64_t id = created.ok() ? (*created)["response"].value("id", int64_t{0}) : 0;
    EXPECT_GT(id, 0) << (created.ok() ? created->dump() : std::string());
    EXPECT_EQ(Call(controllers::WorkflowController::Enable, R"({"id":)" + std::to_string(id) + "}"),
              "{\"response\":{}}\n");
    utils::Background().WaitIdle();
    return id;
  }

  // The next run a trigger queued, executed with every node instance it queues.
  Outcome RunQueued() {
    auto graph = models::GetTodoExecutionData(engine());
    EXPECT_TRUE(graph.ok()) << graph.status().message();
    if (!graph.ok()) return {};
    const std::string uid = graph->uid;
    (void)tasks::executionJob(run_ends_, *graph, engine(), slots_);
    DrainInstances();
    return Result(uid);
  }
};

}  // namespace vireon::engine::testing
