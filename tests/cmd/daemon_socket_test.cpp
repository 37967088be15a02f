// Daemon slots and socket listeners across a restart of the real executable.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/server_process.h"
#include "testing/eventually.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::Eventually;

// Pids of processes whose script argument is a marked file of dir.
std::vector<int64_t> MarkedIn(const std::string& dir) {
  std::vector<int64_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const int64_t pid = std::atoll(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    size_t a = cmd.find('\0');
    if (a == std::string::npos) continue;
    std::string script = cmd.substr(a + 1, cmd.find('\0', a + 1) - a - 1);
    if (script.starts_with(dir + "/[vireonhub]##")) out.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return out;
}

class DaemonSocketProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (folder_)
      for (int64_t pid : MarkedIn(folder_->path())) ::kill(static_cast<pid_t>(-pid), SIGKILL);
  }
  std::unique_ptr<ServerProcess> Start() {
    auto s = std::make_unique<ServerProcess>(ServerProcess::Options{
        .conf = "LocalIp = 10.0.0.7\nConsumerStartDelayMs = 0\n", .folder = folder_, .own_copy = true});
    EXPECT_TRUE(s->started()) << s->Output();
    folder_ = s->folder();
    cookie_ = s->SignIn("alice");
    return s;
  }
  Json Post(ServerProcess& s, const std::string& path, const std::string& body) {
    testing::HttpClient client(s.Base());
    auto r = client.Call("POST", path, body, {cookie_});
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.ok() && !(*j)["response"].contains("error")) << path << " " << r.body;
    return j.ok() ? (*j)["response"] : Json();
  }
  int64_t Create(ServerProcess& s, const std::string& name, const std::string& node) {
    Json v = Post(s, "/v1/workflow/create",
                  R"({"name":")" + name + R"(","desc":"","engine":"fast","apps":[)" + node + "]}");
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  std::string SlotPid(int64_t workflow) {
    auto db = storage::Database::OpenSqlite({folder_->File("vireon.db")});
    if (!db.ok()) return "";
    auto r = (*db)->QueryRow("select pid from daemon where workflow_id=?", {workflow});
    return r.ok() ? r->Text("pid") : "";
  }

  std::shared_ptr<testing::TempDir> folder_;
  std::string cookie_;
};

TEST_F(DaemonSocketProcess, ARestartedServerFindsItsSlotProcessesAndReopensItsListeners) {
  auto first = Start();
  const std::string loop = R"({"language":"python3","type":"cmd","process_count":1,"fail_try_count":-1,)"
                           R"("code":"import time\nwhile True:\n    time.sleep(0.1)\n"})";
  const int64_t daemon = Create(*first, "keeps", Node("d", "daemon", "", loop));
  const int port = testing::FreePort();
  const int64_t socket = Create(*first, "listens",
                                Node("s", "socket", "", R"({"type":"tcp","host":"127.0.0.1","port":")" +
                                                            std::to_string(port) + R"(","events":["Data"]})"));
  ASSERT_GT(daemon, 0);
  ASSERT_GT(socket, 0);
  Post(*first, "/v1/workflow/enabled", R"({"id":)" + std::to_string(daemon) + "}");
  Post(*first, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  ASSERT_TRUE(testing::WaitForPort(port, 5000));
  ASSERT_TRUE(Eventually([&] { return MarkedIn(folder_->path()).size() == 1; }));
  const int64_t pid = MarkedIn(folder_->path())[0];
  ASSERT_TRUE(Eventually([&] { return SlotPid(daemon) == std::to_string(pid); })) << "the pass a second later";

  first.reset();  // a clean stop: the slot's process runs on, the port closes
  EXPECT_FALSE(testing::WaitForPort(port, 50));
  ASSERT_EQ(MarkedIn(folder_->path()), std::vector<int64_t>{pid});

  auto second = Start();
  EXPECT_TRUE(testing::WaitForPort(port, 5000)) << "the enabled listener is opened again";
  // Its heartbeat is fresh: the start-up pass keeps the process and starts no other.
  ASSERT_TRUE(Eventually([&] { return SlotPid(daemon) == std::to_string(pid); }));
  EXPECT_EQ(MarkedIn(folder_->path()), std::vector<int64_t>{pid});

  Post(*second, "/v1/daemon/stop", R"({"workflowId":)" + std::to_string(daemon) + "}");
  EXPECT_TRUE(Eventually([&] { return MarkedIn(folder_->path()).empty(); }));
  Post(*second, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  EXPECT_TRUE(Eventually([&] { return !testing::WaitForPort(port, 10); }));
}

}  // namespace
}  // namespace vireon::cmd
