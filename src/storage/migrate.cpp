/*
 * Brings schemas and stored rows up to date and records each finished change by name. Migrate
 * applies the SQL files of a folder to the default MySQL database and then to the shards, opening
 * a separate pool for each; a file runs when its name sorts after the newest recorded one. The two
 * functions that take steps from the model registry look up every step by its own name instead, so
 * a step added in the middle of the list still runs. The SQLite ones commit each step together
 * with its record, while the MySQL ones make the record separately. The lock functions rest on a
 * unique key: whoever inserts the row holds the lock.
 */
#include "storage/migrate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/sharding.h"
#include "utils/logger.h"

namespace vireon::storage {

namespace {

// Run ahead of every migration, hence IF NOT EXISTS. The unique key makes a second record of the
// same file fail.
constexpr std::string_view kSchemaVersionSql =
    "CREATE TABLE IF NOT EXISTS `schema_version` (\n"
    "  `id` int(10) unsigned NOT NULL AUTO_INCREMENT,\n"
    "  `version` varchar(200) NOT NULL DEFAULT '' COMMENT 'file name of an applied migration',\n"
    "  `create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'when it was applied',\n"
    "  PRIMARY KEY (`id`),\n"
    "  UNIQUE KEY `version` (`version`)\n"
    ") ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 COMMENT='applied schema migrations'";

// SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY and knows no ENGINE or COMMENT
// clause, so it needs a text of its own.
constexpr std::string_view kSqliteSchemaVersionSql =
    "CREATE TABLE IF NOT EXISTS `schema_version` (\n"
    "  `id` INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  `version` varchar(200) NOT NULL DEFAULT '' UNIQUE,\n"
    "  `create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Kept apart from schema_version: its newest version decides which files of the folder "sql"
// are applied.
constexpr std::string_view kDataMigrationSql =
    "CREATE TABLE IF NOT EXISTS `data_migration` (\n"
    "  `id` int(10) unsigned NOT NULL AUTO_INCREMENT,\n"
    "  `version` varchar(200) NOT NULL DEFAULT '' COMMENT 'name of a change of stored rows',\n"
    "  `create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'when it was done',\n"
    "  PRIMARY KEY (`id`),\n"
    "  UNIQUE KEY `version` (`version`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='changes of stored rows done once'";

Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  // On Linux a directory can be opened as a stream and fails only when read, which would pass for
  // an empty file. With ec a missing path does not throw; the open below reports it.
  if (std::filesystem::is_directory(path, ec)) return Status::Error("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or not readable");
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, but str() still gives "", so it counts as read.
  ss << in.rdbuf();
  return ss.str();
}

std::string Join(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

// The unique key on resource is what makes a row a lock: there can be one row for each name.
Model DatabaseLockModel() {
  return Model("database_lock",
               {BigInt("id").AutoIncrement(),
                Varchar("resource", kDatabaseLockResourceSize).Default("").Comment("lock name"),
                Varchar("description", 200).Default("").Comment("owner token"),
                Timestamp("create_at").AutoNowAdd(),
                BigInt("expire_at").Default("0").Comment("Unix seconds; 0 never expires")},
               {UniqueKey("database_lock_uniq", {"resource"})});
}

// Does not wait: when the name is taken, the insert breaks the unique key and its error is
// returned, so a caller cannot tell a held lock from a failed database by ok() alone. expire_at is
// not given and stays 0, which never expires.
Status TryDatabaseLock(Database& db, std::string_view resource, std::string_view owner) {
  auto r = db.Exec("INSERT INTO database_lock (resource, description) VALUES (?, ?)",
                   {resource, owner});
  return r.ok() ? Status() : r.status();
}

Status ReleaseDatabaseLock(Database& db, std::string_view resource, std::string_view owner) {
  // The owner must match too, so a process cannot remove a lock that another has taken.
  auto r = db.Exec("DELETE FROM database_lock WHERE resource = ? AND description = ?",
                   {resource, owner});
  if (!r.ok()) return r.status();
  if (r->affected_rows == 0) return Status::NotFound("lock not held: " + std::string(resource));
  return Status();
}

Status RunSqliteMigrations(Database& db, const ModelRegistry& registry) {
  if (registry.sqlite_migrations().empty()) return Status();
  // One connection for all steps, since a transaction belongs to the connection that began it.
  auto s = db.Borrow();
  if (!s.ok()) return Status::Error("[Migrate] sqlite: " + s.status().message());
  if (auto r = s->Exec(kSqliteSchemaVersionSql); !r.ok())
    return Status::Error("[Migrate] sqlite schema_version: " + r.status().message());
  for (const auto& m : registry.sqlite_migrations()) {
    // Begin takes SQLite's write lock before the look-up, so a second process waits here and then
    // finds the record instead of running the step as well.
    if (Status st = s->Begin(); !st.ok()) return Status::Error("[Migrate] sqlite begin " + m.version + ": " + st.message());
    auto done = s->QueryRow("SELECT 1 FROM schema_version WHERE version = ?", {m.version});
    // Three cases: a record means nothing to do, NotFound runs the step, and another error is
    // passed on, so a failed read is not mistaken for a step still to be done.
    Status st = done.ok() ? Status() : done.status().IsNotFound() ? m.step(*s) : done.status();
    const bool run = !done.ok() && st.ok();
    if (run) {
      // In the same transaction as the step, so either both are kept or neither.
      if (auto r = s->Exec("INSERT INTO schema_version (version) VALUES (?)", {m.version}); !r.ok()) st = r.status();
    }
    if (!st.ok()) {
      (void)s->Rollback();
      return Status::Error("[Migrate] sqlite " + m.version + ": " + st.message());
    }
    // Also reached when the step was done before: the commit then only ends the transaction and
    // frees the write lock for the next one.
    if (Status c = s->Commit(); !c.ok()) return Status::Error("[Migrate] sqlite commit " + m.version + ": " + c.message());
    if (run) log::Warn("[Migrate] sqlite to new schema version:", m.version, " success");
  }
  return Status();
}

// No transaction is opened here around a step and its record. A process that stops between the two
// runs the step again at its next start, and two processes may run it at once, so a step must bear
// repetition.
Status RunMysqlMigrations(Database& db, const ModelRegistry& registry) {
  if (registry.mysql_migrations().empty()) return Status();
  auto s = db.Borrow();
  if (!s.ok()) return Status::Error("[Migrate] mysql: " + s.status().message());
  if (auto r = s->Exec(kDataMigrationSql); !r.ok())
    return Status::Error("[Migrate] mysql data_migration: " + r.status().message());
  for (const auto& m : registry.mysql_migrations()) {
    auto done = s->QueryRow("SELECT 1 FROM data_migration WHERE version = ?", {m.version});
    if (done.ok()) continue;
    // Only NotFound means "not done yet"; going on after another error could repeat a finished
    // step.
    if (!done.status().IsNotFound()) return Status::Error("[Migrate] mysql " + m.version + ": " + done.status().message());
    if (Status st = m.step(*s); !st.ok()) return Status::Error("[Migrate] mysql " + m.version + ": " + st.message());
    // IGNORE: another process that ran the step at the same time recorded it first.
    auto r = s->Exec("INSERT IGNORE INTO data_migration (version) VALUES (?)", {m.version});
    if (!r.ok()) return Status::Error("[Migrate] mysql record " + m.version + ": " + r.status().message());
    log::Warn("[Migrate] mysql to new data version:", m.version, " success");
  }
  return Status();
}

Status MigrateDatabase(Database& db, const std::string& name, const std::string& sql_dir) {
  auto s = db.Borrow();
  if (!s.ok()) return Status::Error("[Migrate]=>db(" + name + ") Open , err:" + s.status().message());
  if (auto r = s->Exec(kSchemaVersionSql); !r.ok()) {
    return Status::Error("[Migrate]=>db(" + name + ") Open , err:" + r.status().message());
  }
  // Stays empty when nothing is recorded; the empty text sorts before every file name, so a new
  // database gets all the files.
  std::string current;
  auto v = s->QueryRow("select version from schema_version order by version desc limit 1");
  if (v.ok()) {
    current = v->Text("version");
  } else if (!v.status().IsNotFound()) {
    // Going on would apply every file again.
    return Status::Error("[Migrate]=>db(" + name + ") read current version, err:" +
                         v.status().message());
  }
  log::Warn("[Migrate] ", name, " db current version: ", current);

  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(sql_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    files.push_back(it->path().filename().string());
  }
  // A directory is listed in no particular order, while the files must run from oldest to newest.
  std::sort(files.begin(), files.end());
  std::vector<std::string> versions;
  for (auto& f : files) {
    if (f.ends_with(".sql") || f.starts_with("v")) {
      versions.push_back(f);
    } else {
      log::Warn("[Migrate] ", name, " db invalid sql:", f);
    }
  }
  log::Warn("[Migrate] ", name, " db ", Join(versions));

  for (auto& file : versions) {
    // Names are compared as text, not as numbers: with v9.sql recorded, v10.sql sorts before it
    // and is skipped, so numbers in names need equal width. A file added later under a smaller
    // name is skipped too.
    if (file <= current) {
      log::Warn("[Migrate] ", name, " db Sql version: ", file, " <= current version: ", current,
                ", ignore...");
      continue;
    }
    log::Warn("[Migrate] ", name, " db Find new sql version: ", file, " > current version: ", current);
    auto content = ReadWholeFile(sql_dir + "/" + file);
    if (!content.ok()) {
      return Status::Error("[Migrate] " + name + " db =>ReadFile " + file + ", err:" +
                           content.status().message());
    }
    log::Warn("[Migrate] ", name, " db sql:", *content);
    // MySQL commits by itself at statements such as CREATE TABLE or ALTER TABLE, so a rollback
    // undoes only the row changes after the last of these. The file then has no record, and the
    // next run starts it from its top.
    if (Status st = s->Begin(); !st.ok()) {
      return Status::Error("[Migrate] " + name + " db =>begin " + file + ", err:" + st.message());
    }
    if (Status st = s->ExecScript(*content); !st.ok()) {
      (void)s->Rollback();
      return Status::Error("[Migrate] " + name + " db =>exec " + file + ", err:" + st.message());
    }
    // Comes last, so a file that failed is not taken for the current version.
    if (auto r = s->Exec("INSERT INTO schema_version (version) VALUES (?)", {file}); !r.ok()) {
      (void)s->Rollback();
      return Status::Error("[Migrate] " + name + " db  =>insert schema_version " + file +
                           ", err:" + r.status().message());
    }
    if (Status st = s->Commit(); !st.ok()) {
      return Status::Error("[Migrate] " + name + " db =>commit " + file + ", err:" + st.message());
    }
    log::Warn("[Migrate] ", name, " db  to new schema version:", file, " success");
  }
  return Status();
}

Status HandleDBMigrate(int max_idle, int max_open, const std::string& name,
                       const std::string& dsn, const std::string& sql_dir) {
  auto config = ParseMysqlDsn(dsn);
  if (!config.ok()) {
    return Status::Error("[Migrate]=>db(" + name + ") Open , err:" + config.status().message());
  }
  // A pool for this call alone, which goes away with db on return; the server's own pools are
  // opened elsewhere.
  auto db = Database::OpenMysql(*config, PoolOptions{max_idle, max_open, {}});
  if (!db.ok()) return Status::Error("[Migrate]=>db(" + name + ") Open , err:" + db.status().message());
  return MigrateDatabase(**db, name, sql_dir);
}

// The text holds the password, so it must not be logged. ParseMysqlDsn refuses time-outs below 1,
// so a setting of 0 makes the whole text invalid; it ignores loc.
std::string DefaultMysqlDsn() {
  auto& f = env::RunTimeCmdFlag;
  return f.MysqlUser + ":" + f.MysqlPassword + "@tcp(" + f.MysqlHost + ":" + f.MysqlPort + ")/" +
         f.MysqlDb + "?charset=utf8mb4&loc=Local&timeout=" + std::to_string(f.MysqlConnectTimeout) +
         "s&readTimeout=" + std::to_string(f.MysqlReadTimeout) +
         "s&writeTimeout=" + std::to_string(f.MysqlWriteTimeout) + "s";
}

Status Migrate(int max_idle, int max_open, const MigrateOptions& options) {
  if (options.lock) {
    // Another node holds the lock: this one returns success at once, without waiting for that node
    // to finish.
    if (!options.lock->TryLock()) {
      log::Debug("Migrate node:", options.node, " lock fail");
      return Status();
    }
    log::Debug("Migrate node:", options.node, " lock success");
  }
  std::string dsn = DefaultMysqlDsn();
  // A migration file may hold several statements, which MySQL takes in one call only with this
  // option. "&" fits because the text already has a "?" part.
  if (dsn.find("multiStatements=true") == std::string::npos) dsn += "&multiStatements=true";
  Status first = HandleDBMigrate(max_idle, max_open, "default", dsn, options.sql_dir);
  for (auto& shard : GetAllShardingDSN()) {
    if (shard.Name.empty()) break;
    // Runs even when the default database or an earlier shard failed. A shard's DSN is used as it
    // is given, so multiStatements must already be in it.
    Status st = HandleDBMigrate(max_idle, max_open, shard.Name, shard.DSN, options.sql_dir);
    log::Warn("migrate db(", shard.Name, ") ", st.ok() ? std::string("<nil>") : st.message());
    // The earliest error is the one returned; later ones show up only in the log line above.
    if (first.ok() && !st.ok()) first = st;
  }
  // Nothing returns between taking the lock and this line, so a failed migration gives it back as
  // well.
  if (options.lock) options.lock->UnLock();
  return first;
}

}  // namespace vireon::storage
