#pragma once
// Helpers for node tests: descriptions with saved and resolved parameters, node bases, and a
// fixture (the shared store fixture) with every table of the store in a fresh SQLite file,
// with or without the process's redis-server.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apps/logic/logic.h"
#include "base/app.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/credential.h"
#include "models/execution.h"
#include "models/models.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/redis_pool.h"

namespace vireon::apps::testing {

using base::Json;

// A description whose saved parameters are `own` and whose resolved ones are `resolved`
// (the saved ones when not given).
inline base::AppData Describe(const std::string& tmpl, Json resolved = Json::object(),
                              Json own = Json()) {
  base::AppData d;
  d.inst_id = "n1";
  d.name = "node one";
  d.template_ = tmpl;
  d.positions = {1, 2};
  d.parameters = own.is_null() ? resolved : own;
  d.runtime.emplace();
  d.runtime->parameters = std::move(resolved);
  return d;
}

inline base::BaseApp BaseOf(const base::AppData& d, const std::string& uid = "u-1",
                            const std::string& engine = "standard") {
  base::BaseApp b;
  b.WorkflowId = 7;
  b.Engine = engine;
  b.ExecutionUid = uid;
  b.Index = d.index;
  b.LoopIndex = d.loop_index;
  b.Template = d.template_;
  b.AppInstId = d.inst_id;
  b.Name = d.name;
  b.User = "alice";
  b.Connections = d.connections;
  return b;
}

using Constructor = base::AppConstructor;

// The constructor in a family's row of the template; nullptr (and a failure) without one.
inline Constructor RowOf(std::span<const base::NodeType> family, std::string_view tmpl) {
  for (const base::NodeType& row : family) {
    if (row.template_ == tmpl) return row.construct;
  }
  ADD_FAILURE() << "no row of " << tmpl;
  return nullptr;
}
inline Constructor LogicRow(std::string_view tmpl) { return RowOf(logic::LogicApps(), tmpl); }

// The constructor's error message, or "" when it built the node.
inline std::string BuildError(Constructor make, const base::AppData& d) {
  auto r = make(&d, BaseOf(d));
  return r.ok() ? "" : r.status().message();
}

inline std::unique_ptr<base::IApp> Build(Constructor make, const base::AppData& d,
                                         const std::string& uid = "u-1",
                                         const std::string& engine = "standard") {
  auto r = make(&d, BaseOf(d, uid, engine));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r.value()) : nullptr;
}

// A node-instance row of workflow 7 owned by alice.
inline models::AppInst InstOf(const std::string& uid, const std::string& node,
                              const std::string& status = "doing") {
  models::AppInst a;
  a.User = "alice";
  a.WorkflowId = 7;
  a.ExecutionUid = uid;
  a.NodeId = node;
  a.Status = status;
  return a;
}

class StoreTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override { OpenStore(false); }
  void OpenStore(bool redis) {
    StoreFixture::OpenStore({.redis = redis}, {.register_models = models::RegisterModels,
                                               .redis_pool = {.max_idle = 4}});
  }
  // A stored run of workflow 7 owned by alice; its uid.
  std::string NewRun(const std::string& engine = "standard", const std::string& mode = "trigger",
                     const std::string& trigger_data = "",
                     const std::string& trigger = "start-trigger") {
    models::Execution e;
    e.WorkflowId = 7;
    e.User = e.Executor = "alice";
    e.Mode = mode;
    e.Engine = engine;
    e.TriggerApp = trigger;
    e.TriggerData = trigger_data;
    auto [uid, st] = models::CreateExecution(e);
    EXPECT_TRUE(st.ok()) << st.message();
    return uid;
  }
  void TearDown() override { CloseStore(); }
  // A stored credential of the user (a fresh name each time); its id.
  int64_t AddCredential(const std::string& user, const std::string& templ, const std::string& params) {
    models::Credential c;
    c.User = user;
    c.Name = templ + "-" + std::to_string(++credentials_made_);
    c.Template = templ;
    c.Parameters = params;
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }

 private:
  int credentials_made_ = 0;
};

}  // namespace vireon::apps::testing
