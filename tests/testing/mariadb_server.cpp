/*
 * Installs, starts and reaches MariaDB servers for tests. Shared either attaches to the server a
 * key=value state file describes or starts one; WithGrants starts its own and then creates a
 * password user with the command-line client. Both do their setup once per process and keep the
 * outcome, good or bad, for later callers. A started server has its data, socket and log in a
 * temporary folder, while an attached one has neither folder nor child process here, so destroying
 * its object leaves the server running.
 */
#include "testing/mariadb_server.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vireon::testing {

namespace {

// Runs a program to its end with output into log_path.
void RunToEnd(std::vector<std::string> argv, const std::string& log_path) {
  // The exit status is lost when running() reaps the child, which is why Install judges success by
  // the files left behind.
  Subprocess p(std::move(argv), log_path);
  while (p.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

namespace mariadb {

std::string Install(const std::string& dir) {
  std::string data = dir + "/data";
  RunToEnd({"mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
            "--auth-root-authentication-method=normal", "--skip-test-db",
            // No name lookups: a machine without /etc/hosts or DNS installs too
            // (--force skips the check that the host name resolves).
            "--skip-name-resolve", "--force",
            // Parallel installs must not share temporary files.
            "--tmpdir=" + dir},
           dir + "/install.log");
  // The system tables are the sign of a completed installation.
  std::error_code ec;
  // Either file is enough, as the account tables differ between MariaDB versions. The error_code
  // overload turns a failed lookup into "not there" instead of an exception.
  if (!std::filesystem::exists(data + "/mysql/user.frm", ec) &&
      !std::filesystem::exists(data + "/mysql/global_priv.frm", ec)) {
    return "mariadb-install-db failed: " + ReadFile(dir + "/install.log");
  }
  return "";
}

std::vector<std::string> ServerArgv(const std::string& dir, int port, bool grant_checks) {
  std::vector<std::string> argv = {"mariadbd", "--no-defaults", "--datadir=" + dir + "/data",
          "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
          "--socket=" + dir + "/sock", "--pid-file=" + dir + "/pid", "--user=root",
          "--skip-grant-tables", "--skip-name-resolve", "--tmpdir=" + dir, "--skip-log-bin",
          "--innodb-buffer-pool-size=64M", "--max-connections=2000"};
  // The account tables are consulted only when this switch is absent.
  if (grant_checks) std::erase(argv, std::string("--skip-grant-tables"));
  return argv;
}

// Fills a local copy and assigns it to *out only once port, pid and dir are present, so a failed
// read leaves *out as it was. Unknown keys and lines without '=' are skipped, and a missing socket
// is accepted. "port=abc" becomes 0 through atoi and is refused.
bool ReadState(const std::string& path, RunServer* out) {
  std::ifstream in(path);
  if (!in) return false;
  RunServer s;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line: "dir=/tmp/a=b" gives the value "/tmp/a=b".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "port") s.port = std::atoi(value.c_str());
    if (key == "pid") s.pid = static_cast<pid_t>(std::atol(value.c_str()));
    if (key == "dir") s.dir = value;
    if (key == "socket") s.socket = value;
  }
  if (s.port <= 0 || s.pid <= 0 || s.dir.empty()) return false;
  *out = s;
  return true;
}

bool WriteState(const std::string& path, const RunServer& s) {
  // The temporary file lies beside the target, so the rename stays on one filesystem and replaces
  // the old file in one step.
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so writes out its buffer, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << "port=" << s.port << "\npid=" << s.pid << "\ndir=" << s.dir << "\nsocket=" << s.socket
        << "\n";
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace mariadb

MariadbServer* MariadbServer::Shared(std::string* error) {
  static std::once_flag once;
  static MariadbServer* server = nullptr;
  static std::string start_error;
  std::call_once(once, [] {
    auto* s = new MariadbServer();
    const char* state = std::getenv("VIREON_TEST_MARIADB");
    std::error_code ec;
    // An unset or empty variable, or a path that does not exist, leads to a server of its own. A
    // file that exists but cannot be used is an error, with no fallback.
    bool ok = state && *state && std::filesystem::exists(state, ec) ? s->Attach(state, &start_error)
                                                                   : s->Start(&start_error);
    if (ok) {
      server = s;
      // A server of the process's own is stopped at exit of the test binary.
      std::atexit([] { delete server; });
    } else {
      delete s;
    }
  });
  if (!server && error) *error = start_error;
  return server;
}

// Leaves dir_ and server_ empty; the destructor then has nothing to kill.
bool MariadbServer::Attach(const std::string& state_file, std::string* error) {
  mariadb::RunServer run;
  if (!mariadb::ReadState(state_file, &run)) {
    *error = "the run's MariaDB state file " + state_file + " is incomplete";
    return false;
  }
  port_ = run.port;
  if (!WaitForPort(port_, 5000)) {
    *error = "the run's MariaDB does not answer on port " + std::to_string(port_) + ": " +
             ReadFile(run.dir + "/server.log");
    return false;
  }
  return true;
}

MariadbServer* MariadbServer::WithGrants(std::string* error) {
  static std::once_flag once;
  static MariadbServer* server = nullptr;
  static std::string start_error;
  std::call_once(once, [] {
    auto* s = new MariadbServer();
    bool ok = s->Start(&start_error, true);
    if (ok) {
      // These two must match the account in the SQL below, since callers log in with what user()
      // and password() return.
      s->user_ = "vireon";
      s->password_ = "p@ss/w?rd;} x";
      // Over the socket, as root (normal authentication, no password).
      Subprocess client({"mariadb", "--no-defaults", "--socket=" + s->dir_->File("sock"), "-uroot", "-e",
                         "CREATE USER 'vireon'@'%' IDENTIFIED BY 'p@ss/w?rd;} x'; "
                         "GRANT ALL PRIVILEGES ON *.* TO 'vireon'@'%';"},
                        s->dir_->File("client.log"));
      // Waiting here means the user exists before any caller sees the server. A client still
      // running after 20 seconds gives -1 and counts as a failure too.
      if (client.WaitExit(20000) != 0) {
        ok = false;
        start_error = "creating the password user failed: " + ReadFile(s->dir_->File("client.log"));
      }
    }
    if (ok) {
      server = s;
      std::atexit([] { delete server; });
    } else {
      delete s;
    }
  });
  if (!server && error) *error = start_error;
  return server;
}

bool MariadbServer::Start(std::string* error, bool grant_checks) {
  dir_ = std::make_unique<TempDir>();
  if (std::string err = mariadb::Install(dir_->path()); !err.empty()) {
    *error = err;
    return false;
  }
  // Asked for after the slow install, which keeps short the time in which another process could
  // take the port.
  port_ = FreePort();
  server_ = std::make_unique<Subprocess>(mariadb::ServerArgv(dir_->path(), port_, grant_checks),
                                         dir_->File("server.log"));
  if (!WaitForPort(port_, 20000)) {
    *error = "mariadbd did not listen on port " + std::to_string(port_) + ": " +
             ReadFile(dir_->File("server.log"));
    return false;
  }
  return true;
}

MariadbServer::~MariadbServer() {
  // The data folder is thrown away: no orderly shutdown needed.
  if (server_ && server_->pid() > 0) ::kill(server_->pid(), SIGKILL);
  // Runs Subprocess::Stop, which reaps the killed child.
  server_.reset();
}

std::string MariadbServer::Dsn(const std::string& db, bool multi_statements) const {
  std::string dsn = user_ + "@tcp(" + host_ + ":" + std::to_string(port_) + ")/" + db +
                    "?charset=utf8mb4";
  if (multi_statements) dsn += "&multiStatements=true";
  return dsn;
}

}  // namespace vireon::testing
