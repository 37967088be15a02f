// Two nodes of a cluster on MariaDB and Redis, each with its listeners and its change
// listener, taking elements from one list.

#include <gtest/gtest.h>

#include <thread>

#include "env/settings.h"
#include "models/api.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/workflow.h"
#include "models/workflow_change.h"
#include "storage/database.h"
#include "storage/init.h"
#include "storage/model.h"
#include "tasks/redis_trigger.h"
#include "testing/redis_server.h"
#include "testing/store_fixture.h"

namespace vireon::tasks {
namespace {

using json::Json;
using namespace std::chrono_literals;
using vireon::testing::Eventually;

// One process's share of the cluster, with its own cache, change listener and list listeners; the
// nodes have just the Redis pool and the store in common. The change callback holds the node's
// address, so a node has to stay where it was built.
struct ClusterNode {
  explicit ClusterNode(std::shared_ptr<utils::RedisPool> redis)
      : pool(std::move(redis)), listener(cache, [p = pool] { return p; }, models::ChangeListenerOptions{1, 20}) {
    listener.OnChange([this](int64_t id) { listeners.WorkflowChanged(id); });
    // Started in the body, once the callback is set and listeners is constructed, since an
    // announcement may reach both as soon as Run is going.
    thread = std::thread([this] { listener.Run(); });
  }
  // Stop comes before join, which waits for Run to return. The join has to be done before the
  // members go: the thread uses listener and, through the callback, listeners, and destroying a
  // joinable std::thread ends the program.
  ~ClusterNode() {
    listeners.StopAll();
    listener.Stop();
    thread.join();
  }
  models::EndpointCache cache;
  std::shared_ptr<utils::RedisPool> pool;
  models::WorkflowChangeListener listener;
  RedisListeners listeners;
  std::thread thread;
};

class RedisTriggerClusterTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    // The driver is a process-wide setting, so it is chosen before the store opens and TearDown
    // puts sqlite3 back for the tests that follow.
    env::RunTimeCmdFlag.DbDriver = "mysql";
    OpenStore({.mysql = true, .redis = true},
              {.register_models =
                   [] {
                     Status st = models::RegisterModels();
                     return st.ok() ? storage::RegisterStorageModels() : st;
                   },
               .db_prefix = "redislist"});
  }
  void TearDown() override {
    CloseStore();
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }
  // The query has to name its column cnt. A failed query gives -1, which no real count equals, so
  // it cannot pass for an empty table.
  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(sql);
    return r.ok() ? r->Int("cnt") : -1;
  }
};

TEST_F(RedisTriggerClusterTest, EachElementOnceAndADisableReachesTheOtherNode) {
  // The list lives on a server of its own, apart from the Redis behind pool_.
  vireon::testing::RedisServer lists;
  models::Credential c;
  c.Name = c.Others = "lists";
  c.User = "alice";
  c.Template = "redis-auth";
  c.Parameters = json::Dump(Json{{"host", "127.0.0.1"}, {"port", lists.port()}, {"auth", ""}});
  auto cred = models::AddCred(c);
  ASSERT_TRUE(cred.ok()) << cred.error.message();
  base::WorkflowData g;
  base::AppData app;
  app.inst_id = app.name = "r";
  app.template_ = "redis-trigger";
  app.positions = {1, 2};
  app.parameters = Json{{"cred", cred.value}, {"method", "rpush"}, {"select", 0}, {"key", "jobs"}, {"debug_data", ""}};
  g.apps.push_back(app);
  models::Workflow w;
  w.Name = "lists";
  w.User = "alice";
  w.Enabled = true;
  w.TriggerApp = "redis-trigger";
  w.Engine = "standard";
  w.Apps = *json::Marshal(g);
  auto session = db_->Borrow();
  ASSERT_TRUE(session->Begin().ok());
  auto id = models::CreateWorkflow(*session, &w);
  ASSERT_TRUE(id.ok()) << id.status().message();
  // Committed before the nodes start, since their passes have to find the row in the store.
  ASSERT_TRUE(session->Commit().ok());
  w.Id = *id;

  ClusterNode a(pool_), b(pool_);
  for (ClusterNode* n : {&a, &b}) {
    ASSERT_TRUE(n->listener.WaitFor([](int64_t s, int64_t) { return s >= 1; }, 10s));
    ASSERT_TRUE(n->listeners.Reconcile().ok());  // each node's own pass
    ASSERT_TRUE(n->listeners.Has(w.Id));
  }
  auto producer = utils::RedisConnection::Dial("127.0.0.1", lists.port(), 2000, 2000);
  ASSERT_TRUE(producer.ok());
  // Both nodes listen by now and compete for e0 to e199. How they share them out is left open;
  // only the sum is checked.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE((*producer)->Command({"RPUSH", "jobs", "e" + std::to_string(i)}).ok());
  ASSERT_TRUE(Eventually([&] { return a.listeners.Taken() + b.listeners.Taken() == 200; }, 60s))
      << a.listeners.Taken() << " + " << b.listeners.Taken();
  EXPECT_EQ(Count("select count(*) as cnt from execution"), 200);
  // Both counts are needed: one element run twice and another lost would still make 200 rows, but
  // only 199 distinct values.
  EXPECT_EQ(Count("select count(distinct trigger_data) as cnt from execution"), 200);
  EXPECT_EQ((*producer)->Command({"LLEN", "jobs"})->integer, 0);

  // Disabled through node a: its announcement stops b's listener too.
  ASSERT_TRUE(models::EnabledWorkflowWithStatus(w.Id, false).ok());
  // Only a is closed directly. Node b has run no further pass, so its listener can go only through
  // the announcement, which names just the id; the row is therefore disabled first.
  a.listeners.Close(w.Id);
  models::PublishWorkflowChange(w.Id);
  ASSERT_TRUE(Eventually([&] { return !b.listeners.Has(w.Id); }));
  EXPECT_FALSE(a.listeners.Has(w.Id));
  ASSERT_TRUE(b.listeners.Reconcile().ok());
  EXPECT_FALSE(b.listeners.Has(w.Id)) << "the pass does not start it again";
}

}  // namespace
}  // namespace vireon::tasks
