#pragma once
// The databases the benchmarks run on: a database of the MariaDB server the test helpers
// start for the process (created when missing).

#include <cstdio>
#include <memory>
#include <string>

#include "storage/database.h"
#include "testing/mariadb_server.h"

namespace vireon::bench {

// Null, with the reason on stderr, when no server could be started.
inline std::unique_ptr<storage::Database> OpenMariadb(const std::string& name) {
  std::string err;
  auto* server = testing::MariadbServer::Shared(&err);
  if (!server) {
    std::fprintf(stderr, "MariaDB: %s\n", err.c_str());
    return nullptr;
  }
  auto admin = storage::Database::OpenMysql(*storage::ParseMysqlDsn(server->Dsn("")));
  if (!admin.ok()) return nullptr;
  (void)(*admin)->Exec("CREATE DATABASE IF NOT EXISTS " + name);
  auto db = storage::Database::OpenMysql(*storage::ParseMysqlDsn(server->Dsn(name)));
  return db.ok() ? std::move(*db) : nullptr;
}

}  // namespace vireon::bench
