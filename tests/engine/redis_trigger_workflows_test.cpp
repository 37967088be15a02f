// A Redis-list-triggered workflow through the real listener, queues and executor.

#include <gtest/gtest.h>

#include "engine/workflow_fixture.h"
#include "models/api.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/workflow.h"
#include "tasks/redis_trigger.h"
#include "testing/redis_server.h"

namespace vireon::engine::testing {
namespace {

using base::Json;
using vireon::testing::Eventually;

// Owns a Redis server just for the watched list, separate from whatever the engine uses for its
// queues, and the listeners that read from it.
class RedisTriggerWorkflowTest : public WorkflowEngineTest {
 protected:
  void TearDown() override {
    // The listeners are stopped while the list server and the engine's queues still exist, since
    // they read from one and start runs on the other.
    listeners_.StopAll();
    WorkflowEngineTest::TearDown();
  }

  vireon::testing::RedisServer lists_{"pw"};
  tasks::RedisListeners listeners_;
};

TEST_P(RedisTriggerWorkflowTest, PushedElementsRunTheWorkflow) {
  models::Credential c;
  c.Name = c.Others = "lists";
  c.User = "alice";
  c.Template = "redis-auth";
  // The listener signs in with these values, so the password must be the one given to lists_.
  c.Parameters = json::Dump(Json{{"host", "127.0.0.1"}, {"port", lists_.port()}, {"auth", "pw"}});
  auto cred = models::AddCred(c);
  ASSERT_TRUE(cred.ok()) << cred.error.message();

  // "select" and "key" name the database and the list to watch. The producer below must select the
  // same database 1, or its elements would land in a list nobody reads.
  base::WorkflowData g = Graph({Node("r", "redis-trigger", {"next"},
                                     {{"cred", cred.value}, {"method", "lpush"}, {"select", 1}, {"key", "work"},
                                      {"debug_data", ""}}),
                                Node("next", "do-nothing")});
  models::Workflow w = SaveWorkflow("lists", "redis-trigger", g);
  ASSERT_NE(w.Id, 0);

  listeners_.CreateOrUpdate(w);
  auto producer = utils::RedisConnection::Dial("127.0.0.1", lists_.port(), 2000, 2000);
  ASSERT_TRUE(producer.ok());
  ASSERT_TRUE((*producer)->Command({"AUTH", "pw"}).ok());
  ASSERT_TRUE((*producer)->Command({"SELECT", "1"}).ok());
  // One element is a JSON object and one is not JSON at all, to cover both ways an element can
  // become the trigger's output.
  for (const char* element : {R"({"order":1,"item":"tea"})", "plain text"}) {
    ASSERT_TRUE((*producer)->Command({"LPUSH", "work", element}).ok());
  }
  // Both elements must have been taken before the runs are fetched, because the listener works on
  // its own while the test executes the queue.
  ASSERT_TRUE(Eventually([&] { return listeners_.Taken() == 2; }));
  std::vector<Json> outputs;
  // Each element makes a run of its own, so one call of RunQueued is made for each.
  for (int i = 0; i < 2; ++i) {
    Outcome out = RunQueued();
    EXPECT_EQ(out.status, "done") << out.nodes["r"].error;
    EXPECT_EQ(out.nodes["next"].status, "done");
    ASSERT_EQ(out.nodes["r"].output.size(), 1u);
    outputs.push_back(out.nodes["r"].output[0]);
  }
  // The JSON element arrives as an object, the other as a plain string. The order is that of
  // pushing, although LPUSH puts a newer element in front of one still in the list.
  EXPECT_EQ(outputs, (std::vector<Json>{Json{{"order", 1}, {"item", "tea"}}, Json("plain text")}));
}

VIREON_ENGINE_SIDES(RedisTriggerWorkflowTest);

}  // namespace
}  // namespace vireon::engine::testing
