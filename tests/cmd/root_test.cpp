/*
 * Checks how the server starts, serves and stops. The port rules are tested by calling the
 * function in the test process; the rest runs the real executable, either to its end with its
 * output captured or in the background as a ServerProcess. The shutdown tests write rows into the
 * server's SQLite file, send a signal, wait for the exit and then judge by the output, the
 * database and the files left behind. The order matters: the rows must be in place before the
 * signal, and the results are read after the process has ended.
 */
#include "cmd/root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/server_process.h"
#include "env/settings.h"
#include "storage/database.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"

namespace vireon::cmd {
namespace {

// The function works on the global flags, reading and rewriting both host and port. A port in the
// URL wins over the one from the file: 8080 in the URL with 9000 in the file gives 8080. A file
// port of 8080 is appended to a host without one, while 80 is left off.
TEST(ApplyPublicHostPort, PortRules) {
  struct Case {
    const char* host;
    int64_t port_in_file;
    bool ok;
    // The two expected values after the call count for accepted cases alone; refused ones leave
    // the loop before they are compared.
    const char* host_after;
    int64_t port_after;
  } cases[] = {
      {"http://localhost", 80, true, "http://localhost", 80},
      {"http://localhost:8080", 80, true, "http://localhost:8080", 8080},
      {"http://localhost", 8080, true, "http://localhost:8080", 8080},
      {"http://localhost:8080", 9000, true, "http://localhost:8080", 8080},
      {"localhost:9000", 8080, true, "localhost:9000:8080", 8080},  // no scheme: port not taken
      {"localhost:9000", 80, true, "localhost:9000", 80},
      {"http://localhost:8080/path", 80, false, "", 0},
      {"http://localhost:", 80, false, "", 0},
  };
  for (const auto& c : cases) {
    // Both flags are set afresh for each case, since the call before may have changed them.
    env::RunTimeCmdFlag.PublicHost = c.host;
    env::RunTimeCmdFlag.httpport = c.port_in_file;
    std::string error;
    ASSERT_EQ(ApplyPublicHostPort(&error), c.ok) << c.host;
    if (!c.ok) {
      EXPECT_EQ(error, std::string(c.host) + " invalid port");
      continue;
    }
    EXPECT_EQ(env::RunTimeCmdFlag.PublicHost, c.host_after) << c.host;
    EXPECT_EQ(env::RunTimeCmdFlag.httpport, c.port_after) << c.host;
  }
}

// The outcome of one finished run: the exit code, or -1 if the shell did not exit normally, and
// standard output and error mixed together.
struct ProcessRun {
  int status;
  std::string output;
};

// Runs the executable in a folder of its own with the given settings file.
ProcessRun RunVireon(const testing::TempDir& dir, const std::string& conf, const std::string& args) {
  // With empty settings no file is written, so the executable starts without a conf/app.conf from
  // this call.
  if (!conf.empty()) dir.Write("conf/app.conf", conf);
  // The shell changes into the temporary folder first, so relative paths used by the executable
  // land there. The arguments are not quoted and the shell splits them at spaces.
  std::string cmd = "cd '" + dir.path() + "' && '" VIREON_BINARY "' " + args + " 2>&1";
  ProcessRun run{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  // The loop above has read to the end of the output, so the child cannot be stuck on a full pipe
  // while pclose waits for it. The result is a raw wait status: on Linux an exit code of 2 arrives
  // as 512, and the macros turn it back into 2.
  int raw = ::pclose(p);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(Process, CommandLineOutcomes) {
  testing::TempDir dir;
  // An unknown option ends with 1, while an address that parses as an option but has a bad port
  // ends with 2 further down.
  ProcessRun bad = RunVireon(dir, "", "--no-such-option");
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_NE(bad.output.find("no-such-option"), std::string::npos) << bad.output;

  ProcessRun help = RunVireon(dir, "", "-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Set server's address. Usage: ./vireon -d http://localhost:8080"),
            std::string::npos);
  EXPECT_EQ(help.output.find("PID=>"), std::string::npos) << "help must start nothing";

  ProcessRun port = RunVireon(dir, "", "-d http://localhost:8080/x");
  EXPECT_EQ(port.status, 2);
  EXPECT_NE(port.output.find("http://localhost:8080/x invalid port"), std::string::npos);
}

TEST(Process, ServesAndStopsInOrderOnASignal) {
  // Each signal gets a new server and folder, as a process can be stopped just once.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ServerProcess server({.conf = "LocalIp = 10.0.0.5\n"});
    ASSERT_TRUE(server.started()) << server.Output();
    testing::HttpClient client(server.Base());
    auto config = client.Call("GET", "/config/config.js");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.body, "window.g = {baseURL:'http://localhost:" + std::to_string(server.port()) + "'}");
    {
      // A workflow marked as running on this node.
      auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
      ASSERT_TRUE(db.ok()) << db.status().message();
      // The address equals LocalIp in the settings above, which is what marks the workflow as
      // running on this node.
      auto ins = (*db)->Exec("insert into workflow (name, user, apps, execute_ip) values ('w', 'u', '{}', '10.0.0.5')");
      ASSERT_TRUE(ins.ok()) << ins.status().message();
    }

    server.process().Signal(sig);
    server.process().Signal(sig);  // a second signal changes nothing
    EXPECT_EQ(server.process().WaitExit(10000), 0) << sig;
    std::string out = server.Output();
    EXPECT_NE(out.find("local ip:10.0.0.5"), std::string::npos) << out;
    // First and last position are the same when the line occurs once, but also when it is missing,
    // as both are then npos. The next check excludes that case.
    EXPECT_EQ(out.find("end of monitoring signal"), out.rfind("end of monitoring signal")) << "the steps ran once";
    EXPECT_NE(out.find("end of monitoring signal"), std::string::npos) << out;
    // The steps in order: no new work once the request side work is joined, this node's
    // unfinished runs ended, and the remaining background threads joined last.
    size_t at = 0;
    // Listed in the order the steps must appear. Each name is looked up in the output and its
    // position must lie beyond the one before, so two swapped steps fail.
    for (const char* step : {"join background tasks", "stop the queue consumers", "reset running marks",
                             "end unfinished executions", "save fast execution logs", "stop the change listener",
                             "stop the background tasks"}) {
      const size_t next = out.find(std::string("shutdown step ") + step);
      ASSERT_NE(next, std::string::npos) << step << "\n" << out;
      EXPECT_LT(at, next) << step;
      at = next;
    }
    // After the loop this is the position of the last step, so the closing line must come after
    // the whole sequence.
    EXPECT_LT(at, out.find("end of monitoring signal"));
    auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->QueryRow("select count(*) as cnt from workflow where execute_ip<>''")->Int("cnt"), 0)
        << "running marks cleared";
    // No fast run took place, so the file holds an empty array; it is written all the same.
    EXPECT_EQ(testing::ReadFile(server.dir().File("files/fast_execution_logs.json")), "[]")
        << "without Redis the recent fast runs are saved";
  }
}

