// Stopping runs through the running executable, on both engines: a stop request reaches the
// nodes that run inside the server (the embedded interpreters in an endless loop, an HTTP call
// to a server that never answers), drops the run's delays and ends the run "stop" at once, its
// cancelled node "cancel" and no error handler run; a stop node ends its own branch only.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Generous bounds: a loaded machine may be slow; what fails here fails by minutes or hours.
// A loopback server that accepts connections and reads what comes, and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~SilentServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      char buf[4096];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP)) (void)::read(fds[i].fd, buf, sizeof buf);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  std::jthread thread_;
};

struct Step {
  std::string id, templ;
  std::vector<std::string> next = {};
  std::string params = "{}";
  std::string extra = "";  // more members of the node, with a leading comma
};

std::string Graph(const std::string& engine, const std::vector<Step>& steps) {
  std::string apps;
  for (const Step& s : steps) {
    std::string next;
    for (const std::string& n : s.next) next += (next.empty() ? "\"" : ",\"") + n + "\"";
    if (!apps.empty()) apps += ",";
    apps += R"({"instId":")" + s.id + R"(","name":")" + s.id + R"(","template":")" + s.templ +
            R"(","positions":[10,20],"connections":[)" + next + R"(],"parameters":)" + s.params + s.extra + "}";
  }
  return R"({"name":"stop","desc":"d","engine":")" + engine + R"(","apps":[)" + apps + "]}";
}

class Stop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = new std::string(server_->SignIn("alice"));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete server_;
  }

  static std::string Post(const std::string& path, const std::string& body) {
    testing::HttpClient client(server_->Base());
    return client.Call("POST", path, body, {*alice_}).body;
  }
  static std::string TestRun(const std::string& body) {
    const std::string answer = Post("/v1/workflow/test", body);
    auto j = json::Parse(answer);
    if (!j.ok() || !(*j)["response"].contains("uid")) {
      ADD_FAILURE() << body << " " << answer;
      return "";
    }
    return (*j)["response"]["uid"].get<std::string>();
  }
  static std::string Ref(const std::string& uid, const std::string& engine) {
    return R"({"uid":")" + uid + R"(","engine":")" + engine + R"("})";
  }
  static Json Get(const std::string& uid, const std::string& engine) {
    auto j = json::Parse(Post("/v1/execution/get", Ref(uid, engine)));
    if (!j.ok() || !j->contains("response") || (*j)["response"].contains("error")) return Json();
    return (*j)["response"];
  }
  static std::string RunStatus(const Json& run) { return run.is_object() ? run.value("status", std::string()) : ""; }
  // The node's runtime status ("" before it has run).
  static std::string NodeStatus(const Json& run, const std::string& id) {
    if (!run.is_object()) return "";
    for (const Json& a : run["apps"]) {
      if (a["instId"] == id && a.contains("runtime") && a["runtime"].is_object())
        return a["runtime"].value("status", std::string());
    }
    return "";
  }
  static void StopRun(const std::string& uid, const std::string& engine) {
    EXPECT_EQ(Post("/v1/execution/stop", Ref(uid, engine)), "{\"response\":{}}\n");
  }
  // Once its node "w" runs the run is stopped; the run as it ended, "stop" awaited. Nothing
  // when "w" never ran.
  static std::optional<Json> StoppedWhileRunning(const std::string& uid, const std::string& engine,
                                                 const std::string& what) {
    if (!Eventually([&] { return NodeStatus(Get(uid, engine), "w") == "doing"; })) {
      ADD_FAILURE() << what << Get(uid, engine).dump();
      return std::nullopt;
    }
    StopRun(uid, engine);
    EXPECT_TRUE(Eventually([&] { return RunStatus(Get(uid, engine)) == "stop"; }))
        << what << Get(uid, engine).dump();
    return Get(uid, engine);
  }
  // The run once it has ended, whatever its status.
  static Json Ended(const std::string& uid, const std::string& engine) {
    EXPECT_TRUE(Eventually([&] {
      const std::string status = RunStatus(Get(uid, engine));
      return !status.empty() && status != "doing" && status != "todo";
    })) << engine;
    return Get(uid, engine);
  }
  static int64_t DelayRows(const std::string& uid) {
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    if (!db.ok()) return -1;
    auto r = (*db)->QueryRow("select count(*) as cnt from delay_appinst_queue where execution_uid=?", {uid});
    return r.ok() ? r->Int("cnt") : -1;
  }

  static ServerProcess* server_;
  static std::string* alice_;
};

ServerProcess* Stop::server_ = nullptr;
std::string* Stop::alice_ = nullptr;

const char* const kEngines[] = {"standard", "fast"};

// Each node would run for an hour; the stop ends it, its run "stop" and the node "cancel".
TEST_F(Stop, AStopEndsTheNodesThatRunInsideTheServer) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/never";
  struct Case {
    std::string what, templ, params;
  } cases[] = {
      {"javascript_vm", "javascript-script",
       R"({"language":"javascript_vm","code":"function main_handler(a){while(true){}}","type":"cmd","params":[],"timeout":3600})"},
      {"lua-function", "lua-function",
       R"({"code":"function main_handler(a) while true do end end","params":[],"timeout":3600})"},
      {"lua_vm of the script node", "script-task",
       R"({"language":"lua_vm","code":"function main_handler(a) while true do end end","type":"cmd","params":[],"timeout":3600})"},
      {"api-request", "api-request", R"({"method":"GET","url":")" + url + R"(","timeout":3600})"},
  };
  for (const char* engine : kEngines) {
    for (const Case& c : cases) {
      const std::string what = c.what + " on " + engine;
      const std::string uid = TestRun(Graph(engine, {{"s", "start-trigger", {"w"}},
                                                     {"w", c.templ, {"n"}, c.params},
                                                     {"n", "do-nothing"}}));
      ASSERT_FALSE(uid.empty()) << what;
      const std::optional<Json> stopped = StoppedWhileRunning(uid, engine, what);
      ASSERT_TRUE(stopped) << what;
      const Json& run = *stopped;
      EXPECT_EQ(NodeStatus(run, "w"), "cancel") << what << run.dump();
      EXPECT_EQ(NodeStatus(run, "n"), "") << what;
    }
  }
}

