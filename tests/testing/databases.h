#pragma once
// Databases for the tests: SQLite files in a temporary folder and fresh databases on the
// MariaDB server of the run (or of the test binary, run by hand). Every MariaDB database a
// test makes has a name no other process uses and is dropped when the test ends, so tests
// running in parallel on one server never meet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/mariadb_server.h"
#include "testing/temp_dir.h"

namespace vireon::storage::testing {

inline std::unique_ptr<Database> OpenTestSqlite(const vireon::testing::TempDir& dir,
                                                const std::string& name = "test.db") {
  auto db = Database::OpenSqlite(SqliteConfig{dir.File(name)});
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db.value()) : nullptr;
}

// The shared server; fails the test when it cannot start.
inline vireon::testing::MariadbServer* Mariadb() {
  std::string err;
  auto* s = vireon::testing::MariadbServer::Shared(&err);
  EXPECT_NE(s, nullptr) << "MariaDB could not be started: " << err;
  return s;
}

// Drops the databases made during a test once it has ended (its fixture has closed them).
class DropTestDatabases final : public ::testing::EmptyTestEventListener {
 public:
  static DropTestDatabases& Instance() {
    // Owned by gtest's listener list from the first database on.
    static DropTestDatabases* self = [] {
      auto* l = new DropTestDatabases();
      ::testing::UnitTest::GetInstance()->listeners().Append(l);
      return l;
    }();
    return *self;
  }
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::string> names;
    {
      std::lock_guard lock(mu_);
      names.swap(names_);
    }
    if (names.empty()) return;
    std::string err;
    auto* server = vireon::testing::MariadbServer::Shared(&err);
    if (!server) return;
    auto admin = Database::OpenMysql(*ParseMysqlDsn(server->Dsn("")), PoolOptions{1, 1, {}});
    if (!admin.ok()) return;
    for (const auto& n : names) (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + n + "`");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Creates an empty database with a fresh name and answers its DSN ("" on failure).
inline std::string CreateMysqlDatabase(const std::string& prefix, bool multi_statements = false) {
  static std::atomic<int> seq{0};
  auto* server = Mariadb();
  if (!server) return "";
  // The process id keeps the names of parallel test processes on the run's server apart.
  std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
  auto admin = Database::OpenMysql(*ParseMysqlDsn(server->Dsn("")), PoolOptions{1, 1, {}});
  EXPECT_TRUE(admin.ok()) << admin.status().message();
  if (!admin.ok()) return "";
  auto r = (*admin)->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  EXPECT_TRUE(r.ok()) << r.status().message();
  DropTestDatabases::Instance().Add(name);
  return server->Dsn(name, multi_statements);
}

inline std::unique_ptr<Database> OpenTestMysql(const std::string& prefix,
                                               bool multi_statements = false) {
  std::string dsn = CreateMysqlDatabase(prefix, multi_statements);
  if (dsn.empty()) return nullptr;
  auto db = Database::OpenMysql(*ParseMysqlDsn(dsn), PoolOptions{8, 16, {}});
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db.value()) : nullptr;
}

// A fresh database of either kind: an SQLite file in the folder, or a new MariaDB database.
inline std::unique_ptr<Database> OpenTestDatabase(bool mysql, const vireon::testing::TempDir& dir,
                                                  const std::string& prefix, bool multi_statements = false) {
  return mysql ? OpenTestMysql(prefix, multi_statements) : OpenTestSqlite(dir);
}

// Creates the tables of the registered models, with the unique indexes SQLite gets apart.
inline Status CreateRegisteredSchema(Database& db) {
  if (Status s = Models().SyncSchema(db); !s.ok()) return s;
  if (db.dialect() == Dialect::kSqlite) Models().CreateSqliteUniqueIndexes(db);
  return {};
}

}  // namespace vireon::storage::testing

namespace vireon::storage::testing {

// Points the MySQL settings at a DSN made by CreateMysqlDatabase.
inline void UseMysqlSettings(const std::string& dsn) {
  auto c = ParseMysqlDsn(dsn);
  ASSERT_TRUE(c.ok());
  auto& f = env::RunTimeCmdFlag;
  f.MysqlHost = c->host;
  f.MysqlPort = c->port;
  f.MysqlUser = c->user;
  f.MysqlPassword = c->password;
  f.MysqlDb = c->db;
}

// Whether a table exists in the database.
inline bool HasTable(Database& db, const std::string& table) {
  auto r = db.dialect() == Dialect::kSqlite
               ? db.QueryRow("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {table})
               : db.QueryRow("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                             "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                             {table});
  return r.ok();
}

}  // namespace vireon::storage::testing
