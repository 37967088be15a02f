/*
 * Checks that an announced workflow change brings the endpoint maps of two nodes in line with the
 * database, using a Redis server started for each fixture test. SetUp installs the process-wide
 * pool that publishing uses, builds the nodes and waits for their subscriptions. A test then saves
 * a workflow, publishes its id and waits on a node's message count before it looks in the maps.
 * That count is cumulative, so successive messages in a test are awaited as 1, 2, 3.
 */
#include "models/workflow_change.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/api.h"
#include "models/workflow_store_fixture.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace vireon::models {
namespace {

using namespace std::chrono_literals;
using testing::DbKind;

// One server process as far as the endpoint maps go: its own maps, its own Redis pool and
// its own listener thread; the database is the shared default one.
struct Node {
  explicit Node(int redis_port)
      : pool(std::make_shared<utils::RedisPool>(
            utils::RedisPoolOptions{.max_idle = 2},
            utils::MakeRedisConnect({"127.0.0.1", redis_port, "", 2000, 2000}))),
        listener(cache, [p = pool] { return p; }, ChangeListenerOptions{1, 20}),
        thread([this] { listener.Run(); }) {}
  // Stop makes Run return, so it has to precede the join; the join in turn keeps the thread from
  // using members that are about to be destroyed.
  ~Node() {
    listener.Stop();
    thread.join();
  }
  // The second counter handed to the predicate is messages received, the first is subscriptions
  // made.
  bool WaitMessages(int64_t n) {
    return listener.WaitFor([n](int64_t, int64_t m) { return m >= n; }, 10s);
  }

  EndpointCache cache;
  std::shared_ptr<utils::RedisPool> pool;
  WorkflowChangeListener listener;
  // Declared last: members are built in this order, and the thread calls Run on the listener as
  // soon as it starts.
  std::thread thread;
};

class WorkflowChangeTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    redis_ = std::make_unique<vireon::testing::RedisServer>();
    utils::SetRdsPool(std::make_shared<utils::RedisPool>(
        utils::RedisPoolOptions{.max_idle = 2},
        utils::MakeRedisConnect({"127.0.0.1", redis_->port(), "", 2000, 2000})));
    a_ = std::make_unique<Node>(redis_->port());
    b_ = std::make_unique<Node>(redis_->port());
    // Redis does not keep a published message for later subscribers, so a test that published
    // before both subscriptions stood would wait for a message that never comes.
    for (Node* n : {a_.get(), b_.get()})
      ASSERT_TRUE(n->listener.WaitFor([](int64_t s, int64_t) { return s >= 1; }, 10s));
  }
  // The nodes go first, so their threads end while Redis and the database still stand.
  void TearDown() override {
    a_.reset();
    b_.reset();
    utils::ClearRdsPool();
    StoreTest::TearDown();
  }

  // Id 0 creates a workflow, another id updates that one; the api row is written in the same
  // transaction. Nothing is published here, so the caller announces the id afterwards.
  int64_t SaveApiWorkflow(int64_t id, const std::string& function) {
    Workflow w;
    w.Id = id;
    w.Name = "wf";
    w.User = "ops";
    w.TriggerApp = "sync-api";
    w.TriggerToken = EndpointKey("POST", "ops", "crm", function);
    w.Apps = "{}";
    TriggerSettings s;
    s.Module = "crm";
    s.Function = function;
    s.Method = "POST";
    auto session = db_->Borrow();
    EXPECT_TRUE(session->Begin().ok());
    Result<int64_t> r = id == 0 ? CreateWorkflow(*session, &w) : UpdateWorkflow(*session, &w);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (id == 0 && r.ok()) w.Id = *r;
    EXPECT_TRUE(InsertApiRow(*session, w, s).ok());
    EXPECT_TRUE(session->Commit().ok());
    return id == 0 ? *r : id;
  }
  // The announcement reaches both nodes, the announcing one included.
  void Announce(int64_t id, int64_t nth) {
    PublishWorkflowChange(id);
    ASSERT_TRUE(a_->WaitMessages(nth));
    ASSERT_TRUE(b_->WaitMessages(nth));
  }

  std::unique_ptr<vireon::testing::RedisServer> redis_;
  std::unique_ptr<Node> a_, b_;
};

