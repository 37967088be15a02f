#include "cmd/root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "env/settings.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::cmd {
namespace {

TEST(ApplyPublicHostPort, PortRules) {
  struct Case {
    const char* host;
    int64_t port_in_file;
    bool ok;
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

struct ProcessRun {
  int status;
  std::string output;
};

// Runs the executable in a folder of its own with the given settings file.
ProcessRun RunVireon(const testing::TempDir& dir, const std::string& conf, const std::string& args) {
  if (!conf.empty()) dir.Write("conf/app.conf", conf);
  std::string cmd = "cd '" + dir.path() + "' && '" VIREON_BINARY "' " + args + " 2>&1";
  ProcessRun run{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int raw = ::pclose(p);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(Process, CommandLineOutcomes) {
  testing::TempDir dir;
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
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir;
    int port = testing::FreePort();
    dir.Write("conf/app.conf", "httpport = " + std::to_string(port) + "\nLocalIp = 10.0.0.5\n");
    std::string cmd = "cd '" + dir.path() + "' && exec '" VIREON_BINARY "'";
    testing::Subprocess server({"sh", "-c", cmd}, dir.File("out.log"));
    ASSERT_TRUE(testing::WaitForPort(port, 10000)) << testing::ReadFile(dir.File("out.log"));

    testing::HttpClient client("http://127.0.0.1:" + std::to_string(port));
    auto config = client.Call("GET", "/config/config.js");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.body, "window.g = {baseURL:'http://localhost:" + std::to_string(port) + "'}");

    server.Signal(sig);
    server.Signal(sig);  // a second signal changes nothing
    EXPECT_EQ(server.WaitExit(10000), 0);
    std::string out = testing::ReadFile(dir.File("out.log"));
    EXPECT_NE(out.find("local ip:10.0.0.5"), std::string::npos) << out;
    EXPECT_NE(out.find("end of monitoring signal"), std::string::npos) << out;
  }
}

TEST(Process, RedisConfiguredButDownStillServes) {
  testing::TempDir dir;
  int port = testing::FreePort();
  dir.Write("conf/app.conf", "httpport = " + std::to_string(port) + "\nRedisIp = 127.0.0.1\nRedisPort = " +
                                 std::to_string(testing::FreePort()) + "\n");
  std::string cmd = "cd '" + dir.path() + "' && exec '" VIREON_BINARY "'";
  testing::Subprocess server({"sh", "-c", cmd}, dir.File("out.log"));
  ASSERT_TRUE(testing::WaitForPort(port, 10000)) << testing::ReadFile(dir.File("out.log"));
  testing::HttpClient client("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(client.Call("GET", "/config/config.js").status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0);
}

TEST(Process, APortInUseIsAFailedStart) {
  testing::TempDir dir;
  int port = testing::FreePort();
  dir.Write("conf/app.conf", "httpport = " + std::to_string(port) + "\n");
  std::string cmd = "cd '" + dir.path() + "' && exec '" VIREON_BINARY "'";
  testing::Subprocess first({"sh", "-c", cmd}, dir.File("first.log"));
  ASSERT_TRUE(testing::WaitForPort(port, 10000));
  testing::Subprocess second({"sh", "-c", cmd}, dir.File("second.log"));
  EXPECT_EQ(second.WaitExit(10000), 2) << testing::ReadFile(dir.File("second.log"));
}

}  // namespace
}  // namespace vireon::cmd
