#pragma once
// The MariaDB server the tests use: 127.0.0.1 on a free port, no grant checks, no name
// lookups (install and server resolve nothing, so a machine without /etc/hosts works).
//
// Under CTest one server serves the whole run: the MariadbFixture.Start test installs and
// starts it and writes its address to the file named by VIREON_TEST_MARIADB (see
// tests/testing/tools/mariadb_fixture.cpp); MariadbFixture.Stop stops it by pid. A process
// without that file (a test binary or a benchmark run by hand) installs and starts a server
// of its own on first use, stopped by pid at exit. A server that cannot be reached or
// started fails the calling test (no silent skip).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::testing {

class MariadbServer {
 public:
  // The process's server (the run's, or one of its own started on the first call); nullptr
  // (with the cause in error) when there is none.
  static MariadbServer* Shared(std::string* error);

  // A server of this process with grant checks, and a password user made over its socket
  // (user() and password(); the password holds "@/?;}" and a blank); started on first use.
  static MariadbServer* WithGrants(std::string* error);

  ~MariadbServer();
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "root@tcp(127.0.0.1:port)/db?charset=utf8mb4" plus "&multiStatements=true" on request.
  std::string Dsn(const std::string& db, bool multi_statements = false) const;

 private:
  MariadbServer() = default;
  bool Start(std::string* error, bool grant_checks = false);
  bool Attach(const std::string& state_file, std::string* error);

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Subprocess> server_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::string user_ = "root";
  std::string password_;
};

// The pieces shared by a process's own server and the run's.
namespace mariadb {

// Installs the system tables into dir/data; "" or the cause of failure.
std::string Install(const std::string& dir);
// The command line of a server on dir/data listening on 127.0.0.1:port.
// (with --skip-grant-tables unless grant_checks).
std::vector<std::string> ServerArgv(const std::string& dir, int port, bool grant_checks = false);

// The run's server as its state file describes it.
struct RunServer {
  int port = 0;
  pid_t pid = 0;
  std::string dir;     // its data and log folder
  std::string socket;  // its Unix socket (clients use TCP)
};
// Reads a state file; false when it is missing or incomplete.
bool ReadState(const std::string& path, RunServer* out);
// Writes it whole (a reader never sees half of it).
bool WriteState(const std::string& path, const RunServer& s);

}  // namespace mariadb

}  // namespace vireon::testing
