// The editor's road through the running executable: a workflow is created, tested and run, and
// its executions are followed, stopped, paused and resumed through the execution endpoints. The
// runs use the fast engine, whose consumers pop at once. The standard engine's consumers start
// 5 seconds after start-up, and the nodes that keep a run waiting exist on that engine only:
// the stop of a running execution is run in process by the engine tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Polls the server over HTTP: at most 30 seconds, 20 milliseconds apart.
std::string FastWorkflow(const std::string& name, const std::string& nodes) {
  return R"({"name":")" + name + R"(","desc":"d","engine":"fast","apps":[)" + nodes + "]}";
}

// start → the given middle node → end.
std::string ThreeNodes(const std::string& name, const std::string& middle_template,
                       const std::string& middle_params = "{}") {
  return FastWorkflow(name, Node("s", "start-trigger", "m") + "," +
                                Node("m", middle_template, "e", middle_params) + "," +
                                Node("e", "do-nothing"));
}

class ExecutionApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = new std::string(server_->SignIn("alice"));
    bob_ = new std::string(server_->SignIn("bob"));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete server_;
  }

  // A POST as alice or bob.
  static std::string Post(const std::string& who, const std::string& path, const std::string& body) {
    testing::HttpClient client(server_->Base());
    return client.Call("POST", path, body, {who == "alice" ? *alice_ : *bob_}).body;
  }
  // The success value, or null (with a failure) for an error answer.
  static Json Value(const std::string& body) {
    auto j = json::Parse(body);
    if (!j.ok() || !j->contains("response") || (*j)["response"].contains("error")) {
      ADD_FAILURE() << body;
      return Json();
    }
    return (*j)["response"];
  }
  static int64_t Create(const std::string& body) {
    Json v = Value(Post("alice", "/v1/workflow/create", body));
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  static std::string TestRun(const std::string& body) {
    Json v = Value(Post("alice", "/v1/workflow/test", body));
    return v.is_object() ? v.value("uid", std::string()) : "";
  }
  static std::string Ref(const std::string& uid, const std::string& engine = "fast") {
    return R"({"uid":")" + uid + R"(","engine":")" + engine + R"("})";
  }
  // The run as alice reads it; null while it cannot be read.
  static Json Get(const std::string& uid) {
    auto j = json::Parse(Post("alice", "/v1/execution/get", Ref(uid)));
    if (!j.ok() || (*j)["response"].contains("error")) return Json();
    return (*j)["response"];
  }
  static std::string StatusOf(const std::string& uid) {
    Json run = Get(uid);
    return run.is_object() ? run.value("status", std::string()) : "";
  }
  static bool Reaches(const std::string& uid, const std::string& status) {
    return Eventually([&] { return StatusOf(uid) == status; });
  }
  // The node's runtime status in the run ("" before it has run).
  static std::string NodeStatus(const Json& run, const std::string& id) {
    for (const Json& a : run["apps"]) {
      if (a["instId"] == id && a.contains("runtime") && a["runtime"].is_object())
        return a["runtime"].value("status", std::string());
    }
    return "";
  }

  static ServerProcess* server_;
  static std::string* alice_;
  static std::string* bob_;
};

ServerProcess* ExecutionApi::server_ = nullptr;
std::string* ExecutionApi::alice_ = nullptr;
std::string* ExecutionApi::bob_ = nullptr;

TEST_F(ExecutionApi, CreateTestAndReadTheRunsNodes) {
  const std::string body = ThreeNodes("road", "do-nothing");
  const int64_t id = Create(body);
  ASSERT_GT(id, 0);
  const std::string saved = R"({"workflowId":)" + std::to_string(id) + "," + body.substr(1);
  const std::string uid = TestRun(saved);
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(Reaches(uid, "done")) << Get(uid).dump() << server_->Output();

  Json run = Get(uid);
  EXPECT_EQ(run["uid"], uid);
  EXPECT_EQ(run["workflowId"], id);
  EXPECT_EQ(run["user"], "alice");
  EXPECT_EQ(run["mode"], "test");
  ASSERT_EQ(run["apps"].size(), 3u);
  for (const char* node : {"s", "m", "e"}) EXPECT_EQ(NodeStatus(run, node), "done") << node;
  EXPECT_EQ(Post("alice", "/v1/job/get", Ref(uid)), Post("alice", "/v1/execution/get", Ref(uid)));
  EXPECT_EQ(Post("bob", "/v1/execution/get", Ref(uid)),
            R"({"response":{"error":{"code":"internalError","message":"not found"}}})");

  // The run joins the workflow's log of recent runs, where the list and Get find it.
  Json list = Value(Post("alice", "/v1/execution/list", R"({"workflowId":)" + std::to_string(id) + "}"));
  ASSERT_EQ(list["total"], 1) << list.dump();
  EXPECT_EQ(list["list"][0]["uid"], uid);
  EXPECT_EQ(list["list"][0]["status"], "done");
  EXPECT_NE(list["list"][0]["cost"], "-");
  Json logged = Value(Post("alice", "/v1/execution/get",
                           R"({"workflowId":)" + std::to_string(id) + "," + Ref(uid).substr(1)));
  EXPECT_EQ(NodeStatus(logged, "e"), "done");
}

