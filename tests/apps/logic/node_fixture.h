#pragma once
// Helpers for node tests: descriptions with saved and resolved parameters, node bases, and a
// fixture with every table of the store in a fresh SQLite file, with or without a private
// redis-server (started once per binary, emptied before every test).

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apps/logic/logic.h"
#include "base/app.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/models.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/test_databases.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/containers.h"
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

inline vireon::testing::RedisServer& SharedRedis() {
  static auto* server = new vireon::testing::RedisServer();
  return *server;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(false); }
  void OpenStore(bool redis) {
    utils::ClearRdsPool();
    storage::ResetDatabases();
    env::RunTimeCmdFlag.EnableSplitTable = false;
    storage::Models().Clear();
    ASSERT_TRUE(models::RegisterModels().ok());
    auto db = storage::testing::OpenTestSqlite(dir_);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
    for (const char* q : {"standard/execution#queue", "fast/execution#queue",
                          "standard/appInst#queue", "fast/appInst#queue"}) {
      (void)utils::QueueCMap().Remove(q);
    }
    if (redis) {
      utils::RedisConnectOptions o{"127.0.0.1", SharedRedis().port(), "", 2000, 2000};
      pool_ = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.max_idle = 4},
                                                 utils::MakeRedisConnect(o));
      ASSERT_TRUE(pool_->Borrow().Command({"FLUSHALL"}).ok());
      utils::SetRdsPool(pool_);
    }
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
  void TearDown() override {
    utils::ClearRdsPool();
    storage::ResetDatabases();
    storage::Models().Clear();
  }

  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
  std::shared_ptr<utils::RedisPool> pool_;
};

}  // namespace vireon::apps::testing
