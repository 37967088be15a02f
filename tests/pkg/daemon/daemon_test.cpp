/*
 * Tests the upkeep of long-running workflow scripts with real Python processes and a real
 * database. Rows of the daemon table, the slots, say how many processes a workflow wants and which
 * server runs each. A pass, CreateOrCloseLocalDaemonProcess, compares the rows with the marked
 * scripts running here, starts what is lacking and kills what does not belong. The fixture
 * switches the automatic delayed pass off and puts its own hook in place of the heartbeat's sleep,
 * so the tests decide when passes and heartbeats happen. Each test runs once on SQLite and once on
 * MySQL or MariaDB.
 */
#include "pkg/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "env/settings.h"
#include "models/daemon.h"
#include "models/db_util.h"
#include "models/workflow.h"
#include "pkg/process/process.h"
#include "utils/files.h"
#include "utils/time_source.h"
#include "testing/store_fixture.h"
#include "utils/json.h"

namespace vireon::daemon {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;
using vireon::testing::ReadFile;
using vireon::testing::TempDir;

// The address this server is configured with; a slot belongs to it when the row's execute_ip
// equals this.
constexpr const char* kIp = "10.9.8.7";

// A script that runs until killed; with a child, it starts "sh -c 'sleep 300'" and writes
// the child's pid to <marker folder>/child-<slot file>.
std::string LoopScript(bool with_child = false) {
  std::string s = "import os, sys, time\n";
  // sys.argv[0] is the script's path, so child.pid lands in the script folder. There is one such
  // file for the folder, so a test should start only one script with a child.
  if (with_child)
    s += "import subprocess\np = subprocess.Popen(['sh', '-c', 'sleep 300'])\n"
         "open(os.path.dirname(sys.argv[0]) + '/child.pid', 'w').write(str(p.pid))\n";
  return s + "while True:\n    time.sleep(0.05)\n";
}

// Builds a workflow's JSON with one daemon node for each entry, numbered d0, d1 and so on. The
// entries are pasted in as they are, so each must be valid JSON.
std::string Graph(std::vector<std::string> params) {
  std::string apps;
  int n = 0;
  for (const auto& p : params) {
    if (!apps.empty()) apps += ",";
    apps += R"({"instId":"d)" + std::to_string(n++) + R"(","template":"daemon","parameters":)" + p + "}";
  }
  return R"({"engine":"standard","apps":[)" + apps + "]}";
}

std::string DaemonParams(int count, const std::string& code) {
  // The code goes through json::Dump because its quotes and line breaks must be escaped inside the
  // JSON text.
  return R"({"language":"python3","type":"cmd","process_count":)" + std::to_string(count) +
         R"(,"code":)" + json::Dump(json::Json(code)) + "}";
}

// An empty stat means the process is gone. The state letter stands two characters behind the last
// ")", since the command name may hold one itself. A zombie counts as dead: it has ended and only
// waits to be reaped.
bool Alive(int64_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return !(close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// The fixture for both databases; the parameter is true for MySQL. It owns the script folder, the
// thread group the daemon code uses and the switches of the heartbeat hook.
class DaemonTest : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    // A process-wide setting that has to match the store opened next; TearDown puts it back to
    // sqlite3.
    env::RunTimeCmdFlag.DbDriver = GetParam() ? "mysql" : "sqlite3";
    OpenStore({.mysql = GetParam()}, {.register_models = [] {
                                         if (Status s = models::RegisterWorkflowStoreModels(); !s.ok()) return s;
                                         return models::RegisterDaemonModels();
                                       },
                                       .db_prefix = "daemon"});
    Configure(Standalone(true));
  }
  void TearDown() override {
    // The negative pid signals the whole process group, so children of a script left over by a
    // failed test go with it.
    for (const auto& m : ScanMarked()) ::kill(static_cast<pid_t>(-m.pid), SIGKILL);
    // The child is killed by its own pid as well, in case it outlived its script.
    if (!child_pid_.empty()) ::kill(std::stoi(child_pid_), SIGKILL);
    // Background tasks use the store and call the sleep hook, which points into this fixture, so
    // they are joined before the options are cleared and the store is closed.
    group_.StopAndJoin();
    Configure({});
    CloseStore();
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }

  // With false, the rows are kept up but no process is started for them, which suits tests that
  // look at the table alone or call ExecuteDaemonScript themselves.
  Options Standalone(bool standalone) {
    Options o;
    o.script_dir = scripts_.path();
    o.standalone = standalone;
    o.local_ip = kIp;
    o.group = &group_;
    o.reconcile_delay = std::chrono::milliseconds(-1);  // the test drives the passes
    o.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
      sleeps_.fetch_add(1);
      // The heartbeat's interval is the random one; the test's clock moves fast.
      EXPECT_GE(d.count(), 1000);
      EXPECT_LE(d.count(), 3999);
      // Five real milliseconds stand for one to four seconds, so heartbeats come quickly without
      // spinning.
      std::this_thread::sleep_for(stop.stop_requested() ? 0ms : 5ms);
      if (!hold_heartbeats_.load()) return;
      // Counts the heartbeats parked in the loop below. A parked one writes nothing until it is
      // released or stopped, so a test can change its row undisturbed.
      held_.fetch_add(1);
      while (hold_heartbeats_.load() && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
      held_.fetch_sub(1);
    };
    return o;
  }

  int64_t AddWorkflow(const std::string& graph, bool enabled = true, const std::string& name = "wf") {
    auto r = db_->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES (?,?,?,?,?,?)",
                       {name, std::string("ann"), enabled, std::string("daemon"), std::string("standard"), graph});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  void SetGraph(int64_t id, const std::string& graph) {
    ASSERT_TRUE(db_->Exec("UPDATE workflow SET apps=? WHERE id=?", {graph, id}).ok());
  }
  std::vector<models::DaemonSlot> Slots(int64_t id) {
    auto s = models::GetDaemonSlots(id);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::vector<models::DaemonSlot>{};
  }
  // The marked processes that belong to slots: their script names split into three parts, those of
  // daemon-node runs into four.
  std::vector<Marked> Slot3Processes() {
    std::vector<Marked> out;
    for (auto& m : ScanMarked())
      if (m.parts.size() == 3) out.push_back(m);
    return out;
  }
  // Sets the slot's last heartbeat back by the given age, so that a test need not wait for it to
  // grow old.
  void SetHeartbeat(int64_t slot, std::chrono::seconds ago) {
    auto t = models::StoredTime(*db_, utils::Now() - ago);
    ASSERT_TRUE(db_->Exec("UPDATE daemon SET last_heartbeat_time=? WHERE id=?", {t, slot}).ok());
  }

  TempDir scripts_;
  utils::ThreadGroup group_;
  std::atomic<int> sleeps_{0};
  std::atomic<bool> hold_heartbeats_{false};  // a hung process: its heartbeat writes nothing
  std::atomic<int> held_{0};
  std::string child_pid_;
};

TEST_P(DaemonTest, TheSlotCountFollowsTheConfigurationNewestGoFirst) {
  Configure(Standalone(false));  // rows only: no process is started
  const int64_t id = AddWorkflow(Graph({DaemonParams(3, "")}));
  EnableOrDisableDaemon(id, true);
  auto three = Slots(id);
  ASSERT_EQ(three.size(), 3u);
  for (const auto& s : three) EXPECT_EQ(s.ExecuteIp, "") << "outside standalone mode nobody runs a slot";
  SetGraph(id, Graph({DaemonParams(1, "")}));
  EnableOrDisableDaemon(id, true);
  auto one = Slots(id);
  ASSERT_EQ(one.size(), 1u);
  // Slots come newest first, so the last of the three is the oldest.
  EXPECT_EQ(one[0].Id, three.back().Id) << "the oldest slot stays";
  EnableOrDisableDaemon(id, false);
  EXPECT_TRUE(Slots(id).empty());

  // A deleted workflow still loses its slots; a count above 0 for it is an error.
  EnableOrDisableDaemon(id, true);
  ASSERT_TRUE(db_->Exec("DELETE FROM workflow WHERE id=?", {id}).ok());
  // The failed call leaves the table as it was: the next check still finds one slot.
  EXPECT_FALSE(CreateOrUpdateDaemonList(id, 2).ok());
  EXPECT_EQ(Slots(id).size(), 1u);
  EXPECT_TRUE(CreateOrUpdateDaemonList(id, 0).ok());
  EXPECT_TRUE(Slots(id).empty());
}

TEST_P(DaemonTest, TheConfigurationIsReadFromTheLastNodeThatHasIt) {
  struct Case {
    std::vector<std::string> nodes;
    int64_t count;
    std::string language;
  };
  // Count and language are looked up separately. In the first row the second node gives the count
  // 4 but no language, so "php" stays from the first. The text "2" counts as 2, true as 0, and 2.9
  // is cut to 2.
  const Case cases[] = {
      {{R"({"process_count":1,"language":"php"})", R"({"process_count":4})"}, 4, "php"},
      {{R"({"process_count":"2","language":"python3"})"}, 2, "python3"},
      {{R"({"process_count":true})"}, 0, ""},
      {{R"({"process_count":2.9})"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto got = models::GetDaemonConfig(AddWorkflow(Graph(c.nodes)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->count, c.count) << c.nodes[0];
    EXPECT_EQ(got->language, c.language) << c.nodes[0];
  }
  auto broken = models::GetDaemonConfig(AddWorkflow("not json"));
  EXPECT_FALSE(broken.ok());
}

TEST_P(DaemonTest, RunningSlotsHaveAPlaceNoCommandAndAFreshHeartbeat) {
  Configure(Standalone(false));
  const int64_t id = AddWorkflow(Graph({DaemonParams(4, "")}));
  EnableOrDisableDaemon(id, true);
  auto s = Slots(id);
  ASSERT_EQ(s.size(), 4u);
  for (auto& row : s) {
    row.ExecuteIp = kIp;
    ASSERT_TRUE(models::UpdateDaemon(row).ok());
  }
  // Each of the first three slots now breaks one condition: slot 0 has a pending command, slot 1
  // loses its place and slot 2 has a heartbeat 121 s old. Only slot 3 still counts as running.
  ASSERT_TRUE(models::MarkDaemonStop(s[0].Id).ok());
  ASSERT_TRUE(models::ResetDaemonId(s[1].Id).ok());
  SetHeartbeat(s[2].Id, 121s);
  auto running = models::GetRunningDaemonList(id);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Id, s[3].Id);
  EXPECT_EQ(models::GetRunningDaemonListByIp(kIp).size(), 1u);
  // The heartbeat reads and clears the command.
  auto cmd = models::GetDaemonCmdAndHeartbeat(s[0].Id);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, "stop");
  EXPECT_EQ(*models::GetDaemonCmdAndHeartbeat(s[0].Id), "");
  // Reading the command cleared it, so slot 0 counts as running again beside slot 3.
  EXPECT_EQ(models::GetRunningDaemonList(id).size(), 2u);
}

TEST_P(DaemonTest, APassStartsEverySlotAndTheNextRecordsItsProcess) {
  const int64_t id = AddWorkflow(Graph({DaemonParams(3, LoopScript())}));
  EnableOrDisableDaemon(id, true);  // standalone: the pass runs at the end
  ASSERT_TRUE(Eventually([&] { return Slot3Processes().size() == 3; }));
  // The first pass starts the processes; this one finds them by their script names and writes
  // their pids into the rows.
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  for (const auto& row : Slots(id)) {
    EXPECT_EQ(row.ExecuteIp, kIp);
    // The name carries both ids, so a process can be matched to its row: slot 7 of workflow 3
    // gives "[vireonhub]##7##_3_.py".
    EXPECT_EQ(row.Filename, "[vireonhub]##" + std::to_string(row.Id) + "##_" + std::to_string(id) + "_.py");
    ASSERT_FALSE(row.Pid.empty());
    EXPECT_EQ(MarkedScriptOf(std::stoll(row.Pid)), row.Filename);
    struct stat st {};
    ASSERT_EQ(::stat(scripts_.File(row.Filename).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Arguments in cmdline end with a NUL byte each. The expected text needs std::string("\0", 1),
    // because a plain literal would end at that byte.
    const std::string cmdline = ReadFile("/proc/" + row.Pid + "/cmdline");
    // argv[0] may be the interpreter's full path (a version manager's shim execs it).
    EXPECT_TRUE(cmdline.ends_with("python3" + std::string("\0", 1) + scripts_.File(row.Filename) + std::string("\0", 1)))
        << cmdline;
  }
  EXPECT_TRUE(Eventually([&] { return sleeps_.load() >= 3; })) << "each process has its heartbeat";
  // A second start of a running slot starts nothing.
  const auto row = Slots(id)[0];
  // A started script would hold this call until it ended; here the slot's running process is
  // noticed and the call returns at once with an error.
  auto again = ExecuteDaemonScript("python3", LoopScript(), row.Id, id);
  EXPECT_NE(again.status.message().find("daemon id:" + std::to_string(row.Id) + " is already running"),
            std::string::npos)
      << again.status.message();
  EXPECT_EQ(Slot3Processes().size(), 3u);
}

TEST_P(DaemonTest, StopKillsTheScriptAndItsChild) {
  const int64_t id = AddWorkflow(Graph({DaemonParams(1, LoopScript(true))}));
  EnableOrDisableDaemon(id, true);
  // The file is awaited too, because the script writes it only after starting the child, later
  // than its own appearance.
  ASSERT_TRUE(Eventually([&] { return Slot3Processes().size() == 1 && !ReadFile(scripts_.File("child.pid")).empty(); }));
  // Kept in the member so that TearDown can kill the child if a check below ends the test early.
  child_pid_ = ReadFile(scripts_.File("child.pid"));
  const int64_t child = std::stoll(child_pid_);
  // StopDaemon needs the pid, which is in the row only after this second pass.
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  ASSERT_TRUE(Alive(child));
  const auto row = Slots(id)[0];
  StopDaemon(row.Id, std::stoll(row.Pid));
  EXPECT_TRUE(Eventually([&] { return Slot3Processes().empty() && !Alive(child); }));
}

TEST_P(DaemonTest, AKilledScriptRunsAgainAfterTheNextPass) {
  const int64_t id = AddWorkflow(Graph({DaemonParams(1, LoopScript())}));
  EnableOrDisableDaemon(id, true);
  ASSERT_TRUE(Eventually([&] { return Slot3Processes().size() == 1; }));
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  const std::string first = Slots(id)[0].Pid;
  ::kill(std::stoi(first), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Slot3Processes().empty(); }));
  // The killed run's waiting task notices its end before the pass may start it again.
  ASSERT_TRUE(Eventually([&] {
    (void)CreateOrCloseLocalDaemonProcess();
    return Slot3Processes().size() == 1;
  }));
  // The pass that starts a process does not record it, so one more is needed before the row shows
  // the new pid.
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  const std::string second = Slots(id)[0].Pid;
  EXPECT_NE(second, first);
  EXPECT_EQ(std::to_string(Slot3Processes()[0].pid), second);
}

TEST_P(DaemonTest, APassKillsStaleAndUnplacedProcessesAndLeavesNodeRunsAlone) {
  const int64_t id = AddWorkflow(Graph({DaemonParams(2, LoopScript())}));
  EnableOrDisableDaemon(id, true);
  ASSERT_TRUE(Eventually([&] { return Slot3Processes().size() == 2; }));
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  auto rows = Slots(id);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  // A daemon-node run's process (four parts) beside them.
  const std::string run_script = scripts_.Write(RunScriptName("u1", 5, 0, id, "d0", ".py"), LoopScript());
  // Run blocks, so it gets its own thread. The jthread asks for a stop and joins when the test
  // ends, which also ends this process.
  std::jthread node([&](std::stop_token stop) {
    process::Command c;
    c.argv = {"python3", run_script};
    c.env = process::EnvironmentWithout({});
    (void)process::Run(c, stop);
  });
  // Two slot processes and the node's run.
  ASSERT_TRUE(Eventually([&] { return ScanMarked().size() == 3; }));

  // The newest slot's heartbeat is 61 s old; the other's row moves to another node.
  hold_heartbeats_.store(true);
  // Both heartbeats must be parked first; one still active could write a fresh time and undo the
  // 61 s set next.
  ASSERT_TRUE(Eventually([&] { return held_.load() == 2; }));
  SetHeartbeat(rows[0].Id, 61s);
  // The process still runs here, but no row places it on this server any more.
  ASSERT_TRUE(db_->Exec("UPDATE daemon SET execute_ip='10.0.0.1' WHERE id=?", {rows[1].Id}).ok());
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  EXPECT_TRUE(Eventually([&] { return Slot3Processes().empty(); }));
  EXPECT_FALSE(utils::Exists(scripts_.File(rows[0].Filename)));
  EXPECT_FALSE(utils::Exists(scripts_.File(rows[1].Filename)));
  // The moved row is also given the stop command.
  EXPECT_EQ(models::GetDaemon(rows[1].Id)->Cmd, "stop");
  ASSERT_EQ(ScanMarked().size(), 1u) << "the node's run is not a slot's";
  EXPECT_EQ(ScanMarked()[0].parts.size(), 4u);
  // The stale slot starts again with the next pass.
  hold_heartbeats_.store(false);
  // The heartbeat must be fresh again before the next pass, or the slot would still look hung. One
  // process is expected, not two, since the other row stays with 10.0.0.1.
  SetHeartbeat(rows[0].Id, 0s);
  EXPECT_TRUE(Eventually([&] {
    (void)CreateOrCloseLocalDaemonProcess();
    return Slot3Processes().size() == 1;
  }));
}

TEST_P(DaemonTest, TheScriptsEndDecidesTheSlot) {
  Configure(Standalone(false));
  const int64_t id = AddWorkflow(Graph({DaemonParams(2, "")}));
  EnableOrDisableDaemon(id, true);
  auto rows = Slots(id);
  for (auto& row : rows) {
    row.ExecuteIp = kIp;
    // Any text will do; it only has to be there so that the clearing below can be seen.
    row.Pid = "1";
    ASSERT_TRUE(models::UpdateDaemon(row).ok());
  }
  // The call returns when the script ends. Exit status 0 means the work is done, so the slot gives
  // up its place and pid.
  auto done = ExecuteDaemonScript("python3", "print('hi')", rows[0].Id, id);
  EXPECT_TRUE(done.status.ok()) << done.status.message();
  EXPECT_EQ(done.output, "hi\n");
  auto cleared = models::GetDaemon(rows[0].Id);
  EXPECT_EQ(cleared->ExecuteIp, "");
  EXPECT_EQ(cleared->Pid, "");
  // A failed script's error output becomes the status message, and the slot keeps its place.
  auto failed = ExecuteDaemonScript("python3", "import sys\nsys.stderr.write('bad line')\nsys.exit(1)", rows[1].Id, id);
  EXPECT_EQ(failed.status.message(), "bad line");
  EXPECT_EQ(models::GetDaemon(rows[1].Id)->ExecuteIp, kIp);
  // A language without support gives an error, and the last check shows that no process is left.
  auto ruby = ExecuteDaemonScript("ruby", "", rows[1].Id, id);
  EXPECT_FALSE(ruby.status.ok());
  EXPECT_TRUE(ScanMarked().empty());
}

TEST_P(DaemonTest, AStopCommandReachesTheScriptThroughItsHeartbeat) {
  Configure(Standalone(false));
  const int64_t id = AddWorkflow(Graph({DaemonParams(1, "")}));
  EnableOrDisableDaemon(id, true);
  const int64_t slot = Slots(id)[0].Id;
  // ExecuteDaemonScript blocks the test's thread until the script ends, so the stop has to come
  // from another one, once the script is seen running.
  std::thread stopper([&] {
    Eventually([&] { return !ScanMarked().empty(); });
    (void)StopDaemonByWorkflowId(id);
  });
  auto r = ExecuteDaemonScript("python3", LoopScript(), slot, id);
  stopper.join();
  EXPECT_EQ(r.status.message(), "execute command Canceled");
  EXPECT_TRUE(Eventually([&] { return ScanMarked().empty(); }));
  EXPECT_EQ(models::GetDaemon(slot)->Cmd, "") << "the heartbeat took the command";
}

TEST_P(DaemonTest, KillOnlyReachesMarkedScriptsOfThisServer) {
  TempDir other;
  const std::string name = SlotScriptName(1, 1, ".py");
  other.Write(name, LoopScript());
  // Declared after the folder, so it is stopped and joined before the folder with its script is
  // removed.
  std::jthread foreign([&](std::stop_token stop) {
    process::Command c;
    c.argv = {"python3", other.File(name)};
    c.env = process::EnvironmentWithout({});
    (void)process::Run(c, stop);
  });
  int64_t pid = 0;
  ASSERT_TRUE(Eventually([&] {
    // ScanMarked sees only scripts in the configured folder. The options point to the other folder
    // just long enough to learn the pid and are then set back.
    Configure([&] {
      Options o = Standalone(true);
      o.script_dir = other.path();
      return o;
    }());
    auto m = ScanMarked();
    Configure(Standalone(true));
    if (!m.empty()) pid = m[0].pid;
    return pid > 0;
  }));
  // Seen from this server's folder, that process is nobody's: no pass and no kill touches it.
  EXPECT_TRUE(ScanMarked().empty());
  ASSERT_TRUE(CreateOrCloseLocalDaemonProcess().ok());
  // The pid exists but is not one of this server's scripts, so it is refused.
  EXPECT_FALSE(KillDaemon(pid).ok());
  // Zero must be refused as well: to kill(2) it means the caller's own process group, here the
  // test itself.
  EXPECT_FALSE(KillDaemon(0).ok());
  EXPECT_TRUE(Alive(pid));
  foreign.request_stop();
}

INSTANTIATE_TEST_SUITE_P(Databases, DaemonTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Mariadb") : std::string("Sqlite"); });

}  // namespace
}  // namespace vireon::daemon
