// The "daemon" and "socket" trigger nodes run through the real queues.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <mutex>
#include <thread>

#include "engine/engine_fixture.h"
#include "global/identity.h"
#include "models/api.h"
#include "models/daemon.h"
#include "utils/files.h"
#include "pkg/daemon/daemon.h"
#include "storage/database.h"
#include "testing/temp_dir.h"

namespace vireon::engine::testing {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;
using vireon::testing::ReadFile;

// Tells whether a process still runs, from its /proc stat line. The state letter sits two
// characters after the closing bracket of the command name, and the search goes from the end
// because the name may itself hold brackets: in "12 (a) b) Z 1" the last bracket leads to Z. A
// zombie counts as dead, since it has ended and only waits to be reaped.
bool Alive(int64_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return !(close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// Runs daemon and socket nodes through the engine with real script processes but no real pauses.
// The daemon options are process-wide and point into this fixture, so SetUp installs them and
// TearDown must clear them before the members go away.
class TriggerNodeTest : public EngineTest {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam().redis},
              {.register_models =
                   [] {
                     if (Status st = models::RegisterExecutionModels(); !st.ok()) return st;
                     if (Status st = models::RegisterDaemonModels(); !st.ok()) return st;
                     return storage::RegisterStorageModels();
                   },
               .redis_locks = true});
    if (!getenv("ENGINE_TEST_LOG")) log::SetLevel(log::Level::kError);
    daemon::Options o;
    o.script_dir = scripts_.path();
    o.standalone = false;
    o.local_ip = "10.1.1.1";
    o.group = &group_;
    // Records the requested pause instead of waiting, which keeps restart tests fast. It is called
    // from the threads that run the scripts, hence the lock.
    o.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d.count());
    };
    daemon::Configure(std::move(o));
    global::LocalIp = "10.1.1.1";
  }
  void TearDown() override {
    // A negative pid signals the whole process group, so children started by a script die with it.
    // This comes before the join because a thread in the group may still be waiting for its
    // script.
    for (const auto& m : daemon::ScanMarked()) ::kill(static_cast<pid_t>(-m.pid), SIGKILL);
    group_.StopAndJoin();
    // Drops the sleep callback and the pointer to group_, but only after the join, when no thread
    // of the group can use them any more.
    daemon::Configure({});
    EngineTest::TearDown();
  }

  // Builds a daemon node from defaults, with extra laid over them key by key: {"process_count", 2}
  // replaces the 1 and leaves the rest as it was.
  base::AppData DaemonNode(const std::string& code, base::Json extra) {
    base::Json p = {{"language", "python3"}, {"type", "cmd"}, {"code", code}, {"process_count", 1},
                    {"fail_try_count", -1}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return Node("d", "daemon", {}, p);
  }
  // Reads the run rows in the order they were created. A failed query gives an empty list, which
  // the size checks in the tests then report.
  std::vector<models::DaemonRunLog> RunLogs() {
    auto rows = db_->Query("select id from daemon_run_log order by id");
    std::vector<models::DaemonRunLog> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out.push_back(*models::GetDaemonRunLog(r.Int("id")));
    return out;
  }

  // A run drained on another thread: stopped and joined on every way out of the test.
  struct StopOnExit {
    TriggerNodeTest* test;
    std::string uid;
    // A reference, so the thread must be declared before this guard. The guard is then destroyed
    // first and joins it; destroying a thread that is still joinable would terminate the program.
    std::thread& runner;
    void Join() {
      // Makes a second call harmless: a test may join early to read its results, and the
      // destructor then does nothing.
      if (!runner.joinable()) return;
      (void)models::SetExecutionStatusCache(uid, test->engine(), "stop");
      runner.join();
    }
    ~StopOnExit() { Join(); }
  };

  vireon::testing::TempDir scripts_;
  utils::ThreadGroup group_;
  std::mutex mu_;
  // Milliseconds of each requested pause, guarded by mu_.
  std::vector<int64_t> pauses_;
};

