/*
 * Creates a throwaway PostgreSQL 15 cluster and serves it to the tests of one process. Start
 * prepares the folder, runs initdb, launches postgres, then waits for the port and after that for
 * logins to be accepted. Whether the process is root is settled early in Start and decides if
 * initdb and postgres are wrapped in setpriv; the client programs run under the caller's account.
 * The outcome of the first start is kept, so a failed one is not tried again.
 */
#include "testing/postgres_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vireon::testing {
namespace {

// The programs come from this fixed folder, not from PATH, so another major version needs a change
// here.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

int RunForStatus(std::vector<std::string> argv, const std::string& log_path) {
  Subprocess p(std::move(argv), log_path);
  // A timeout or death by signal gives -1, so callers need only compare with 0.
  return p.WaitExit(60000);
}

}  // namespace

PostgresServer* PostgresServer::Shared(std::string* error) {
  static std::once_flag once;
  static PostgresServer* server = nullptr;
  static std::string start_error;
  std::call_once(once, [] {
    auto* s = new PostgresServer();
    if (s->Start(&start_error)) {
      server = s;
      std::atexit([] { delete server; });
    } else {
      delete s;
    }
  });
  if (!server && error) *error = start_error;
  return server;
}

// Relies on root_, so Start must set that first. The "--" ends setpriv's own options; what
// follows, such as "-D", reaches the wrapped program.
std::vector<std::string> PostgresServer::AsServerAccount(std::vector<std::string> argv) const {
  if (!root_) return argv;
  std::vector<std::string> out = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool PostgresServer::Start(std::string* error) {
  dir_ = std::make_unique<TempDir>();
  root_ = ::geteuid() == 0;
  const std::string dir = dir_->path();
  std::filesystem::create_directories(dir + "/sock");
  std::string pwfile = dir_->Write("pw", password_ + "\n");
  if (root_) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) {
      *error = "no postgres account to run the server as";
      return false;
    }
    // Root made these, but initdb and postgres run as the other account, which must read the
    // password file and write in the folders.
    for (const std::string& p : {dir, dir + "/sock", pwfile}) {
      if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *error = "cannot hand " + p + " to the postgres account";
        return false;
      }
    }
  }
  int rc = RunForStatus(AsServerAccount({std::string(kBin) + "initdb", "-D", dir + "/data", "-U", user_,
                                     "--pwfile=" + pwfile, "--auth-host=scram-sha-256", "--auth-local=scram-sha-256",
                                     "-E", "UTF8", "--no-sync", "--no-instructions"}),
                    dir + "/initdb.log");
  if (rc != 0) {
    *error = "initdb failed: " + ReadFile(dir + "/initdb.log");
    return false;
  }
  port_ = FreePort();
  server_ = std::make_unique<Subprocess>(
      AsServerAccount({std::string(kBin) + "postgres", "-D", dir + "/data", "-p", std::to_string(port_), "-k",
                       dir + "/sock", "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                       "max_connections=200"}),
      dir + "/server.log");
  if (!WaitForPort(port_, 20000)) {
    *error = "postgres did not listen on port " + std::to_string(port_) + ": " + ReadFile(dir + "/server.log");
    return false;
  }
  // The port opens before start-up ends: until then logins are refused with "the database
  // system is starting up", a window that widens on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // pg_isready exits with 0 only once the server accepts connections. The deadline is checked
  // after a failed probe, so at least one probe is made.
  while (RunForStatus({std::string(kBin) + "pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_)},
                  dir + "/ready.log") != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "postgres did not accept logins: " + ReadFile(dir + "/server.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Connects over TCP to 127.0.0.1. The password goes in through the environment so that psql does
// not prompt, and -X keeps a personal psqlrc out. Each call truncates psql.log, so overlapping
// calls would mix their output.
std::string PostgresServer::Psql(const std::string& sql) const {
  int rc = RunForStatus({"env", "PGPASSWORD=" + password_, std::string(kBin) + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                     std::to_string(port_), "-U", user_, "-d", "postgres", "-c", sql},
                    dir_->File("psql.log"));
  return rc == 0 ? "" : "psql failed: " + ReadFile(dir_->File("psql.log"));
}

PostgresServer::~PostgresServer() {
  // An immediate shutdown (setpriv execs the server, so the pid is the postmaster's): it
  // stops its children and frees its shared memory; the data folder is thrown away.
  if (server_ && server_->pid() > 0) {
    server_->Signal(SIGQUIT);
    // If five seconds are not enough, the reset below goes on to SIGTERM and then SIGKILL.
    server_->WaitExit(5000);
  }
  server_.reset();
}

}  // namespace vireon::testing
