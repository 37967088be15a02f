#include "storage/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// SQLite makes the -wal and -shm files with the database file's mode: a database made 0600
// before its first open keeps them private too (made after it, they were 0644 while the
// server ran). Files left by an earlier process are made private as well.
void MakeSqliteFilesPrivate(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const std::string& file : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0) {
      log::Warn("chmod ", file, " failed");
    }
  }
}

// A file made before deleted rows' pages could be given back has auto_vacuum off, and only a
// VACUUM switches it: done once, here, before the server takes work. It rewrites the whole file
// (a while for a large one, and free space for a copy of it); when it fails the file stays as it
// was and the next start tries again.
void EnableIncrementalVacuum(Database& db, const std::string& path) {
  auto mode = db.QueryRow("PRAGMA auto_vacuum");
  if (!mode.ok() || mode->size() == 0 || (*mode)[0].Int() == 2) return;  // 2: incremental
  log::Warn("sqlite ", path, ": rewriting the file once so that deleted runs free its space");
  auto s = db.Borrow();
  Status st = s.ok() ? s->ExecScript("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;") : s.status();
  if (!st.ok()) {
    log::Error("sqlite ", path, ": VACUUM failed, the file keeps its free pages: ", st.message());
    return;
  }
  log::Warn("sqlite ", path, ": VACUUM done");
}

Status RegisterSqlite(const StorageOptions& o, SessionStoreConfig* session) {
  MakeSqliteFilesPrivate(o.sqlite_path);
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
  EnableIncrementalVacuum(*d, o.sqlite_path);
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
    // The models' rows live in the default database.
    if (Status st = RunMysqlMigrations(*DefaultDatabase(), Models()); !st.ok()) {
      log::Error("Migrate", st.message());
      return st;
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
  if (f.EnableSplitTable) {
    for (auto& name : RegisteredDatabaseNames()) {
      if (Status s = AddWeekExecutionIndexes(*GetDatabase(name)); !s.ok()) {
        log::Error("add indexes of the weekly execution tables of ", name, ": ", s.message());
      }
    }
  }
  return session;
}

}  // namespace vireon::storage