TEST_P(TriggerNodeTest, EachSlotRunsTheScriptWithItsParameters) {
  const std::string code =
      "import sys, json\nprint(json.dumps({'argv': sys.argv[1:], 'script': sys.argv[0].rsplit('/', 1)[1]}))\n";
  std::string uid = Start(Graph({DaemonNode(code, {{"process_count", 2}, {"params", {"a", "b c"}}})}));
  Drain();
  EXPECT_EQ(Result(uid).status, "done");
  auto logs = RunLogs();
  ASSERT_EQ(logs.size(), 2u);
  std::set<std::string> scripts;
  for (const auto& l : logs) {
    EXPECT_EQ(l.Status, "done") << l.Error;
    EXPECT_EQ(l.ExecutionUid, uid);
    EXPECT_EQ(l.ExecuteIp, "10.1.1.1");
    auto out = json::Parse(l.Output);
    ASSERT_TRUE(out.ok()) << l.Output;
    // "b c" arrives as a single argument, so parameters are not split at spaces.
    EXPECT_EQ((*out)["argv"], base::Json::parse(R"(["a","b c"])"));
    EXPECT_EQ((*out)["script"], l.Filename);
    // Keeps what follows the last "##" of the file name: the slot in brackets, then 7 and the node
    // id, as in "[0]_7_d.py".
    scripts.insert(l.Filename.substr(l.Filename.rfind("##") + 2));
  }
  // Compared as a set because the two slots may log in either order.
  EXPECT_EQ(scripts, (std::set<std::string>{"[0]_7_d.py", "[1]_7_d.py"}));
  EXPECT_TRUE(daemon::ScanMarked().empty());
  EXPECT_FALSE(utils::Exists(scripts_.File(logs[0].Filename))) << "the script goes with its run";
}

TEST_P(TriggerNodeTest, FileParametersGoOneFileEachInOrder) {
  const std::string code = "import sys, json\nprint(json.dumps([open(p).read() for p in sys.argv[1:]]))\n";
  // With type "file" the script receives paths rather than values, so it has to open each one to
  // print the parameter.
  std::string uid = Start(Graph({DaemonNode(code, {{"type", "file"}, {"params", {"x", "y"}}})}));
  Drain();
  auto logs = RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Output, R"(["x","y"])");
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(scripts_.path())) (void)e, ++left;
  EXPECT_EQ(left, 0) << "script and parameter files are removed";
}

// A fail_try_count of 2 allows two restarts after the first run, so a script that keeps failing
// leaves three rows. A script that succeeds is not restarted, and an unsupported language leaves a
// single error row even with a count of -1.
TEST_P(TriggerNodeTest, RestartsFollowFailTryCountWithPausesAfterQuickFailures) {
  struct Case {
    base::Json extra;
    size_t runs;
    std::string status;
  };
  const Case cases[] = {
      {{{"code", "import sys\nsys.stderr.write('boom')\nsys.exit(1)"}, {"fail_try_count", 2}}, 3, "error"},
      {{{"code", "print(1)"}, {"fail_try_count", -1}}, 1, "done"},
      {{{"language", "ruby"}}, 1, "error"},
  };
  for (const auto& c : cases) {
    (void)db_->Exec("delete from daemon_run_log");
    {
      std::lock_guard lock(mu_);
      // Each case must see only its own pauses, just as it sees only its own rows.
      pauses_.clear();
    }
    std::string uid = Start(Graph({DaemonNode("", c.extra)}));
    Drain();
    EXPECT_EQ(Result(uid).status, "done") << "the node always finishes";
    auto logs = RunLogs();
    ASSERT_EQ(logs.size(), c.runs) << c.extra.dump();
    for (const auto& l : logs) EXPECT_EQ(l.Status, c.status) << c.extra.dump();
    if (c.status == "error" && c.runs > 1) {
      EXPECT_EQ(logs[0].Error, "boom");
      std::lock_guard lock(mu_);
      // The pause grows by a second each time: 1000 ms before the second run, 2000 ms before the
      // third. Nothing follows the last failure, as no restart is left.
      EXPECT_EQ(pauses_, (std::vector<int64_t>{1000, 2000})) << "a quick failure pauses before its restart";
    }
  }
}

TEST_P(TriggerNodeTest, AStoppedExecutionEndsItsProcessesAndTheirChildren) {
  // Each script starts a long sleeping child and writes that child's pid to a file named after its
  // slot. The slice [-10:-3] takes "[0]_7_d" from a path ending in "[0]_7_d.py", so the two slots
  // don't overwrite each other.
  const std::string code =
      "import os, subprocess, sys, time\n"
      "p = subprocess.Popen(['sh', '-c', 'sleep 300'])\n"
      "open(os.path.dirname(sys.argv[0]) + '/child-' + sys.argv[0][-10:-3], 'w').write(str(p.pid))\n"
      "while True:\n    time.sleep(0.05)\n";
  std::string uid = Start(Graph({DaemonNode(code, {{"process_count", 2}, {"fail_try_count", 0}})}));
  // Drain blocks while the scripts loop, so it gets its own thread and the test can stop the
  // execution meanwhile.
  std::thread runner([&] { Drain(); });
  StopOnExit stop_on_exit{this, uid, runner};
  ASSERT_TRUE(Eventually([&] { return daemon::ScanMarked().size() == 2; }));
  std::vector<int64_t> children;
  ASSERT_TRUE(Eventually([&] {
    // The check is repeated until it holds, so pids gathered by an earlier attempt must go.
    children.clear();
    for (const auto& e : std::filesystem::directory_iterator(scripts_.path()))
      if (e.path().filename().string().starts_with("child-")) {
        const std::string text = ReadFile(e.path());
        // The file exists, still empty, for a moment before the pid is written, and stoll would
        // throw on empty text.
        if (!text.empty()) children.push_back(std::stoll(text));
      }
    return children.size() == 2;
  }));
  ASSERT_TRUE(models::SetExecutionStatusCache(uid, engine(), "stop").ok());
  // Both the scripts and the children they started must be gone within a second, though each child
  // would sleep for 300.
  EXPECT_TRUE(Eventually([&] {
    return daemon::ScanMarked().empty() && !Alive(children[0]) && !Alive(children[1]);
  }, 1s));
  // Joining first lets the run finish writing its rows before they are read.
  stop_on_exit.Join();
  auto logs = RunLogs();
  ASSERT_EQ(logs.size(), 2u) << "no restart after the stop";
  for (const auto& l : logs) {
    EXPECT_EQ(l.Status, "error");
    EXPECT_EQ(l.Error, "execute command Canceled");
  }
}

