#pragma once
// A PostgreSQL server for the tests: initdb with a password user (scram), then postgres on a
// free port of 127.0.0.1 with its own data and socket folder, stopped by pid at exit. As
// root, both run as the "postgres" account (initdb refuses root). One per test process,
// started on first use; a server that cannot start fails the calling test.

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::testing {

class PostgresServer {
 public:
  // The process's server; nullptr (with the cause in error) when it cannot start.
  static PostgresServer* Shared(std::string* error);

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // The password user and its password (which holds "@/?;}" and a blank); its database
  // "postgres" is the user's to use.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Runs SQL through psql over the socket folder as the password user; "" or the failure.
  std::string Psql(const std::string& sql) const;

 private:
  PostgresServer() = default;
  bool Start(std::string* error);
  std::vector<std::string> AsServerAccount(std::vector<std::string> argv) const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Subprocess> server_;
  int port_ = 0;
  bool root_ = false;
  std::string host_ = "127.0.0.1";
  std::string user_ = "vireon";
  std::string password_ = "p@ss/w?rd;} x";
};

}  // namespace vireon::testing