// The editor tests a part of the graph by naming the nodes where the run begins and ends.
TEST_F(ExecutionApi, TestOfAPartOfTheGraph) {
  const std::string apps = Node("s", "start-trigger", "a") + "," + Node("a", "do-nothing", "b") + "," +
                           Node("b", "do-nothing", "c") + "," + Node("c", "do-nothing");
  struct Case {
    std::string start, end, ran;  // ran: the nodes with a record of their run, in graph order
  } cases[] = {
      {"", "", "sabc"}, {"", "b", "sab"}, {"a", "", "abc"}, {"b", "b", "b"},
  };
  for (const auto& c : cases) {
    const std::string uid = TestRun(R"({"name":"part","desc":"","engine":"fast","startAppInstId":")" + c.start +
                                    R"(","endAppInstId":")" + c.end + R"(","apps":[)" + apps + "]}");
    ASSERT_FALSE(uid.empty());
    ASSERT_TRUE(Reaches(uid, "done")) << c.start << "-" << c.end;
    Json run = Get(uid);
    EXPECT_EQ(run["startAppInstId"], c.start);
    EXPECT_EQ(run["endAppInstId"], c.end);
    std::string ran;
    for (const Json& a : run["apps"]) {
      if (NodeStatus(run, a["instId"]) == "done") ran += a["instId"].get<std::string>();
    }
    EXPECT_EQ(ran, c.ran) << c.start << "-" << c.end;
  }
}

// Indexes, loop indexes and runtime records are the server's: whatever the client sends in
// them, a tested, saved and run workflow starts at index 0 and runs to its end.
TEST_F(ExecutionApi, TheClientsIndexesAreNotKept) {
  for (const char* index : {"5", "-1"}) {
    const std::string trigger =
        R"({"instId":"s","name":"s","template":"start-trigger","positions":[10,20],"connections":["e"],)"
        R"("parameters":{},)"
        R"("index":)" + std::string(index) + R"(,"loopIndex":)" + index +
        R"(,"runtime":{"status":"done","index":)" + index + R"(,"loopIndex":3,"output":["old"]}})";
    const std::string body = FastWorkflow(std::string("idx") + index, trigger + "," + Node("e", "do-nothing"));
    const std::string uid = TestRun(body);
    ASSERT_FALSE(uid.empty()) << index;
    ASSERT_TRUE(Reaches(uid, "done")) << index << " " << Get(uid).dump();
    EXPECT_EQ(NodeStatus(Get(uid), "e"), "done") << index;

    const int64_t id = Create(body);
    ASSERT_GT(id, 0) << index;
    Json saved = Value(Post("alice", "/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}"));
    ASSERT_TRUE(saved["apps"].is_array()) << saved.dump();
    EXPECT_EQ(saved["apps"][0]["index"], 0) << index;
    EXPECT_EQ(saved["apps"][0]["loopIndex"], 0) << index;
    EXPECT_FALSE(saved["apps"][0].contains("runtime") && saved["apps"][0]["runtime"].is_object()) << index;
    const std::string modified = R"({"workflowId":)" + std::to_string(id) + "," + body.substr(1);
    EXPECT_EQ(Post("alice", "/v1/workflow/modify", modified), kOk) << index;
    saved = Value(Post("alice", "/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}"));
    EXPECT_EQ(saved["apps"][0]["index"], 0) << index;
    EXPECT_EQ(Post("alice", "/v1/workflow/run", R"({"id":)" + std::to_string(id) + "}"), kOk);
    ASSERT_TRUE(Eventually([&] {
      Json v = Value(Post("alice", "/v1/execution/list", R"({"workflowId":)" + std::to_string(id) + "}"));
      return v["total"] == 1 && v["list"][0]["status"] == "done";
    })) << index << server_->Output();
  }
}

