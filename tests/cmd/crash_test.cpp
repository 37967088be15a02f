// A process killed outright (kill -9) while its standard runs were waiting, started again on the
// same folder: its start-up ends those runs "error" before any consumer could take them up, and
// leaves the runs of another live node alone. A process stopped cleanly (SIGTERM) ends them
// itself: it leaves no run "todo" or "doing".

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "models/execution.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Polls until the condition holds: at most 20 seconds, 20 milliseconds apart.
// start → the waiting node w → n, on the standard engine.
std::string Waiting(const std::string& templ, const std::string& params) {
  return R"({"name":")" + templ + R"(","desc":"d","engine":"standard","apps":[)" + Node("s", "start-trigger", "w") +
         "," + Node("w", templ, "n", params) + "," + Node("n", "do-nothing") + "]}";
}

// Reads of the shared database.
struct Store {
  storage::Database& db;

  std::string Text(const std::string& sql, const std::string& uid, const std::string& column) {
    auto r = db.QueryRow(sql, {uid});
    return r.ok() ? r->Text(column) : "";
  }
  std::string RunStatus(const std::string& uid) {
    return Text("select status from execution where uid=?", uid, "status");
  }
  std::string NodeStatus(const std::string& uid) {
    return Text("select status from app_inst where execution_uid=? and node_id='w'", uid, "status");
  }
  // The waiting node's stored runtime error.
  std::string NodeError(const std::string& uid) {
    auto j = json::Parse(Text("select apps from app_inst where execution_uid=? and node_id='w'", uid, "apps"));
    if (!j.ok() || !j->contains("runtime") || !(*j)["runtime"].is_object()) return "";
    return (*j)["runtime"].value("error", std::string());
  }
  int64_t Count(const std::string& sql, const std::string& uid) {
    auto r = db.QueryRow(sql, {uid});
    return r.ok() ? r->Int("cnt") : -1;
  }
  bool Waiting(const std::string& uid, const std::string& node_status) {
    return RunStatus(uid) == "doing" && NodeStatus(uid) == node_status;
  }
  void ExpectEnded(const std::string& uid, const std::string& what) {
    EXPECT_EQ(RunStatus(uid), "error") << what;
    EXPECT_FALSE(Text("select end_at from execution where uid=?", uid, "end_at").empty()) << what;
    EXPECT_EQ(NodeStatus(uid), "error") << what;
    EXPECT_EQ(NodeError(uid), models::kProcessEndedError) << what;
    EXPECT_EQ(Count("select count(*) as cnt from delay_appinst_queue where execution_uid=?", uid), 0)
        << what << ": a delay left behind would run the node again";
    EXPECT_EQ(Count("select count(*) as cnt from app_inst where execution_uid=? and node_id='n'", uid), 0) << what;
  }
};

