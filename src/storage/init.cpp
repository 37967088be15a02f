#include "storage/init.h"

#include <sys/stat.h>

#include <filesystem>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "storage/model.h"
#include "storage/sharding.h"
#include "storage/split_table.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::storage {

namespace {

constexpr PoolOptions kMysqlPool{200, 500, std::chrono::seconds(3595)};

Status RegisterSqlite(const StorageOptions& o, SessionStoreConfig* session) {
  auto db = Database::OpenSqlite(SqliteConfig{o.sqlite_path});
  if (!db.ok()) {
    log::Error("RegisterDataBase error:", db.status().message());
    return db.status();
  }
  Database* d = db->get();
  if (Status st = RegisterDataBase("default", std::move(db.value())); !st.ok()) return st;
  if (Status st = Models().SyncSchema(*d); !st.ok()) return st;
  if (Status st = RunSqliteMigrations(*d, Models()); !st.ok()) {
    log::Error("Migrate", st.message());
    return st;
  }
  // The file that was opened, wherever the working folder is.
  if (::chmod(o.sqlite_path.c_str(), 0600) != 0) {
    log::Warn("chmod ", o.sqlite_path, " failed");
  }
  std::error_code ec;
  if (!std::filesystem::exists(o.session_dir, ec)) {
    if (::mkdir(o.session_dir.c_str(), 0777) != 0) {
      log::Warn("create session folder ", o.session_dir, " failed");
    }
  }
  *session = {"file", o.session_dir};
  return Status();
}

Status RegisterMysql(SessionStoreConfig* session) {
  auto& f = env::RunTimeCmdFlag;
  std::string dsn = DefaultMysqlDsn();
  auto config = ParseMysqlDsn(dsn);
  auto db = config.ok() ? Database::OpenMysql(*config, kMysqlPool)
                        : Result<std::unique_ptr<Database>>(config.status());
  if (!db.ok()) {
    log::Error("RegisterDataBase error:", db.status().message());
    return db.status();
  }
  if (Status st = RegisterDataBase("default", std::move(db.value())); !st.ok()) return st;
  if (utils::RdsPool()) {
    *session = {"redis", f.RedisIp + ":" + f.RedisPort + ",10000," + f.RedisPassword};
  } else {
    *session = {"mysql", dsn};
  }
  for (auto& shard : GetAllShardingDSN()) {
    auto sc = ParseMysqlDsn(shard.DSN);
    auto sdb = sc.ok() ? Database::OpenMysql(*sc, kMysqlPool)
                       : Result<std::unique_ptr<Database>>(sc.status());
    if (!sdb.ok()) {
      log::Error("register sharding db:", shard.Name, " error:", sdb.status().message());
      return sdb.status();
    }
    if (Status st = RegisterDataBase(shard.Name, std::move(sdb.value())); !st.ok()) return st;
    log::Warn("register sharding db:", shard.Name, " success");
  }
  GetAllShardingDSNCache();
  return Status();
}

}  // namespace

Status RegisterStorageModels() {
  if (Models().Find("database_lock")) return Status();
  return RegisterModel(DatabaseLockModel());
}

Result<SessionStoreConfig> InitStorage(const StorageOptions& o) {
  auto& f = env::RunTimeCmdFlag;
  if (Status st = RegisterStorageModels(); !st.ok()) return st;
  SessionStoreConfig session;
  Status st = f.DbDriver == "sqlite3" ? RegisterSqlite(o, &session) : RegisterMysql(&session);
  if (!st.ok()) return st;

  if (f.DbDriver == "mysql") {
    MigrateOptions mo{o.sql_dir, o.migrate_lock, o.node};
    if (Status m = Migrate(200, 500, mo); !m.ok()) {
      log::Error("Migrate", m.message());
      return m;
    }
    // Tables of the models that no migration file created, and their new columns.
    for (auto& name : RegisteredDatabaseNames()) {
      if (Status s = Models().SyncSchema(*GetDatabase(name)); !s.ok()) {
        log::Error("Migrate", s.message());
        return s;
      }
    }
  } else if (f.DbDriver == "sqlite3") {
    for (auto& failed : Models().CreateSqliteUniqueIndexes(*DefaultDatabase())) {
      log::Debug("ignored: ", failed);
    }
  }

  // This week and the next, so that a run created at the turn of the week finds its table.
  for (int64_t offset : {0, 7}) {
    (void)CreateWeekExecutionTable(offset);
    (void)CreateWeekAppInstTable(offset);
  }
  return session;
}

}  // namespace vireon::storage