// The counterpart of the test above: with Redis configured, shutdown has one more step, resetting
// unfinished executions, and the file of fast runs is not written.
TEST(Process, WithRedisShutdownResetsRunsAndWritesNoFile) {
  testing::RedisServer redis;
  ServerProcess server({.conf = "LocalIp = 10.0.0.5\nRedisIp = 127.0.0.1\nRedisPort = " +
                                 std::to_string(redis.port()) + "\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  {
    // A run of today that this node was running, and one of another node.
    auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (const char* sql : {"insert into execution (id, uid, name, user, status, apps) values "
                            "(71, 'mine', 'mine', 'alice', 'doing', '{}'), (72, 'other', 'other', 'alice', 'doing', '{}')",
                            "insert into app_inst (execution_uid, execute_ip) values ('mine', '10.0.0.5'), "
                            "('other', '10.0.0.6')"}) {
      auto r = (*db)->Exec(sql);
      ASSERT_TRUE(r.ok()) << r.status().message();
    }
  }
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().WaitExit(10000), 0);
  std::string out = server.Output();
  // The logged text is the id directly followed by the uid, so run 71 with uid "mine" reads
  // "71mine".
  EXPECT_NE(out.find("ResetUnFinishedExecutionByExecuteIp=>71mine"), std::string::npos) << out;
  EXPECT_EQ(out.find("ResetUnFinishedExecutionByExecuteIp=>72"), std::string::npos) << out;
  // Redis's copies are cleaned before the runs are ended; another node's run is left alone.
  EXPECT_LT(out.find("shutdown step reset unfinished executions"), out.find("shutdown step end unfinished executions"))
      << out;
  auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
  ASSERT_TRUE(db.ok());
  // The other node may still be working on run 72, so its status must survive this node's
  // shutdown.
  EXPECT_EQ((*db)->QueryRow("select status from execution where id=72")->Text("status"), "doing");
  EXPECT_FALSE(std::filesystem::exists(server.dir().File("files/fast_execution_logs.json")));
}

