// Two executables of one cluster on MariaDB and Redis, one killed outright (kill -9) while it
// runs scripts: the live one ends the runs whose work the dead one had taken, each once, and
// leaves its own alone; the killed one, started again, finds no script files of its runs left.
// One frozen (SIGSTOP) past its lease: the other ends its runs, and going on (SIGCONT) it stops
// their scripts before they finish.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server_process.h"
#include "http/session.h"
#include "models/execution.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

// Files of the folder (and below) whose names carry a run's "#".
std::vector<std::string> RunFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file() && e.path().filename().string().find('#') != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClusterLease, TheWorkOfAKilledProcessEndsOnceAndItsScriptFilesGo) {
  testing::RedisServer redis;
  testing::TempDir gate;  // the scripts wait for its file "open"
  const std::string dsn = storage::testing::CreateMysqlDatabase("lease");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  auto node_conf = [&](int n) {
    return ClusterNodeConf(*mysql, redis.port(), "10.0.2.", n) + "MaxAppInstParallel = 3\nLeaseTimeoutMs = 1500\n";
  };
  // Through a link in its folder, so that what the first one writes beside its executable is
  // the test's to look at.
  auto a = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = node_conf(1), .via_link = true});
  ASSERT_TRUE(a->started()) << a->Output();
  ServerProcess b({.conf = node_conf(2)});
  ASSERT_TRUE(b.started()) << b.Output();

  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  storage::Database& db = **opened;
  const std::string cookie = SessionOnCluster(db, redis.port(), "alice", "00000000000000000000000000000a12");
  ASSERT_FALSE(cookie.empty());

  // Six runs whose script waits for the gate: three slots per process, so each holds three.
  const std::string code = "while [ ! -e '" + gate.File("open") + "' ]; do sleep 0.05; done";
  const std::string params = json::Dump(json::Json{{"code", code}, {"timeout", 120}});
  const std::string body = R"({"name":"held","desc":"d","engine":"standard","apps":[)" +
                           Node("s", "start-trigger", "sh") + "," + Node("sh", "shell-script", "n", params) + "," +
                           Node("n", "do-nothing") + "]}";
  testing::HttpClient client(a->Base());
  std::vector<std::string> uids;
  for (int i = 0; i < 6; ++i) {
    auto answer = json::Parse(client.Call("POST", "/v1/workflow/test", body, {cookie}).body);
    ASSERT_TRUE(answer.ok() && (*answer)["response"].contains("uid")) << (answer.ok() ? answer->dump() : "");
    uids.push_back((*answer)["response"]["uid"].get<std::string>());
  }
  auto count = [&](const std::string& sql, const std::vector<storage::Param>& params = {}) {
    auto r = db.QueryRow(sql, params);
    return r.ok() ? r->Int("cnt") : -1;
  };
  auto text = [&](const std::string& sql, const std::string& uid, const std::string& column) {
    auto r = db.QueryRow(sql, {uid});
    return r.ok() ? r->Text(column) : "";
  };
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return count(
                   "select count(*) as cnt from app_inst where node_id='sh' and status='doing'") ==
               6;
      },
      std::chrono::seconds(60)))
      << count("select count(*) as cnt from app_inst where node_id='sh' and status='doing'") << "\n"
      << a->Output() << b.Output();
  std::map<std::string, std::string> holder;  // uid -> the address of the node running its script
  for (const auto& uid : uids) {
    holder[uid] = text("select execute_ip from app_inst where execution_uid=? and node_id='sh'", uid, "execute_ip");
  }
  const auto held_by = [&](const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& [uid, h] : holder) {
      if (h == ip) out.push_back(uid);
    }
    return out;
  };
  const auto dead = held_by("10.0.2.1"), live = held_by("10.0.2.2");
  ASSERT_FALSE(dead.empty());
  ASSERT_FALSE(live.empty());
  ASSERT_EQ(dead.size() + live.size(), 6u);

  // Its instances are "doing" a moment before their scripts are written.
  ASSERT_TRUE(testing::Eventually([&] { return RunFiles(a->dir().path()).size() == dead.size(); },
                                  std::chrono::seconds(30)))
      << "the killed node's scripts, in its folder: " << RunFiles(a->dir().path()).size();
  a->process().Signal(SIGKILL);
  EXPECT_EQ(a->process().WaitExit(10000), -1);
  auto status = [&](const std::string& uid) { return text("select status from execution where uid=?", uid, "status"); };
  auto node_error = [&](const std::string& uid) {
    auto node = json::Parse(text("select apps from app_inst where execution_uid=? and node_id='sh'", uid, "apps"));
    if (!node.ok() || !node->contains("runtime") || !(*node)["runtime"].is_object()) return std::string();
    return (*node)["runtime"].value("error", std::string());
  };
  for (const auto& uid : dead) {
    // The run ends first, then its instances.
    EXPECT_TRUE(testing::Eventually(
        [&] { return status(uid) == "error" && node_error(uid) == models::kProcessEndedError; },
        std::chrono::seconds(30)))
        << "the killed node's " << uid << ": " << status(uid) << ", " << node_error(uid) << "\n"
        << b.Output();
  }
  for (const auto& uid : live) EXPECT_EQ(status(uid), "doing") << "the live node's " << uid;

  // The live node's scripts go on to their end.
  gate.Write("open", "");
  for (const auto& uid : live) {
    EXPECT_TRUE(
        testing::Eventually([&] { return status(uid) == "done"; }, std::chrono::seconds(30)))
        << uid << ": " << status(uid) << "\n"
        << b.Output();
  }
  // None stuck, none run twice, none ended twice.
  EXPECT_EQ(count("select count(*) as cnt from execution where status in ('todo','doing')"), 0);
  EXPECT_EQ(count("select count(*) as cnt from app_inst where node_id='sh'"), 6);
  EXPECT_EQ(count("select count(*) as cnt from app_inst where node_id='n'"), static_cast<int64_t>(live.size()));
  EXPECT_EQ(Occurrences(b.Output(), "reclaimLostWork=>10.0.2.1-"), 1u) << b.Output();

  // Started again, the killed node leaves none of its runs' script files.
  const std::shared_ptr<testing::TempDir> folder = a->folder();
  ServerProcess again({.conf = node_conf(1), .folder = folder, .via_link = true});
  ASSERT_TRUE(again.started()) << again.Output();
  EXPECT_EQ(RunFiles(folder->path()), std::vector<std::string>{}) << again.Output();
  utils::ClearRdsPool();
}