TEST_P(WorkflowChangeTest, SavesRenamesAndDeletesReachEveryNode) {
  const std::string add = "POST /v1/api/ops/crm/add", put = "POST /v1/api/ops/crm/put";
  int64_t id = SaveApiWorkflow(0, "add");
  Announce(id, 1);
  for (Node* n : {a_.get(), b_.get()}) {
    EXPECT_TRUE(n->cache.HasToken(add));
    EXPECT_EQ((*n->cache.GetAPIByWorkflowId(id))->Function, "add");
  }
  SaveApiWorkflow(id, "put");
  Announce(id, 2);
  for (Node* n : {a_.get(), b_.get()}) {
    EXPECT_FALSE(n->cache.HasToken(add));  // the old key no longer runs the workflow
    EXPECT_TRUE(n->cache.HasToken(put));
    EXPECT_EQ((*n->cache.GetAPIByWorkflowId(id))->Function, "put");
  }
  ASSERT_TRUE(DeleteWorkflow(NoWorkflowSubsystems(), "ops", {id}).ok());  // announces after its commit
  // The delete publishes by itself, so the test waits for message 3 without calling Announce.
  ASSERT_TRUE(a_->WaitMessages(3));
  ASSERT_TRUE(b_->WaitMessages(3));
  for (Node* n : {a_.get(), b_.get()}) {
    EXPECT_FALSE(n->cache.HasToken(put));
    EXPECT_FALSE(n->cache.HasApi(id));
  }
}

TEST_P(WorkflowChangeTest, APayloadThatIsNoNumberStandsForWorkflowZero) {
  int64_t id = SaveApiWorkflow(0, "add");
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET trigger_token='' WHERE id=?", {id}).ok());
  a_->cache.CacheTokenToWorkflow(id, "");
  ASSERT_TRUE(a_->cache.HasToken(""));
  // Plain SQL publishes nothing, so the entry cached by hand on node a stays stale until the
  // message below.
  ASSERT_TRUE(db_->Exec("DELETE FROM workflow").ok());
  ASSERT_TRUE(utils::RdsPool()->Borrow().Command({"PUBLISH", kWorkflowChangeChannel, "abc"}).ok());
  ASSERT_TRUE(a_->WaitMessages(1));
  EXPECT_FALSE(a_->cache.HasToken(""));
  Announce(id, 2);  // still listening
}

TEST_P(WorkflowChangeTest, EachAnnouncementReachesTheCallbacksOnceTheMapsAreFresh) {
  std::mutex mu;
  std::vector<std::string> seen;
  for (const char* name : {"first", "second"})
    a_->listener.OnChange([&, name](int64_t id) {
      // Callbacks run on the listener's thread, while the test body reads the vector.
      std::lock_guard lock(mu);
      // The maps are refreshed before the callbacks run.
      seen.push_back(std::string(name) + " " + std::to_string(id) + (a_->cache.HasApi(id) ? " api" : ""));
    });
  int64_t id = SaveApiWorkflow(0, "add");
  Announce(id, 1);
  // No workflow has this id, so the callbacks still run but find no api entry.
  Announce(id + 1000, 2);
  std::lock_guard lock(mu);
  const std::string other = std::to_string(id + 1000);
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + std::to_string(id) + " api", "second " + std::to_string(id) + " api",
                                            "first " + other, "second " + other}));
}

TEST_P(WorkflowChangeTest, AListenerThatLosesRedisSubscribesAgainAndReloadsInFull) {
  const std::string add = "POST /v1/api/ops/crm/add";
  int64_t id = SaveApiWorkflow(0, "add");
  Announce(id, 1);
  // Changed without an announcement reaching the nodes, as if it was lost.
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET trigger_token='POST /v1/api/ops/crm/new' WHERE id=?", {id}).ok());
  vireon::testing::LogCapture capture;
  // Closes the subscribers' connections and spares the ordinary one that sends the command.
  ASSERT_TRUE(utils::RdsPool()->Borrow().Command({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  for (Node* n : {a_.get(), b_.get()})
    ASSERT_TRUE(n->listener.WaitFor([](int64_t s, int64_t) { return s >= 2; }, 10s));
  // No message was published, so the new key must have come from the reload made when subscribing
  // again.
  for (Node* n : {a_.get(), b_.get()}) {
    EXPECT_FALSE(n->cache.HasToken(add));
    EXPECT_TRUE(n->cache.HasToken("POST /v1/api/ops/crm/new"));
  }
  bool logged = false;
  for (const auto& line : capture.lines()) logged = logged || line.find("redis sub receive msg ") != std::string::npos;
  EXPECT_TRUE(logged);
  // Message 2, not 1: the count carries on across the new subscription.
  Announce(id, 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, WorkflowChangeTest, ::testing::Values(DbKind::kMysql),
                         testing::KindName);

TEST(WorkflowChangeWithoutRedisTest, NothingIsAnnouncedAndTheListenerReturns) {
  // The pool is process-wide, so one left by an earlier test has to go first.
  utils::ClearRdsPool();
  PublishWorkflowChange(1);
  EndpointCache cache;
  WorkflowChangeListener listener(cache);
  listener.Run();  // returns at once
  EXPECT_EQ(listener.subscriptions(), 0);
}

}  // namespace
}  // namespace vireon::models
