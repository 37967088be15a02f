#pragma once
// A MariaDB server of the test binary's own: a fresh data folder, 127.0.0.1 on a free
// port, no grant checks. Started on first use, once per process; stopped by pid at exit.
// A server that cannot start fails the calling test (no silent skip).

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::testing {

class MariadbServer {
 public:
  // The process's server, started on the first call; nullptr (with the cause in error)
  // when it cannot start.
  static MariadbServer* Shared(std::string* error);

  ~MariadbServer();
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  // "root@tcp(127.0.0.1:port)/db?charset=utf8mb4" plus "&multiStatements=true" on request.
  std::string Dsn(const std::string& db, bool multi_statements = false) const;

 private:
  MariadbServer() = default;
  bool Start(std::string* error);

  TempDir dir_;
  std::unique_ptr<Subprocess> server_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::string user_ = "root";
};

}  // namespace vireon::testing
