// Daemon slots and socket listeners across a restart of the real executable.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/server_process.h"
#include "testing/databases.h"
#include "testing/redis_server.h"
#include "testing/eventually.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Pids of processes whose script argument is a marked file of dir.
std::vector<int64_t> MarkedIn(const std::string& dir) {
  std::vector<int64_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    // atoll gives 0 for names that do not start with a number, such as "self" or "meminfo", so the
    // next line skips them.
    const int64_t pid = std::atoll(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    size_t a = cmd.find('\0');
    if (a == std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes. For "python3\0/x/f\0", a is 7, the
    // script starts at 8 and the next NUL is at 12, so the length is 12 - 7 - 1 = 4: "/x/f".
    // Without a second NUL the length is huge and substr stops at the end of the text.
    std::string script = cmd.substr(a + 1, cmd.find('\0', a + 1) - a - 1);
    if (script.starts_with(dir + "/[vireonhub]##")) out.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return out;
}

// Holds what must outlast one server process: the folder with its database and scripts, and the
// current session cookie. A test calls Start, drops the server and calls Start again to get a
// restart on the same data.
class DaemonSocketProcess : public ::testing::Test {
 protected:
  // Slot processes go on running after their server stops, so they are killed here. The negative
  // pid signals the whole process group, children included. folder_ is still null if no server was
  // started.
  void TearDown() override {
    if (folder_)
      for (int64_t pid : MarkedIn(folder_->path())) ::kill(static_cast<pid_t>(-pid), SIGKILL);
  }
  // The first call passes a null folder_ and then keeps the folder the server used; later calls
  // pass that one back. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<ServerProcess> Start() {
    auto s = std::make_unique<ServerProcess>(ServerProcess::Options{
        .conf = "LocalIp = 10.0.0.7\nConsumerStartDelayMs = 0\n", .folder = folder_, .own_copy = true});
    EXPECT_TRUE(s->started()) << s->Output();
    folder_ = s->folder();
    cookie_ = s->SignIn("alice");
    return s;
  }
  // An answer that is not JSON fails the test and comes back as a null Json, so callers check
  // is_object() before reading fields.
  Json Post(ServerProcess& s, const std::string& path, const std::string& body) {
    testing::HttpClient client(s.Base());
    auto r = client.Call("POST", path, body, {cookie_});
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.ok() && !(*j)["response"].contains("error")) << path << " " << r.body;
    return j.ok() ? (*j)["response"] : Json();
  }
  // Returns 0 when no id came back, which the callers' ASSERT_GT(…, 0) turns into a stop.
  int64_t Create(ServerProcess& s, const std::string& name, const std::string& node) {
    Json v = Post(s, "/v1/workflow/create",
                  R"({"name":")" + name + R"(","desc":"","engine":"fast","apps":[)" + node + "]}");
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  // Reads the server's SQLite file directly. An unopened database or a missing row gives "", which
  // equals no pid, so a polling caller simply tries again.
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
  // This endpoint switches the state: the same call with the same id turns the listener off again
  // at the end of the test.
  Post(*first, "/v1/workflow/enabled", R"({"id":)" + std::to_string(daemon) + "}");
  Post(*first, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  ASSERT_TRUE(testing::WaitForPort(port, 5000));
  ASSERT_TRUE(testing::Eventually([&] { return MarkedIn(folder_->path()).size() == 1; }));
  const int64_t pid = MarkedIn(folder_->path())[0];
  // The process can be seen in /proc before its pid is in the daemon table. Waiting for the row
  // matters, since the restarted server has to find the process from stored data.
  ASSERT_TRUE(testing::Eventually([&] { return SlotPid(daemon) == std::to_string(pid); }))
      << "the pass a second later";

  first.reset();  // a clean stop: the slot's process runs on, the port closes
  EXPECT_FALSE(testing::WaitForPort(port, 50));
  // Comparing the pid and not just the count tells a surviving process from a replacement.
  ASSERT_EQ(MarkedIn(folder_->path()), std::vector<int64_t>{pid});

  auto second = Start();
  EXPECT_TRUE(testing::WaitForPort(port, 5000)) << "the enabled listener is opened again";
  // Its heartbeat is fresh: the start-up pass keeps the process and starts no other.
  ASSERT_TRUE(testing::Eventually([&] { return SlotPid(daemon) == std::to_string(pid); }));
  EXPECT_EQ(MarkedIn(folder_->path()), std::vector<int64_t>{pid});

  // The second server did not start this process, so its end shows that the slot was really taken
  // over.
  Post(*second, "/v1/daemon/stop", R"({"workflowId":)" + std::to_string(daemon) + "}");
  EXPECT_TRUE(testing::Eventually([&] { return MarkedIn(folder_->path()).empty(); }));
  Post(*second, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  EXPECT_TRUE(testing::Eventually([&] { return !testing::WaitForPort(port, 10); }));
}

// Two nodes sharing MariaDB and Redis: one holds the enabled port, the other only fails to
// listen; a disable through the other closes it. A daemon run stopped through the node that
// does not run it ends its processes, which that node's own start-up left alone.
TEST(DaemonSocketCluster, ListenersAndDaemonRunsAcrossTwoNodes) {
  // Declared first, so it is destroyed last and outlives both servers that use it.
  testing::RedisServer redis;
  const std::string dsn = storage::testing::CreateMysqlDatabase("cluster");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  auto conf = [&](int n) {
    return "Mode = cluster\nDbDriver = mysql\nMysqlHost = " + mysql->host + "\nMysqlPort = " + mysql->port +
           "\nMysqlUser = " + mysql->user + "\nMysqlPassword = " + mysql->password + "\nMysqlDb = " + mysql->db +
           "\nRedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis.port()) + "\nLocalIp = 10.0.0." +
           std::to_string(n) + "\nNodeNumber = " + std::to_string(n) + "\nConsumerStartDelayMs = 0\n";
  };
  auto a = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = conf(1), .own_copy = true});
  ASSERT_TRUE(a->started()) << a->Output();
  std::vector<std::shared_ptr<testing::TempDir>> folders{a->folder()};
  // Runs on an early return from a failed ASSERT too. It refers to the vector instead of copying
  // it, so the second node's folder, added later, is covered as well.
  struct Cleanup {
    std::vector<std::shared_ptr<testing::TempDir>>& folders;
    ~Cleanup() {
      for (const auto& f : folders)
        for (int64_t pid : MarkedIn(f->path())) ::kill(static_cast<pid_t>(-pid), SIGKILL);
    }
  } cleanup{folders};

  // The built-in account, signed in once: the session lives in the shared Redis.
  testing::HttpClient login(a->Base());
  auto signed_in = login.Call("POST", "/v1/user/login", R"({"name":"vireon","password":"Vireon@24"})");
  const std::string set = signed_in.headers["set-cookie"];
  ASSERT_FALSE(set.empty()) << signed_in.body;
  // Keeps the name=value part and drops the attributes: "k=v; Path=/" becomes "k=v". With no ';',
  // find gives npos and the whole text is kept.
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
  // Takes the server as a parameter so that the one cookie can be sent to either node.
  auto post = [&](ServerProcess& s, const std::string& path, const std::string& body) {
    testing::HttpClient client(s.Base());
    auto r = client.Call("POST", path, body, {cookie});
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.ok() && !(*j)["response"].contains("error")) << path << " " << r.body;
    return j.ok() ? (*j)["response"] : Json();
  };
  auto create = [&](ServerProcess& s, const std::string& node) {
    Json v = post(s, "/v1/workflow/create", R"({"name":"w","desc":"","engine":"standard","apps":[)" + node + "]}");
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  };

  const int port = testing::FreePort();
  const int64_t socket = create(*a, Node("s", "socket", "", R"({"type":"tcp","host":"127.0.0.1","port":")" +
                                                                std::to_string(port) + R"(","events":["Data"]})"));
  // Done before the second node exists, so the first is certain to be the one holding the port.
  post(*a, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  ASSERT_TRUE(testing::WaitForPort(port, 5000));

  const std::string loop = R"({"language":"python3","type":"cmd","process_count":2,"fail_try_count":-1,)"
                           R"("code":"import time\nwhile True:\n    time.sleep(0.1)\n"})";
  const int64_t daemon = create(*a, Node("d", "daemon", "", loop));
  post(*a, "/v1/workflow/run", R"({"id":)" + std::to_string(daemon) + "}");
  auto db = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The run's uid is read from the shared database; the stop request below needs it.
  auto row = (*db)->QueryRow("select uid from execution where workflow_id=?", {daemon});
  ASSERT_TRUE(row.ok()) << row.status().message();
  const std::string uid = row->Text("uid");
  ASSERT_TRUE(testing::Eventually([&] { return MarkedIn(a->dir().path()).size() == 2; },
                                  std::chrono::seconds(10)))
      << "the only node takes the run"
      << a->Output().substr(a->Output().size() > 6000 ? a->Output().size() - 6000 : 0);
  // Kept for comparison after the second node starts: the same two pids mean that nothing was
  // killed or started anew.
  const auto pids = MarkedIn(a->dir().path());

  // The second node: its start-up fails to listen on the held port and leaves the run alone.
  ServerProcess b({.conf = conf(2), .own_copy = true});
  ASSERT_TRUE(b.started()) << b.Output();
  folders.push_back(b.folder());
  // Both nodes run on this machine and want the same loopback port, so the second one's attempt
  // must fail. Waiting for its message puts the pid check after that part of its start-up.
  EXPECT_TRUE(testing::Eventually([&] {
    return b.Output().find("TCPServer listen:") != std::string::npos;
  })) << b.Output();
  EXPECT_EQ(MarkedIn(a->dir().path()), pids);

  // Sent to the second node while the processes belong to the first, so the stop has to cross
  // between nodes within two seconds.
  post(b, "/v1/execution/stop", R"({"uid":")" + uid + R"(","engine":"standard"})");
  EXPECT_TRUE(testing::Eventually([&] { return MarkedIn(a->dir().path()).empty(); },
                                  std::chrono::seconds(2)));
  post(b, "/v1/workflow/enabled", R"({"id":)" + std::to_string(socket) + "}");
  EXPECT_TRUE(testing::Eventually([&] { return !testing::WaitForPort(port, 10); }))
      << "closed on the announcement";
  // Stops the first node while the second still runs; left to scope exit, it would be destroyed
  // after the second.
  a.reset();
}

}  // namespace
}  // namespace vireon::cmd