// Whether a process of that pid runs (a zombie does not).
bool Running(const std::string& pid) {
  const std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ClusterLease, AProcessFrozenPastItsLeaseStopsTheScriptsOfTheRunsTakenOver) {
  testing::RedisServer redis;
  testing::TempDir gate;  // the scripts leave their pid there and wait for its file "open"
  const std::string dsn = storage::testing::CreateMysqlDatabase("frozen");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  auto node_conf = [&](int n) {
    return ClusterNodeConf(*mysql, redis.port(), "10.0.6.", n) + "MaxAppInstParallel = 3\nLeaseTimeoutMs = 1000\n";
  };
  ServerProcess a({.conf = node_conf(1)});
  ASSERT_TRUE(a.started()) << a.Output();
  ServerProcess b({.conf = node_conf(2)});
  ASSERT_TRUE(b.started()) << b.Output();
  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  storage::Database& db = **opened;
  const std::string cookie = SessionOnCluster(db, redis.port(), "alice", "00000000000000000000000000000a16");
  ASSERT_FALSE(cookie.empty());

  const std::string code = "echo $$ > '" + gate.path() + "/pid.'$$; while [ ! -e '" + gate.File("open") +
                           "' ]; do sleep 0.05; done; touch '" + gate.path() + "/ran.'$$";
  const std::string params = json::Dump(json::Json{{"code", code}, {"timeout", 120}});
  const std::string body = R"({"name":"frozen","desc":"d","engine":"standard","apps":[)" +
                           Node("s", "start-trigger", "sh") + "," + Node("sh", "shell-script", "n", params) + "," +
                           Node("n", "do-nothing") + "]}";
  testing::HttpClient client(a.Base());
  std::vector<std::string> uids;
  for (int i = 0; i < 6; ++i) {
    auto answer = json::Parse(client.Call("POST", "/v1/workflow/test", body, {cookie}).body);
    ASSERT_TRUE(answer.ok() && (*answer)["response"].contains("uid")) << (answer.ok() ? answer->dump() : "");
    uids.push_back((*answer)["response"]["uid"].get<std::string>());
  }
  auto text = [&](const std::string& sql, const std::string& uid, const std::string& column) {
    auto r = db.QueryRow(sql, {uid});
    return r.ok() ? r->Text(column) : "";
  };
  auto status = [&](const std::string& uid) { return text("select status from execution where uid=?", uid, "status"); };
  auto scripts = [&](bool running_only) {
    std::vector<std::string> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(gate.path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("pid.", 0) == 0 && (!running_only || Running(name.substr(4)))) pids.push_back(name.substr(4));
    }
    return pids;
  };
  ASSERT_TRUE(testing::Eventually([&] { return scripts(false).size() == 6; }, std::chrono::seconds(60)))
      << a.Output() << b.Output();
  std::vector<std::string> frozen, live;
  for (const auto& uid : uids) {
    const std::string ip = text("select execute_ip from app_inst where execution_uid=? and node_id='sh'", uid, "execute_ip");
    (ip == "10.0.6.1" ? frozen : live).push_back(uid);
  }
  ASSERT_FALSE(frozen.empty());
  ASSERT_FALSE(live.empty());

  // Frozen past its lease: the other process ends its runs.
  a.process().Signal(SIGSTOP);
  for (const auto& uid : frozen) {
    EXPECT_TRUE(testing::Eventually([&] { return status(uid) == "error"; }, std::chrono::seconds(30)))
        << uid << ": " << status(uid) << "\n" << b.Output();
  }
  a.process().Signal(SIGCONT);
  // Going on, it stops their scripts before they could finish.
  EXPECT_TRUE(testing::Eventually([&] { return scripts(true).size() == live.size(); }, std::chrono::seconds(30)))
      << scripts(true).size() << " scripts run, the live node's " << live.size() << "\n" << a.Output();
  gate.Write("open", "");
  for (const auto& uid : live) {
    EXPECT_TRUE(testing::Eventually([&] { return status(uid) == "done"; }, std::chrono::seconds(30)))
        << uid << ": " << status(uid) << "\n" << b.Output();
  }
  for (const auto& uid : frozen) EXPECT_EQ(status(uid), "error") << uid;
  size_t ran = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gate.path(), ec)) {
    ran += e.path().filename().string().rfind("ran.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(ran, live.size()) << "only the live node's scripts write their side effect";
  utils::ClearRdsPool();
}

}  // namespace
}  // namespace vireon::cmd
