// Runs in flight while a store fails (Redis gone and back empty, MariaDB stopped and started
// again, SQLite on a full disk): every one of them ends, none stays "todo" or "doing". A push
// that fails every try ends its run "error" naming the push; a run whose state could not be
// written ends "error" with the cause once the database answers again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "http/session.h"
#include "models/run_repair.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/http_client.h"
#include "testing/mariadb_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

constexpr int kRuns = 3;
// The settings that keep the faults' bounds short.
const std::string kShortBounds = "QueuePushRetryMs = 500\nRunRepairPeriodMs = 200\nConsumerStartDelayMs = 0\n";

// start → sh, whose script waits for the gate's file "open" and then leaves a file of its own
// there → n.
std::string GatedWorkflow(const testing::TempDir& gate) {
  const std::string code = "touch '" + gate.path() + "/up.'$$; while [ ! -e '" + gate.File("open") +
                           "' ]; do sleep 0.05; done; touch '" + gate.path() + "/ran.'$$";
  const std::string params = json::Dump(json::Json{{"code", code}, {"timeout", 120}});
  return R"({"name":"gated","desc":"d","engine":"standard","apps":[)" + Node("s", "start-trigger", "sh") + "," +
         Node("sh", "shell-script", "n", params) + "," + Node("n", "do-nothing") + "]}";
}

// How many scripts left the file of that prefix: "up." once they run, "ran." once they end.
size_t Scripts(const testing::TempDir& gate, const std::string& prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gate.path(), ec)) {
    n += e.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}
size_t ScriptsEnded(const testing::TempDir& gate) { return Scripts(gate, "ran."); }

// How many runs the process noted as not stored.
size_t NotedRuns(const std::string& output) {
  size_t n = 0;
  for (size_t at = output.find("noted for repair"); at != std::string::npos; at = output.find("noted for repair", at + 1)) ++n;
  return n;
}

// The runs of a store: what the tests wait for and look at.
struct Runs {
  storage::Database& db;
  std::vector<std::string> uids;

  int64_t Count(const std::string& sql) {
    auto r = db.QueryRow(sql, {});
    return r.ok() ? r->Int("cnt") : -1;
  }
  std::string Text(const std::string& sql, const std::string& uid, const std::string& column) {
    auto r = db.QueryRow(sql, {uid});
    return r.ok() ? r->Text(column) : "";
  }
  std::string Status(const std::string& uid) { return Text("select status from execution where uid=?", uid, "status"); }
  // The stored runtime error of the run's node instance.
  std::string NodeError(const std::string& uid, const std::string& node) {
    auto j = json::Parse(
        Text("select apps from app_inst where execution_uid=? and node_id='" + node + "'", uid, "apps"));
    if (!j.ok() || !j->contains("runtime") || !(*j)["runtime"].is_object()) return "";
    return (*j)["runtime"].value("error", std::string());
  }
  bool AllScriptsRunning() {
    return Count("select count(*) as cnt from app_inst where node_id='sh' and status='doing'") == kRuns;
  }
  // Neither the run nor any of its node instances is left "todo" or "doing".
  bool Ended(const std::string& uid) {
    const std::string s = Status(uid);
    if (s.empty() || s == "todo" || s == "doing") return false;
    auto left = db.QueryRow(
        "select count(*) as cnt from app_inst where execution_uid=? and status in ('todo','doing')", {uid});
    return left.ok() && left->Int("cnt") == 0;
  }
  bool NoneInFlight() {
    for (const auto& uid : uids) {
      if (!Ended(uid)) return false;
    }
    return true;
  }
  std::string Describe() {
    std::string out;
    for (const auto& uid : uids) {
      out += uid + ": " + Status(uid) + "\n";
      auto rows = db.Query("select node_id, status, apps from app_inst where execution_uid=?", {uid});
      for (const auto& r : rows.ok() ? *rows : std::vector<storage::Row>{}) {
        out += "  " + r.Text("node_id") + " " + r.Text("status") + " " + r.Text("apps") + "\n";
      }
      out += "  run: " + Text("select apps from execution where uid=?", uid, "apps") + "\n";
    }
    return out;
  }
};

// Starts the runs through the API.
std::vector<std::string> StartRuns(const std::string& base, const std::string& cookie, const std::string& body) {
  std::vector<std::string> uids;
  testing::HttpClient client(base);
  for (int i = 0; i < kRuns; ++i) {
    auto answer = json::Parse(client.Call("POST", "/v1/workflow/test", body, {cookie}).body);
    if (!answer.ok() || !(*answer)["response"].contains("uid")) return {};
    uids.push_back((*answer)["response"]["uid"].get<std::string>());
  }
  return uids;
}

