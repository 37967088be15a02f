#include "testing/mariadb_server.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <mutex>
#include <vector>

namespace vireon::testing {

namespace {

// Runs a program to its end with output into log_path.
void RunToEnd(std::vector<std::string> argv, const std::string& log_path) {
  Subprocess p(std::move(argv), log_path);
  while (p.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

MariadbServer* MariadbServer::Shared(std::string* error) {
  static std::once_flag once;
  static MariadbServer* server = nullptr;
  static std::string start_error;
  std::call_once(once, [] {
    auto* s = new MariadbServer();
    if (s->Start(&start_error)) {
      server = s;
      // Stopped at exit of the test binary.
      std::atexit([] { delete server; });
    } else {
      delete s;
    }
  });
  if (!server && error) *error = start_error;
  return server;
}

bool MariadbServer::Start(std::string* error) {
  std::string data = dir_.File("data");
  RunToEnd({"mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                     "--auth-root-authentication-method=normal", "--skip-test-db",
                     // Parallel test binaries must not share temporary files.
                     "--tmpdir=" + dir_.path()},
                    dir_.File("install.log"));
  // The system tables are the sign of a completed installation.
  std::error_code ec;
  if (!std::filesystem::exists(data + "/mysql/user.frm", ec) &&
      !std::filesystem::exists(data + "/mysql/global_priv.frm", ec)) {
    *error = "mariadb-install-db failed: " + ReadFile(dir_.File("install.log"));
    return false;
  }
  port_ = FreePort();
  server_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"mariadbd", "--no-defaults", "--datadir=" + data,
                               "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                               "--socket=" + dir_.File("sock"), "--pid-file=" + dir_.File("pid"),
                               "--user=root", "--skip-grant-tables", "--tmpdir=" + dir_.path(), "--skip-log-bin",
                               "--innodb-buffer-pool-size=32M", "--max-connections=2000"},
      dir_.File("server.log"));
  if (!WaitForPort(port_, 20000)) {
    *error = "mariadbd did not listen on port " + std::to_string(port_) + ": " +
             ReadFile(dir_.File("server.log"));
    return false;
  }
  return true;
}

MariadbServer::~MariadbServer() {
  // The data folder is thrown away: no orderly shutdown needed.
  if (server_ && server_->pid() > 0) ::kill(server_->pid(), SIGKILL);
  server_.reset();
}

std::string MariadbServer::Dsn(const std::string& db, bool multi_statements) const {
  std::string dsn = user_ + "@tcp(" + host_ + ":" + std::to_string(port_) + ")/" + db +
                    "?charset=utf8mb4";
  if (multi_statements) dsn += "&multiStatements=true";
  return dsn;
}

}  // namespace vireon::testing