TEST_P(TriggerNodeTest, ASecondExecutionIsRefusedWhileTheFirstRuns) {
  const std::string code = "import time\nwhile True:\n    time.sleep(0.05)\n";
  std::string first = Start(Graph({DaemonNode(code, {})}));
  std::thread runner([&] { Drain(); });
  StopOnExit stop_on_exit{this, first, runner};
  // The first script must be running before the second execution starts, otherwise either could be
  // the one refused.
  ASSERT_TRUE(Eventually([&] { return daemon::ScanMarked().size() == 1; }));
  (void)Start(Graph({DaemonNode(code, {})}));
  // The runner thread is still held by the first execution, so a second one takes the new
  // execution from the queue.
  std::thread again([&] { Drain(); });
  again.join();  // refused at once: Run finishes
  EXPECT_EQ(RunLogs().size(), 1u) << "the refused run's row is deleted";
  ASSERT_TRUE(models::SetExecutionStatusCache(first, engine(), "stop").ok());
  stop_on_exit.Join();
  EXPECT_TRUE(daemon::ScanMarked().empty());
}

TEST_P(TriggerNodeTest, TheSocketNodeOutputsItsEvent) {
  const std::string event = R"({"Action":"Data","Data":"ping","Addr":"127.0.0.1:4000"})";
  std::string uid = Start(Graph({Node("s", "socket", {}, {{"type", "udp"}, {"host", "127.0.0.1"}, {"port", "1"}})}),
                          "socket", event);
  Drain();
  auto out = Result(uid);
  ASSERT_TRUE(out.nodes.count("s"));
  ASSERT_EQ(out.nodes["s"].output.size(), 1u);
  // The event that triggered the execution comes out unchanged as the node's output.
  EXPECT_EQ(out.nodes["s"].output[0], base::Json::parse(event));
  // A buffer size that is no number refuses the node.
  std::string bad = Start(Graph({Node("s", "socket", {}, {{"buffer_size", "abc"}})}), "socket", event);
  Drain();
  EXPECT_EQ(Result(bad).nodes["s"].status, "error");
}

TEST_P(TriggerNodeTest, UnderEnableScriptUserTheScriptRunsAsTheOwnersAccount) {
  // Only root may switch to another account, so without it the test is skipped, not failed.
  if (::geteuid() != 0 || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs root and /usr/bin/python3";
  ASSERT_EQ(::chmod(scripts_.path().c_str(), 0755), 0);  // the account reads its script there
  // Starts from the options set up by the fixture and changes the account lookup alone, so the
  // script folder and the recorded pauses stay in place.
  daemon::Options o = daemon::Current();
  std::string asked;
  // Stands in for the real account lookup: it notes which owner was asked for and returns a fixed
  // uid, which the script then prints.
  o.account = [&](const std::string& user) -> vireon::Result<uint32_t> {
    asked = user;
    return uint32_t{4242001};
  };
  daemon::Configure(std::move(o));
  env::RunTimeCmdFlag.EnableScriptUser = true;
  // The system's interpreter: one below the server's home folder is not the account's to run.
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  std::string uid = Start(Graph({DaemonNode("import os\nprint(os.getuid())\n", {})}));
  Drain();
  ::setenv("PATH", path.c_str(), 1);
  // The flag is process-wide, so it is put back before the checks, where a failing ASSERT would
  // leave the test early.
  env::RunTimeCmdFlag.EnableScriptUser = false;
  auto logs = RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Output, "4242001\n") << logs[0].Error;
  EXPECT_EQ(asked, "alice");
}

INSTANTIATE_TEST_SUITE_P(Sides, TriggerNodeTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}, Side{"fast", false}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
