#pragma once
// MySQL schema migrations from the folder "sql", and the table database_lock that backs
// the database-kind distributed locks.
//
// Migration files are the entries of the folder whose name ends with ".sql" or begins
// with "v"; a file's version is its whole name, compared byte by byte as text. At every
// start each database applies, in that order, every file newer than the newest version in
// its table schema_version, one transaction per file.

#include <string>
#include <string_view>

#include "storage/model.h"
#include "utils/status.h"

namespace vireon::storage {

class Database;

// Wide enough for every lock name in use ("rdl#<workflow id>#<node id>" and longer).
inline constexpr int kDatabaseLockResourceSize = 255;

// The model of database_lock, with its unique key database_lock_uniq on resource.
Model DatabaseLockModel();

// Inserts the row of the lock; an error when it is held (or the database fails).
Status TryDatabaseLock(Database& db, std::string_view resource, std::string_view owner);
// Deletes the row of the lock, when it is still this owner's.
Status ReleaseDatabaseLock(Database& db, std::string_view resource, std::string_view owner);

// The cluster-wide lock that lets one node migrate (Redis in production).
class MigrateLock {
 public:
  virtual ~MigrateLock() = default;
  virtual bool TryLock() = 0;
  virtual void UnLock() = 0;
};

struct MigrateOptions {
  std::string sql_dir = "sql";
  MigrateLock* lock = nullptr;  // nullptr: no lock (no Redis)
  std::string node;             // this node's address, for the log lines
};

// SQLite: runs each of the registry's migrations whose version schema_version does not hold,
// in order, each in one transaction with the record of its version. The first error is
// returned; the migrations after it wait for the next start.
Status RunSqliteMigrations(Database& db, const ModelRegistry& registry);
// MySQL: runs each of the registry's MySQL migrations whose version data_migration does not
// hold, in order, then records it. Processes of a cluster starting at once may both run a step
// (steps are written for that); the record is written once. The first error is returned; the
// migrations after it wait for the next start.
Status RunMysqlMigrations(Database& db, const ModelRegistry& registry);

// Brings one open database up to date; the name is used in the log lines only.
Status MigrateDatabase(Database& db, const std::string& name, const std::string& sql_dir);
// The same on a pool of its own opened from a MySQL connection text.
Status HandleDBMigrate(int max_idle, int max_open, const std::string& name,
                       const std::string& dsn, const std::string& sql_dir);
// The default database of the settings, then every shard; the first error is returned
// (a failed shard does not stop the others).
Status Migrate(int max_idle, int max_open, const MigrateOptions& options = {});

// "user:password@tcp(host:port)/db?charset=utf8mb4&loc=Local&timeout=10s&readTimeout=30s&writeTimeout=30s"
// from the MySQL settings.
std::string DefaultMysqlDsn();

}  // namespace vireon::storage