TEST(Process, RedisConfiguredButDownStillServes) {
  // Nothing is started on this port, so connecting to Redis fails; the server must still start,
  // answer and stop with 0.
  ServerProcess server({.conf = "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(testing::FreePort()) + "\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  testing::HttpClient client(server.Base());
  EXPECT_EQ(client.Call("GET", "/config/config.js").status, 200);
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().WaitExit(10000), 0);
}

// Requests anyone can send, without signing in: none ends the process, reads outside static/
// or puts request text into a header.
TEST(Process, HostileRequestsWithoutSigningInAreRefusedAndTheServerGoesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.started()) << server.Output();
  testing::HttpClient client(server.Base());
  // Shows that a plain request for "/" succeeds, so the refusals below come from what each case
  // adds.
  ASSERT_EQ(client.Call("GET", "/").status, 200);
  // In the paths %00 is a zero byte and %0d%0a a line break. The range numbers have twenty digits,
  // more than 64 bits can hold: as a start the value lies beyond the file and gives 416, as an end
  // it is cut to the file's size and gives 206.
  struct Case {
    const char* path;
    std::string header;
    long status;
  } cases[] = {
      {"/", "X-Big: " + std::string(65534, 'v'), 431},
      {"/v1/user/info", "Cookie: " + std::string(100000, 'c'), 431},
      {"/..%00/", "", 400},
      {"/%00../conf/app.conf", "", 400},
      {"/x%0d%0aSet-Cookie:%20vireon_uid=S;%20Path=/%0d%0aX:/index.html", "", 400},
      {"/", "Range: bytes=99999999999999999999-", 416},
      {"/", "Range: bytes=0-99999999999999999999", 206},
  };
  for (const auto& k : cases) {
    // A new client for each case, so a connection closed after a refusal cannot disturb the next
    // one.
    testing::HttpClient c(server.Base());
    auto r = c.Call("GET", k.path, "", k.header.empty() ? std::vector<std::string>{} : std::vector{k.header});
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.header.substr(0, 40);
    // If the decoded line break from the path reached a response header, the text after it would
    // appear here as a cookie.
    EXPECT_FALSE(r.headers.contains("set-cookie")) << k.path;
    EXPECT_EQ(r.body.find("conf/"), std::string::npos) << k.path;
    EXPECT_EQ(r.body.find("httpport"), std::string::npos) << k.path;
  }
  // Asked through the first client after all the cases, to show that the same process is still
  // serving.
  EXPECT_EQ(client.Call("GET", "/config/config.js").status, 200);
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().WaitExit(10000), 0) << server.Output();
}

TEST(Process, APortInUseIsAFailedStart) {
  ServerProcess first;
  ASSERT_TRUE(first.started());
  // Takes the port the first server is already listening on; first must stay alive until the
  // checks are done.
  ServerProcess second({.conf = "", .port = first.port()});
  EXPECT_FALSE(second.started()) << "the first one's listener is not the second's";
  // The failed start ends the process by itself, without a signal, and with the same code 2 as an
  // invalid port.
  EXPECT_EQ(second.process().WaitExit(10000), 2) << second.Output();
}

}  // namespace
}  // namespace vireon::cmd
