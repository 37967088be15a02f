#pragma once
// The executable started in a fresh working folder of its own (not the executable's folder),
// listening on a loopback port; stopped by pid when the object goes away.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/session.h"
#include "storage/database.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {

// The session of a signed-in account as the sign-in stores it: the name, the account's id
// and its session stamp (drawn first when it has none). Empty when the account cannot be read.
inline http::SessionData SignedInSession(storage::Database& db, const std::string& user) {
  if (!db.Exec("UPDATE `user` SET session_stamp=? WHERE name=? AND session_stamp=''", {http::Session::NewId(), user})
           .ok()) {
    return {};
  }
  auto row = db.QueryRow("SELECT id, session_stamp FROM `user` WHERE name=?", {user});
  if (!row.ok()) return {};
  return {{"user", user}, {"uid", std::to_string((*row)[0].Int())}, {"stamp", (*row)[1].Text()}};
}

// A session of the account (added to the cluster's database when missing) saved in the
// cluster's store, its Redis (which becomes this test process's pool, as the servers' keys are
// read there too), under `sid`. Answers the request header that carries its cookie ("" when
// the account or the session could not be stored).
inline std::string SessionOnCluster(storage::Database& db, int redis_port, const std::string& user,
                                    const std::string& sid) {
  if (!db.Exec("INSERT INTO `user` (name, enabled) SELECT ?, 1 WHERE NOT EXISTS (SELECT 1 FROM `user` WHERE name = ?)",
               {user, user})
           .ok()) {
    return "";
  }
  utils::RedisConnectOptions o{"127.0.0.1", redis_port, "", 2000, 2000};
  utils::SetRdsPool(std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{}, utils::MakeRedisConnect(o)));
  http::RedisSessionStore sessions(86400);
  if (!sessions.Save(sid, SignedInSession(db, user)).ok()) return "";
  return "Cookie: vireon_uid=" + sid;
}

class ServerProcess {
 public:
  struct Options {
    std::string conf = {};  // lines added to conf/app.conf after httpport and the outside services
    int port = 0;      // 0: a free one
    // The working folder of an earlier process (one killed, say) to start again in; null: a
    // fresh one. Its settings file is written anew.
    std::shared_ptr<testing::TempDir> folder = nullptr;
    // Runs a copy of the executable in the working folder: what lives beside the executable
    // (daemon scripts) is then the test's own.
    bool own_copy = false;
    // Runs the executable through a link in the working folder (links are not resolved): what
    // lives beside the executable (the snippet root) is then the test's own, without a copy.
    bool via_link = false;
    // "NAME=value" entries the process gets beside the test's environment (TZ, PATH).
    std::vector<std::string> env = {};
  };

  ServerProcess() : ServerProcess(Options{}) {}
  explicit ServerProcess(const Options& options)
      : dir_(options.folder ? options.folder : std::make_shared<testing::TempDir>()),
        port_(options.port != 0 ? options.port : testing::FreePort()),
        own_port_(options.port == 0),
        conf_(options.conf) {
    std::string binary = VIREON_BINARY;
    std::error_code ec;
    if (options.own_copy) {
      binary = dir_->File("vireon");
      std::filesystem::copy_file(VIREON_BINARY, binary, std::filesystem::copy_options::overwrite_existing, ec);
    } else if (options.via_link) {
      binary = dir_->File("vireon");
      std::filesystem::remove(binary, ec);
      std::filesystem::create_symlink(VIREON_BINARY, binary, ec);
    }
    command_ = "cd '" + dir_->path() + "' && exec env";
    for (const std::string& e : options.env) command_ += " '" + e + "'";
    command_ += " '" + binary + "'";
    Start();
  }

  // Stops the process (SIGTERM, its orderly shutdown) and starts it again in the same folder.
  bool Restart() {
    process_->Stop();
    Start();
    return started_;
  }

