// A daemon's output is held as a script's is: whole up to the script runner's limit (64 MiB
// a stream), and a run that writes more fails with the runner's error, for a daemon node's run
// on both engines and for a standalone slot's process.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Ends the marked script processes started from dir (slots the server keeps running).
void KillMarkedIn(const std::string& dir) {
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const int64_t pid = std::atoll(e->d_name);
    if (pid <= 0) continue;
    const std::string cmd = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    const size_t a = cmd.find('\0');
    if (a != std::string::npos && cmd.compare(a + 1, dir.size() + 14, dir + "/[vireonhub]##") == 0)
      ::kill(static_cast<pid_t>(-pid), SIGKILL);
  }
  if (proc) ::closedir(proc);
}

class DaemonOutput : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n", .own_copy = true});
    ASSERT_TRUE(server_->started()) << server_->Output();
    cookie_ = server_->SignIn("alice");
  }
  void TearDown() override {
    if (server_) KillMarkedIn(server_->dir().path());
  }
  Json Post(const std::string& path, const std::string& body) {
    testing::HttpClient client(server_->Base());
    auto j = json::Parse(client.Call("POST", path, body, {cookie_}).body);
    EXPECT_TRUE(j.ok() && !(*j)["response"].contains("error")) << path << " " << (j.ok() ? j->dump() : "");
    return j.ok() ? (*j)["response"] : Json();
  }
  std::string Workflow(const std::string& code) {
    const std::string params = Json{{"language", "python3"}, {"type", "cmd"}, {"process_count", 1},
                                    {"fail_try_count", -1}, {"code", code}}
                                   .dump();
    return R"({"name":"d","desc":"","engine":")" + GetParam() + R"(","apps":[)" + Node("d", "daemon", "", params) +
           "]}";
  }
  // The run's one daemon run-log row once it has ended: status, error and the output's size,
  // first and last bytes.
  struct Row {
    std::string status, error, output;
  };
  Row Ended(const std::string& uid) {
    Row row;
    testing::Eventually(
        [&] {
          auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
          if (!db.ok()) return false;
          auto r = (*db)->QueryRow("select status, error, output from daemon_run_log where execution_uid=?", {uid});
          if (!r.ok() || r->Text("status") == "doing") return false;
          row = {r->Text("status"), r->Text("error"), r->Text("output")};
          return true;
        },
        std::chrono::seconds(30));
    return row;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
};

TEST_P(DaemonOutput, ANodesRunKeepsItsOutputUpToTheLimitAndFailsPastIt) {
  // 2 MiB are kept whole; 65 MiB end the run with the runner's error.
  Json two = Post("/v1/workflow/test",
                  Workflow("import sys\nsys.stdout.write('<' + 'x' * (2 << 20) + '>')\n"));
  Row row = Ended(two.value("uid", std::string()));
  EXPECT_EQ(row.status, "done") << row.error << server_->Output();
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.output.size(), (size_t{2} << 20) + 2);
  EXPECT_TRUE(row.output.starts_with("<x") && row.output.ends_with("x>"));

  Json big = Post("/v1/workflow/test",
                  Workflow("import sys\nblock = 'x' * (1 << 20)\nfor _ in range(65):\n    sys.stdout.write(block)\n"));
  row = Ended(big.value("uid", std::string()));
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.error, "the script's output passed 64 MiB");
  EXPECT_TRUE(row.output.size() < 64) << row.output.size();
}

// A slot's process that writes past the limit is ended, and says why. Slots do not depend on
// the engine.
class DaemonSlotOutput : public DaemonOutput {};

TEST_P(DaemonSlotOutput, PastTheLimitASlotEndsWithTheRunnersError) {
  Json made = Post("/v1/workflow/create",
                   Workflow("import sys, time\nblock = 'x' * (1 << 20)\nfor _ in range(65):\n"
                            "    sys.stdout.write(block)\nsys.stdout.flush()\ntime.sleep(120)\n"));
  const std::string id = std::to_string(made.value("id", int64_t{0}));
  Post("/v1/workflow/enabled", R"({"id":)" + id + "}");
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return server_->Output().find("return error:the script's output passed 64 MiB") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << server_->Output();
  Post("/v1/workflow/enabled", R"({"id":)" + id + "}");
}

INSTANTIATE_TEST_SUITE_P(Engines, DaemonOutput, ::testing::Values("standard", "fast"));
INSTANTIATE_TEST_SUITE_P(Standard, DaemonSlotOutput, ::testing::Values("standard"));

}  // namespace
}  // namespace vireon::cmd