// A run waiting in an hour's delay ends "stop" at once; its delay is gone. Delays exist on the
// standard engine only.
TEST_F(Stop, AStopDropsTheRunsDelays) {
  const std::string engine = "standard";
  const std::string uid = TestRun(Graph(engine, {{"s", "start-trigger", {"d"}},
                                                 {"d", "interval", {"n"}, R"({"interval":3600})"},
                                                 {"n", "do-nothing"}}));
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(Eventually([&] { return DelayRows(uid) == 1 && NodeStatus(Get(uid, engine), "d") == "doing"; }))
      << Get(uid, engine).dump();
  StopRun(uid, engine);
  EXPECT_TRUE(Eventually([&] { return RunStatus(Get(uid, engine)) == "stop"; })) << Get(uid, engine).dump();
  const Json run = Get(uid, engine);
  EXPECT_EQ(NodeStatus(run, "d"), "cancel") << run.dump();
  EXPECT_EQ(NodeStatus(run, "n"), "");
  EXPECT_EQ(DelayRows(uid), 0);
}

// A stopped script process fails its node; the failure is the stop's: no catch branch and no
// error trigger runs, and the run ends "stop".
TEST_F(Stop, AStoppedScriptEndsTheRunStopWithoutItsErrorHandling) {
  const std::string script = R"({"code":"sleep 3600","type":"cmd","params":[],"timeout":3600,"exception_branch":"c"})";
  struct Case {
    std::string what;
    std::vector<Step> steps;
  } cases[] = {
      {"an error trigger",
       {{"s", "start-trigger", {"w"}}, {"w", "shell-script", {"n"}, script}, {"n", "do-nothing"},
        {"t", "error-trigger", {"c"}}, {"c", "do-nothing"}}},
      {"a catch branch",
       {{"s", "start-trigger", {"w"}},
        {"w", "shell-script", {"n"}, script, R"(,"errorHandler":{"operation":"catch"})"},
        {"n", "do-nothing"},
        {"c", "do-nothing"}}},
  };
  for (const char* engine : kEngines) {
    for (const Case& c : cases) {
      const std::string what = c.what + " on " + engine;
      const std::string uid = TestRun(Graph(engine, c.steps));
      ASSERT_FALSE(uid.empty()) << what;
      const std::optional<Json> stopped = StoppedWhileRunning(uid, engine, what);
      ASSERT_TRUE(stopped) << what;
      const Json& run = *stopped;
      EXPECT_EQ(NodeStatus(run, "w"), "cancel") << what << run.dump();
      for (const char* id : {"n", "t", "c"}) EXPECT_EQ(NodeStatus(run, id), "") << what << ": " << id;
    }
  }
}

// A stop node ends its own branch: the other one, queued after it and a chain of hops longer,
// runs to its end, and the run then ends "stop".
TEST_F(Stop, AStopNodeEndsItsOwnBranchOnly) {
  constexpr int kHops = 10;
  for (const char* engine : kEngines) {
    std::vector<Step> steps = {{"s", "start-trigger", {"p"}}, {"p", "parallel", {"x", "b0"}}, {"x", "stop"}};
    for (int i = 0; i < kHops; ++i) {
      steps.push_back({"b" + std::to_string(i), "do-nothing",
                       i + 1 < kHops ? std::vector<std::string>{"b" + std::to_string(i + 1)} : std::vector<std::string>{}});
    }
    const std::string uid = TestRun(Graph(engine, steps));
    ASSERT_FALSE(uid.empty()) << engine;
    const Json run = Ended(uid, engine);
    EXPECT_EQ(RunStatus(run), "stop") << engine << run.dump();
    EXPECT_EQ(NodeStatus(run, "x"), "done") << engine;
    for (int i = 0; i < kHops; ++i) EXPECT_EQ(NodeStatus(run, "b" + std::to_string(i)), "done") << engine << ": b" << i;
  }
}

// What the other branch runs inside its node instance (a script here) is no stop request's:
// it is not cancelled by the stop node's mark and ends "done".
TEST_F(Stop, AStopNodeLeavesTheOtherBranchsScriptRunning) {
  const std::string script =
      R"({"code":"sleep 1\necho '{\"ran\":1}'","language":"shell","params":[],"snippet":"",)"
      R"("snippet_operation":"","timeout":30,"type":"cmd"})";
  for (const char* engine : kEngines) {
    const std::string uid = TestRun(Graph(engine, {{"s", "start-trigger", {"p"}},
                                                   {"p", "parallel", {"w", "x"}},
                                                   {"w", "script-task", {}, script},
                                                   {"x", "stop"}}));
    ASSERT_FALSE(uid.empty()) << engine;
    const Json run = Ended(uid, engine);
    EXPECT_EQ(RunStatus(run), "stop") << engine << run.dump();
    EXPECT_EQ(NodeStatus(run, "x"), "done") << engine;
    EXPECT_EQ(NodeStatus(run, "w"), "done") << engine << run.dump();
  }
}

}  // namespace
}  // namespace vireon::cmd