TEST_F(ExecutionApi, RunTheStoredWorkflowEnabledOrNot) {
  const int64_t id = Create(ThreeNodes("runs", "do-nothing"));
  ASSERT_GT(id, 0);
  const std::string ref = R"({"id":)" + std::to_string(id) + "}";
  const std::string listed = R"({"workflowId":)" + std::to_string(id) + "}";
  auto enabled = [&] {
    Json v = Value(Post("alice", "/v1/workflow/list", R"({"keyword":"runs"})"));
    return v["list"][0].value("enabled", false);
  };
  auto finished_runs = [&] {
    Json v = Value(Post("alice", "/v1/execution/list", listed));
    int n = 0;
    for (const Json& e : v["list"]) n += e["status"] == "done";
    return n;
  };

  EXPECT_FALSE(enabled()) << "stored disabled";
  EXPECT_EQ(Post("alice", "/v1/workflow/run", ref), kOk);
  ASSERT_TRUE(Eventually([&] { return finished_runs() == 1; })) << server_->Output();

  EXPECT_EQ(Post("alice", "/v1/workflow/enabled", ref), kOk);
  EXPECT_TRUE(enabled());
  EXPECT_EQ(Post("alice", "/v1/workflow/run", ref), kOk);
  ASSERT_TRUE(Eventually([&] { return finished_runs() == 2; }));
  EXPECT_EQ(Post("alice", "/v1/workflow/enabled", ref), kOk);
  EXPECT_FALSE(enabled()) << "a second toggle disables it again";

  Json list = Value(Post("alice", "/v1/execution/list", listed));
  EXPECT_EQ(list["total"], 2);
  for (const Json& e : list["list"]) {
    EXPECT_EQ(e["executor"], "alice");
    EXPECT_EQ(e["engine"], "fast");
    EXPECT_EQ(NodeStatus(Get(e["uid"]), "e"), "done") << e.dump();
  }
  EXPECT_EQ(Post("bob", "/v1/workflow/run", ref),
            R"({"response":{"error":{"code":"requestError.invalidParams","message":"Not Owner"}}})");
  EXPECT_EQ(Value(Post("bob", "/v1/execution/list", listed))["total"], 0);
}

// A finished run: the controls answer {} whoever calls them; the owner's stop only marks the
// cached status (which nothing reads once the run is over), pause and resume are recorded.
TEST_F(ExecutionApi, StopPauseAndResume) {
  const std::string uid = TestRun(ThreeNodes("controls", "do-nothing"));
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(Reaches(uid, "done"));
  struct Case {
    std::string who, path, body, status;  // the run's status afterwards
  } cases[] = {
      {"bob", "/v1/execution/stop", Ref(uid), "done"},
      {"alice", "/v1/execution/stop", Ref("no-such-run"), "done"},
      {"alice", "/v1/execution/stop", Ref(uid), "done"},
      {"bob", "/v1/execution/pause", Ref(uid), "done"},
      {"alice", "/v1/execution/pause", Ref(uid, ""), "done"},
      {"alice", "/v1/execution/pause", Ref(uid), "pause"},
      {"bob", "/v1/job/resume", Ref(uid), "pause"},
      {"alice", "/v1/job/resume", Ref(uid, "standard"), "pause"},
      {"alice", "/v1/job/resume", Ref(uid), "resume"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.who, c.path, c.body), kOk) << c.who << " " << c.path << " " << c.body;
    EXPECT_EQ(StatusOf(uid), c.status) << c.who << " " << c.path << " " << c.body;
  }
  for (const char* path : {"/v1/execution/stop", "/v1/execution/pause", "/v1/job/resume"}) {
    EXPECT_NE(Post("alice", path, R"({"uid":5})").find("requestError.invalidParams"), std::string::npos)
        << path;
  }
  EXPECT_EQ(NodeStatus(Get(uid), "e"), "done") << "the nodes' records stay";
}

}  // namespace
}  // namespace vireon::cmd