TEST(Crash, AKilledProcessEndsItsWaitingRunsWhenStartedAgain) {
  const std::string conf = "LocalIp = 10.0.0.7\nConsumerStartDelayMs = 0\n";
  auto first = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = conf});
  ASSERT_TRUE(first->started()) << first->Output();
  const std::string alice = first->SignIn("alice");
  struct Case {
    std::string templ, params;  // the waiting node: delayed for an hour, or waiting for its call
    std::string uid;
  } cases[] = {{"interval", R"({"interval":3600})", ""}, {"callback", "{}", ""}};
  for (Case& c : cases) {
    testing::HttpClient client(first->Base());
    auto answer = json::Parse(client.Call("POST", "/v1/workflow/test", Waiting(c.templ, c.params), {alice}).body);
    ASSERT_TRUE(answer.ok() && (*answer)["response"].contains("uid")) << c.templ;
    c.uid = (*answer)["response"]["uid"].get<std::string>();
  }
  auto db = storage::Database::OpenSqlite({first->dir().File("vireon.db")});
  ASSERT_TRUE(db.ok()) << db.status().message();
  Store store{**db};
  auto delays = [&](const std::string& uid) {
    return store.Count("select count(*) as cnt from delay_appinst_queue where execution_uid=?", uid);
  };
  // The delayed node's row can show "doing" a moment before its delay is stored.
  for (const Case& c : cases) {
    ASSERT_TRUE(Eventually([&] { return store.Waiting(c.uid, "doing") && (&c != &cases[0] || delays(c.uid) > 0); }))
        << c.templ << ": " << store.RunStatus(c.uid) << "/" << store.NodeStatus(c.uid);
  }
  EXPECT_EQ(delays(cases[0].uid), 1);

  first->process().Signal(SIGKILL);
  EXPECT_EQ(first->process().WaitExit(10000), -1);
  ServerProcess again({.conf = conf, .folder = first->folder()});
  ASSERT_TRUE(again.started()) << again.Output();
  for (const Case& c : cases) store.ExpectEnded(c.uid, c.templ);
  // What the editor shows of the run.
  testing::HttpClient client(again.Base());
  const std::string session = again.SignIn("alice");
  auto run = json::Parse(client.Call("POST", "/v1/execution/get",
                                     R"({"uid":")" + cases[1].uid + R"(","engine":"standard"})", {session})
                             .body);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*run)["response"].value("status", std::string()), "error");
  std::string shown;
  for (const Json& a : (*run)["response"]["apps"]) {
    if (a["instId"] == "w" && a["runtime"].is_object()) shown = a["runtime"].value("error", std::string());
  }
  EXPECT_EQ(shown, models::kProcessEndedError);
}

TEST(Crash, ACleanStopEndsTheRunsItLeavesUnfinished) {
  for (const bool with_redis : {false, true}) {
    std::unique_ptr<testing::RedisServer> redis;
    std::string conf = "LocalIp = 10.0.0.7\nConsumerStartDelayMs = 0\n";
    if (with_redis) {
      redis = std::make_unique<testing::RedisServer>();
      conf += "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis->port()) + "\n";
    }
    const std::string what = with_redis ? "with Redis" : "without Redis";
    ServerProcess server({.conf = conf});
    ASSERT_TRUE(server.started()) << server.Output();
    const std::string alice = server.SignIn("alice");
    testing::HttpClient client(server.Base());
    auto start = [&](const std::string& templ, const std::string& params) {
      auto answer = json::Parse(client.Call("POST", "/v1/workflow/test", Waiting(templ, params), {alice}).body);
      EXPECT_TRUE(answer.ok() && (*answer)["response"].contains("uid")) << templ;
      return answer.ok() ? (*answer)["response"].value("uid", std::string()) : "";
    };
    // Runs waiting in a node (delayed for an hour, or waiting for its call) ...
    const std::string delayed = start("interval", R"({"interval":3600})");
    const std::string called = start("callback", "{}");
    auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    Store store{**db};
    for (const auto& uid : {delayed, called}) {
      ASSERT_TRUE(Eventually([&] { return store.Waiting(uid, "doing"); })) << what << " " << uid;
    }
    // ... and runs just started, some still queued or running at the signal.
    for (int i = 0; i < 20; ++i) start("interval", R"({"interval":3600})");

    server.process().Signal(SIGTERM);
    ASSERT_EQ(server.process().WaitExit(20000), 0) << what << ": " << server.Output();
    const std::string out = server.Output();
    EXPECT_LT(out.find("shutdown step stop the queue consumers"), out.find("shutdown step end unfinished executions"))
        << out;
    store.ExpectEnded(delayed, what + " delayed");
    store.ExpectEnded(called, what + " called");
    EXPECT_EQ(store.Count("select count(*) as cnt from execution where status='doing' and uid<>?", ""), 0) << what;
    EXPECT_EQ(store.Count("select count(*) as cnt from app_inst where status in ('todo','doing') and execution_uid<>?", ""),
              0)
        << what;
    // With Redis a run never taken stays "todo": its element waits in the shared queue for any node.
    const int64_t queued = store.Count(
        "select count(*) as cnt from execution where status='todo' and uid not in (select execution_uid from app_inst) "
        "and uid<>?",
        "");
    if (!with_redis) {
      EXPECT_EQ(queued, 0);
    }
    EXPECT_EQ(store.Count("select count(*) as cnt from execution where status='todo' and uid<>?", ""), queued) << what;
    EXPECT_EQ(store.Count("select count(*) as cnt from execution where status='error' and uid<>?", ""), 22 - queued)
        << what;
  }
}