// Writes the file until the disk is full.
void FillDisk(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  const std::string block(1 << 16, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

// SQLite writes a journal that has started over into the file's existing pages, and a full disk
// fails a write only when the journal must grow: the journal is cut to nothing first, so that
// the server's next write must grow it. A checkpoint that meets the server's readers or writer
// does not cut: it is tried again.
bool CutJournal(storage::Database& db) {
  auto s = db.Borrow();
  if (!s.ok()) return false;
  for (int i = 0; i < 1000; ++i) {
    auto r = s->Query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (r.ok() && !r->empty() && (*r)[0].Int("busy") == 0) return true;
  }
  return false;
}

// A MariaDB server of the test's own, so that stopping it leaves the other tests' alone; it
// keeps its data folder and port when stopped and started again.
class OwnMariadb {
 public:
  OwnMariadb() : port_(testing::FreePort()) { error_ = testing::mariadb::Install(dir_.path()); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  bool Start() {
    server_ = std::make_unique<testing::Subprocess>(testing::mariadb::ServerArgv(dir_.path(), port_),
                                                     dir_.File("server-" + std::to_string(starts_++) + ".log"));
    return testing::WaitForPort(port_, 60000);
  }
  void Stop() { server_->Stop(); }
  // The database "vireon" made when missing; its settings.
  Result<storage::MysqlConfig> Database() {
    storage::MysqlConfig c;
    c.user = "root";
    c.port = std::to_string(port_);
    c.db = "mysql";
    auto db = storage::Database::OpenMysql(c);
    if (!db.ok()) return db.status();
    if (auto r = (*db)->Exec("CREATE DATABASE IF NOT EXISTS vireon", {}); !r.ok()) return r.status();
    c.db = "vireon";
    return c;
  }

 private:
  testing::TempDir dir_;
  int port_;
  int starts_ = 0;
  std::string error_;
  std::unique_ptr<testing::Subprocess> server_;
};

TEST(StrandedRuns, AFullDiskEndsTheRunsInFlightOnceSpaceIsFreed) {
  // Room for the database's journal and for the checkpoint that copies it into the file once
  // space is freed: a disk that cannot hold both refuses every write for good.
  testing::TempDir disk;
  if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=32m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk.path()};
  testing::TempDir gate;
  // The database (and its journal, beside the file the link names) on the small disk; the
  // process's folder and its log elsewhere.
  auto folder = std::make_shared<testing::TempDir>();
  std::filesystem::create_symlink(disk.File("vireon.db"), folder->File("vireon.db"));
  ServerProcess server({.conf = kShortBounds, .folder = folder});
  ASSERT_TRUE(server.started()) << server.Output();
  const std::string cookie = server.SignIn("alice");
  ASSERT_FALSE(cookie.empty());
  auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
  ASSERT_TRUE(db.ok()) << db.status().message();
  Runs runs{**db, StartRuns(server.Base(), cookie, GatedWorkflow(gate))};
  ASSERT_EQ(runs.uids.size(), static_cast<size_t>(kRuns)) << server.Output();
  ASSERT_TRUE(Eventually([&] { return runs.AllScriptsRunning() && Scripts(gate, "up.") == kRuns; }))
      << runs.Describe() << server.Output();

  ASSERT_TRUE(CutJournal(**db));
  FillDisk(disk.File("filler"));
  gate.Write("open", "");
  ASSERT_TRUE(Eventually([&] { return ScriptsEnded(gate) == kRuns; })) << server.Output();
  // The ends of the scripts are written to a disk that is full: each run is noted (or, had a
  // write still found room, ended whole).
  ASSERT_TRUE(Eventually([&] {
    const std::string output = server.Output();
    for (const auto& uid : runs.uids) {
      if (output.find("run " + uid + " noted for repair") == std::string::npos && !runs.Ended(uid)) return false;
    }
    return true;
  })) << runs.Describe() << server.Output();
  std::filesystem::remove(disk.File("filler"));

  ASSERT_TRUE(Eventually([&] { return runs.NoneInFlight(); })) << runs.Describe() << server.Output();
  for (const auto& uid : runs.uids) {
    const std::string status = runs.Status(uid);
    if (status == "error") {
      EXPECT_EQ(runs.NodeError(uid, "sh").rfind(models::kRunNotStoredError, 0), 0u) << runs.Describe() << server.Output();
    } else {
      EXPECT_EQ(status, "done") << uid;
    }
  }
}

TEST(StrandedRuns, APushThatFailsEveryTryEndsItsRunErrorAndRedisRestartedEmptyServesAgain) {
  testing::RedisServer redis;
  testing::TempDir gate;
  const std::string dsn = storage::testing::CreateMysqlDatabase("pushfail");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  ServerProcess server({.conf = ClusterNodeConf(*mysql, redis.port(), "10.0.3.", 1) + kShortBounds});
  ASSERT_TRUE(server.started()) << server.Output();
  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  struct ClearPool {
    ~ClearPool() { utils::ClearRdsPool(); }
  } clear_pool;
  const std::string sid = "00000000000000000000000000000b53";
  const std::string cookie = SessionOnCluster(**opened, redis.port(), "alice", sid);
  ASSERT_FALSE(cookie.empty());
  Runs runs{**opened, StartRuns(server.Base(), cookie, GatedWorkflow(gate))};
  ASSERT_EQ(runs.uids.size(), static_cast<size_t>(kRuns)) << server.Output();
  ASSERT_TRUE(Eventually([&] { return runs.AllScriptsRunning() && Scripts(gate, "up.") == kRuns; }))
      << runs.Describe() << server.Output();

  // Redis goes while the scripts run: the pushes of their successors fail every try.
  redis.Stop();
  gate.Write("open", "");
  ASSERT_TRUE(Eventually([&] { return ScriptsEnded(gate) == kRuns; })) << server.Output();
  ASSERT_TRUE(Eventually([&] { return runs.NoneInFlight(); })) << runs.Describe() << server.Output();
  for (const auto& uid : runs.uids) {
    EXPECT_EQ(runs.Status(uid), "error") << uid;
    const std::string why = runs.NodeError(uid, "n");
    EXPECT_EQ(why.rfind("push next ", 0), 0u) << uid << ": " << why;
    EXPECT_NE(why.find("failed after"), std::string::npos) << uid << ": " << why;
  }

  // Back, empty: a new run goes from its start to its end.
  ASSERT_TRUE(redis.StartAgain());
  ASSERT_EQ(SessionOnCluster(**opened, redis.port(), "alice", sid), cookie);
  Runs after{**opened, {}};
  ASSERT_TRUE(Eventually([&] {
    after.uids = StartRuns(server.Base(), cookie, GatedWorkflow(gate));
    return !after.uids.empty();
  })) << server.Output();
  ASSERT_TRUE(Eventually([&] { return after.NoneInFlight(); })) << after.Describe() << server.Output();
  for (const auto& uid : after.uids) EXPECT_EQ(after.Status(uid), "done") << uid;
}

TEST(StrandedRuns, ADatabaseOutageEndsTheRunsInFlightOnceItAnswersAgain) {
  OwnMariadb mariadb;
  ASSERT_EQ(mariadb.error(), "");
  ASSERT_TRUE(mariadb.Start());
  auto mysql = mariadb.Database();
  ASSERT_TRUE(mysql.ok()) << mysql.status().message();
  testing::RedisServer redis;
  testing::TempDir gate;
  ServerProcess server({.conf = ClusterNodeConf(*mysql, redis.port(), "10.0.4.", 1) + kShortBounds});
  ASSERT_TRUE(server.started()) << server.Output();
  struct ClearPool {
    ~ClearPool() { utils::ClearRdsPool(); }
  } clear_pool;
  const std::string sid = "00000000000000000000000000000c53";
  std::vector<std::string> uids;
  {
    auto opened = storage::Database::OpenMysql(*mysql);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
      ASSERT_FALSE(SessionOnCluster(**opened, redis.port(), "alice", sid).empty());
    Runs runs{**opened, StartRuns(server.Base(), "Cookie: vireon_uid=" + sid, GatedWorkflow(gate))};
    ASSERT_EQ(runs.uids.size(), static_cast<size_t>(kRuns)) << server.Output();
    ASSERT_TRUE(Eventually([&] { return runs.AllScriptsRunning() && Scripts(gate, "up.") == kRuns; }))
      << runs.Describe() << server.Output();
    uids = runs.uids;
  }

  // The database stops while the scripts run: their ends cannot be written.
  mariadb.Stop();
  gate.Write("open", "");
  ASSERT_TRUE(Eventually([&] { return ScriptsEnded(gate) == kRuns; })) << server.Output();
  // Each run is noted, as its state is not stored.
  ASSERT_TRUE(Eventually([&] { return NotedRuns(server.Output()) >= kRuns; })) << server.Output();
  ASSERT_TRUE(mariadb.Start());
  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Runs runs{**opened, uids};
  ASSERT_TRUE(Eventually([&] { return runs.NoneInFlight(); })) << runs.Describe() << server.Output();
  for (const auto& uid : uids) {
    const std::string status = runs.Status(uid);
    if (status == "error") {
      EXPECT_EQ(runs.NodeError(uid, "sh").rfind(models::kRunNotStoredError, 0), 0u) << runs.Describe() << server.Output();
    } else {
      EXPECT_EQ(status, "done") << uid;
    }
  }
}

}  // namespace
}  // namespace vireon::cmd