  bool started() const { return started_; }
  int port() const { return port_; }
  const testing::TempDir& dir() const { return *dir_; }
  const std::shared_ptr<testing::TempDir>& folder() const { return dir_; }
  testing::Subprocess& process() { return *process_; }
  std::string Output() const { return testing::ReadFile(dir_->File("out.log")); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A session signed in as the user, as the sign-in endpoint leaves it (SignedInSession).
  // The gate reads the account at every request, so an enabled one is made when missing.
  // Answers the request header that carries its cookie ("" when it could not be stored).
  std::string SignIn(const std::string& user) {
    auto db = storage::Database::OpenSqlite({dir_->File("vireon.db")});
    if (!db.ok() || !(*db)->Exec("INSERT INTO `user` (name, enabled) SELECT ?, 1 WHERE NOT EXISTS "
                                 "(SELECT 1 FROM `user` WHERE name = ?)",
                                 {user, user})
                         .ok()) {
      return "";
    }
    http::SessionData data = SignedInSession(**db, user);
    if (data.empty()) return "";
    char sid[33];
    std::snprintf(sid, sizeof sid, "%032x", ++sessions_);
    http::FileSessionStore store(dir_->File("session"), 86400);
    if (!store.Save(sid, data).ok()) return "";
    return std::string("Cookie: vireon_uid=") + sid;
  }

 private:
  // The port found free may be taken (another test's server, a connection's local end) before
  // this one listens on it: this one then ends, and starts again on another port unless the
  // test chose the port.
  void Start() {
    for (int tries = 0; tries < 3; ++tries) {
      // Outside services default to a closed loopback port (the start-up checks the
      // demonstration Telegram credential); the test's own lines come after and win.
      dir_->Write("conf/app.conf", "httpport = " + std::to_string(port_) +
                                      "\nTelegramApiEndpoint = http://127.0.0.1:" +
                                      std::to_string(testing::FreePort()) + "\n" + conf_);
      process_ = std::make_unique<testing::Subprocess>(std::vector<std::string>{"sh", "-c", command_},
                                                       dir_->File("out.log"));
      started_ = testing::WaitForListener(process_->pid(), port_, 30000);
      if (started_ || !own_port_ || !testing::ProcessGone(process_->pid())) return;
      process_->WaitExit(30000);  // reaped once its last thread has ended
      port_ = testing::FreePort();
    }
  }

  std::string command_;
  std::shared_ptr<testing::TempDir> dir_;
  int port_;
  bool own_port_;
  std::string conf_;
  std::unique_ptr<testing::Subprocess> process_;
  bool started_ = false;
  unsigned sessions_ = 0;
};

// One node of a workflow body as the editor sends it, with at most one successor.
inline std::string Node(const std::string& id, const std::string& templ, const std::string& next = "",
                        const std::string& params = "{}") {
  return R"({"instId":")" + id + R"(","name":")" + id + R"(","template":")" + templ +
         R"(","positions":[10,20],"connections":[)" + (next.empty() ? "" : "\"" + next + "\"") +
         R"(],"parameters":)" + params + "}";
}

// The settings of process n of a cluster sharing one MariaDB database and one Redis: a
// LocalIp of its own (ip_prefix and n) and node number n, consumers that pop at once.
inline std::string ClusterNodeConf(const storage::MysqlConfig& db, int redis_port, const std::string& ip_prefix,
                                   int n) {
  return "Mode = cluster\nDbDriver = mysql\nMysqlHost = " + db.host + "\nMysqlPort = " + db.port +
         "\nMysqlUser = " + db.user + "\nMysqlPassword = " + db.password + "\nMysqlDb = " + db.db +
         "\nRedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis_port) + "\nLocalIp = " + ip_prefix +
         std::to_string(n) + "\nNodeNumber = " + std::to_string(n) + "\nConsumerStartDelayMs = 0\n";
}

}  // namespace vireon::cmd