// Two nodes of one cluster on MariaDB and Redis: the one killed and started again ends the runs
// it held; the live one keeps its own, and its own start-up left the other's alone.
TEST(Crash, OnlyTheKilledNodesRunsEndInACluster) {
  testing::RedisServer redis;
  const std::string dsn = storage::testing::CreateMysqlDatabase("crash");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  auto node_conf = [&](int n) { return ClusterNodeConf(*mysql, redis.port(), "10.0.0.", n); };
  auto a = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = node_conf(1)});
  ASSERT_TRUE(a->started()) << a->Output();

  // The runs are queued as any node of the cluster queues them: a row and an element in Redis.
  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Store store{**opened};
  ASSERT_TRUE(storage::RegisterDataBase("default", std::move(*opened)).ok());
  utils::RedisConnectOptions o{"127.0.0.1", redis.port(), "", 2000, 2000};
  utils::SetRdsPool(std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{}, utils::MakeRedisConnect(o)));
  auto queue_runs = [&](int n) {
    std::vector<std::string> uids;
    base::WorkflowData graph;
    EXPECT_TRUE(json::Unmarshal(Waiting("callback", "{}"), &graph).ok());
    graph.user = "alice";
    for (int i = 0; i < n; ++i) {
      models::Execution e;
      e.WorkflowId = 0;
      e.Name = "callback";
      e.Mode = "test";
      e.User = e.Executor = "alice";
      e.Status = "todo";
      e.TriggerApp = "start-trigger";
      e.Engine = "standard";
      e.ExecuteIp = "10.0.0.9";  // made by a node that takes no part
      e.Apps = json::Dump(graph);
      auto [uid, st] = models::CreateExecution(e);
      EXPECT_TRUE(st.ok()) << st.message();
      uids.push_back(uid);
    }
    for (const auto& uid : uids) {
      EXPECT_TRUE(Eventually([&] { return store.Waiting(uid, "doing"); })) << uid << ": " << store.RunStatus(uid);
    }
    return uids;
  };
  const auto held_by_a = queue_runs(3);
  for (const auto& uid : held_by_a) {
    EXPECT_EQ(store.Text("select execute_ip from execution where uid=?", uid, "execute_ip"), "10.0.0.1");
  }

  ServerProcess b({.conf = node_conf(2)});
  ASSERT_TRUE(b.started()) << b.Output();
  for (const auto& uid : held_by_a) EXPECT_EQ(store.RunStatus(uid), "doing") << "the other node's start-up";

  a->process().Signal(SIGKILL);
  EXPECT_EQ(a->process().WaitExit(10000), -1);
  const auto held_by_b = queue_runs(3);
  ServerProcess a_again({.conf = node_conf(1), .folder = a->folder()});
  ASSERT_TRUE(a_again.started()) << a_again.Output();

  for (const auto& uid : held_by_a) store.ExpectEnded(uid, "killed node's " + uid);
  for (const auto& uid : held_by_b) {
    EXPECT_TRUE(store.Waiting(uid, "doing")) << "live node's " << uid << ": " << store.RunStatus(uid);
    EXPECT_EQ(store.NodeError(uid), "");
  }
  utils::ClearRdsPool();
  storage::ResetDatabases();
}

}  // namespace
}  // namespace vireon::cmd
