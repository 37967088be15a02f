/*
 * Turns declared models into MySQL or SQLite DDL and brings a database's tables up to it. Register
 * checks a model before it is kept, and SyncSchema later compares each kept model with the columns
 * the database reports, creating the table or adding what is absent. Table, column and index names
 * are pasted into the SQL unescaped, so the text builders rely on Register's checks, while
 * defaults and comments go through Quote. Unique keys are part of the MySQL table text but need
 * CreateSqliteUniqueIndexes, a separate call, on SQLite.
 */
#include "storage/model.h"

#include <map>
#include <set>

#include "storage/database.h"

namespace vireon::storage {

namespace {

// MySQL in its default mode reads a backslash in a literal as an escape, SQLite reads it as
// itself, so only MySQL gets it doubled. it's becomes 'it''s' on both; a\b becomes 'a\\b' on MySQL
// and stays 'a\b' on SQLite.
std::string Quote(const std::string& v, Dialect d) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "''";
    else if (c == '\\' && d == Dialect::kMysql) out += "\\\\";
    else out += c;
  }
  return out + "'";
}

// SQLite accepts AUTOINCREMENT only on a column whose type is exactly INTEGER, so the integer
// kinds, the 64-bit one included, must keep that name there.
std::string TypeSql(const Column& c, Dialect d) {
  bool my = d == Dialect::kMysql;
  switch (c.type) {
    case ColumnType::kInt: return my ? "int(11)" : "integer";
    case ColumnType::kUnsignedInt: return my ? "int(10) unsigned" : "integer";
    case ColumnType::kBigInt: return my ? "bigint(20)" : "integer";
    case ColumnType::kBool: return my ? "tinyint(1)" : "bool";
    case ColumnType::kDouble: return my ? "double" : "real";
    case ColumnType::kVarchar: return "varchar(" + std::to_string(c.size) + ")";
    case ColumnType::kChar: return "char(" + std::to_string(c.size) + ")";
    case ColumnType::kText: return "text";
    case ColumnType::kMediumText: return my ? "mediumtext" : "text";
    case ColumnType::kTimestamp: return my ? "timestamp" : "datetime";
  }
  return "text";
}

bool IsNumeric(ColumnType t) {
  return t == ColumnType::kInt || t == ColumnType::kUnsignedInt || t == ColumnType::kBigInt ||
         t == ColumnType::kBool || t == ColumnType::kDouble;
}

// for_add: the form SQLite accepts in ALTER TABLE ADD COLUMN (a NOT NULL column needs a
// constant default there, and the current time is not one).
std::string ColumnSqlImpl(const Column& c, Dialect d, bool for_add) {
  std::string s = "`" + c.name + "` " + TypeSql(c, d);
  bool sqlite = d == Dialect::kSqlite;
  // Returns early: nullability and default_value are not looked at for such a column. The SQLite
  // form declares the primary key inline, which is why CreateTableSql leaves out its own PRIMARY
  // KEY clause.
  if (c.auto_increment) {
    return s + (sqlite ? " NOT NULL PRIMARY KEY AUTOINCREMENT" : " NOT NULL AUTO_INCREMENT") +
           (sqlite || c.comment.empty() ? "" : " COMMENT " + Quote(c.comment, d));
  }
  bool now_default = c.type == ColumnType::kTimestamp && (c.auto_now_add || c.auto_now);
  // The column becomes nullable even when declared NOT NULL, since no constant default is given;
  // rows already stored read as NULL.
  if (sqlite && for_add && now_default) return s + " NULL";
  s += c.nullable ? " NULL" : " NOT NULL";
  // The current time wins over a default_value set on the same column.
  if (now_default) {
    s += " DEFAULT CURRENT_TIMESTAMP";
    if (c.auto_now && !sqlite) s += " ON UPDATE CURRENT_TIMESTAMP";
  } else if (c.default_value) {
    s += " DEFAULT " + Quote(*c.default_value, d);
  } else if (sqlite && for_add && !c.nullable) {
    // Only for a column added to an existing SQLite table: a NOT NULL varchar(20) without a
    // default gets DEFAULT '', an int gets DEFAULT 0. CREATE TABLE leaves the same column without
    // one.
    s += IsNumeric(c.type) ? " DEFAULT 0" : " DEFAULT ''";
  }
  if (!sqlite && !c.comment.empty()) s += " COMMENT " + Quote(c.comment, d);
  return s;
}

std::string ColumnList(const std::vector<std::string>& cols) {
  std::string s;
  for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", `" : "`") + cols[i] + "`";
  return s;
}

// An unnamed index on columns a and b of table run is called run_a_b. SQLite index names are
// shared by the whole database, so the table prefix keeps equal column lists of two tables apart.
std::string IndexName(const Model& m, const Index& ix) {
  if (!ix.name.empty()) return ix.name;
  std::string n = m.table;
  for (auto& c : ix.columns) n += "_" + c;
  return n;
}

// An explicit key wins over the auto-increment column; an empty result means the table gets no
// primary key.
std::vector<std::string> PrimaryKey(const Model& m) {
  if (!m.primary_key.empty()) return m.primary_key;
  for (auto& c : m.columns) {
    if (c.auto_increment) return {c.name};
  }
  return {};
}

// A table that does not exist gives an empty set, not an error; SyncSchema takes that as the sign
// to create it.
Result<std::set<std::string>> ExistingColumns(Session& s, const std::string& table) {
  auto rows = s.dialect() == Dialect::kSqlite
                  ? s.Query("SELECT name FROM pragma_table_info(?)", {table})
                  : s.Query("SELECT COLUMN_NAME AS name FROM information_schema.COLUMNS "
                            "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                            {table});
  if (!rows.ok()) return rows.status();
  std::set<std::string> names;
  for (auto& r : *rows) names.insert(r.Text("name"));
  return names;
}

// MySQL: the column lists of the table's indexes, each in its order.
Result<std::set<std::vector<std::string>>> ExistingIndexes(Session& s, const std::string& table) {
  // The order by SEQ_IN_INDEX matters: the loop below appends columns as the rows arrive.
  auto rows = s.Query(
      "SELECT INDEX_NAME AS ix, COLUMN_NAME AS col FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
      {table});
  if (!rows.ok()) return rows.status();
  std::map<std::string, std::vector<std::string>> by_name;
  for (auto& r : *rows) by_name[r.Text("ix")].push_back(r.Text("col"));
  std::set<std::vector<std::string>> out;
  // Index names are dropped and the primary key and unique keys count too. A plain index on (a, b)
  // is thus covered by a unique key on (a, b), but not by (b, a) or (a, b, c).
  for (auto& [name, cols] : by_name) out.insert(cols);
  return out;
}

}  // namespace

Status AddMissingMysqlIndexes(Session& s, const Model& m) {
  // Without a plain index in the model, the query on information_schema is spared.
  bool wanted = false;
  for (auto& ix : m.indexes) wanted = wanted || !ix.unique;
  if (!wanted) return Status();
  // Checked again because a caller may pass a model that never went through Register.
  if (!IsPlainIdentifier(m.table)) return Status::Error("invalid table name: " + m.table);
  auto existing = ExistingIndexes(s, m.table);
  if (!existing.ok()) return existing.status();
  for (auto& ix : m.indexes) {
    if (ix.unique || existing->count(ix.columns)) continue;
    auto r = s.Exec("ALTER TABLE `" + m.table + "` ADD INDEX `" + IndexName(m, ix) + "` (" +
                    ColumnList(ix.columns) + ")");
    if (!r.ok()) return Status::Error("create index on " + m.table + ": " + r.status().message());
  }
  return Status();
}

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast is needed: isalnum is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string ColumnSql(const Column& c, Dialect dialect) { return ColumnSqlImpl(c, dialect, false); }

std::string CreateTableSql(const Model& m, Dialect d) {
  bool sqlite = d == Dialect::kSqlite;
  std::string s = "CREATE TABLE IF NOT EXISTS `" + m.table + "` (\n";
  bool has_auto = false;
  for (size_t i = 0; i < m.columns.size(); ++i) {
    s += (i ? ",\n    " : "    ") + ColumnSql(m.columns[i], d);
    has_auto = has_auto || m.columns[i].auto_increment;
  }
  // SQLite's auto-increment column is the primary key by itself.
  auto pk = PrimaryKey(m);
  // SQLite refuses a second primary key, so with an auto-increment column an explicit primary_key
  // is not written there.
  if (!pk.empty() && !(sqlite && has_auto)) s += ",\n    PRIMARY KEY (" + ColumnList(pk) + ")";
  // SQLite's CREATE TABLE has no clause for plain indexes; SyncSchema makes them with statements
  // of their own.
  if (!sqlite) {
    for (auto& ix : m.indexes) {
      s += std::string(",\n    ") + (ix.unique ? "UNIQUE KEY `" : "KEY `") + IndexName(m, ix) +
           "` (" + ColumnList(ix.columns) + ")";
    }
  }
  s += "\n)";
  if (!sqlite) {
    s += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    if (!m.comment.empty()) s += " COMMENT=" + Quote(m.comment, d);
  }
  return s;
}

// An empty step is refused here because calling an empty std::function would throw later. Versions
// must differ since a step is skipped once its version is recorded.
Status ModelRegistry::AddSqliteMigration(SqliteMigration migration) {
  if (migration.version.empty() || !migration.step) return Status::Error("a migration needs a version and a step");
  for (const auto& m : sqlite_migrations_)
    if (m.version == migration.version) return Status::Error("migration added twice: " + migration.version);
  sqlite_migrations_.push_back(std::move(migration));
  return Status();
}

// Kept in a list apart from SQLite's, so the same version may be used in both.
Status ModelRegistry::AddMysqlMigration(SqliteMigration migration) {
  if (migration.version.empty() || !migration.step) return Status::Error("a migration needs a version and a step");
  for (const auto& m : mysql_migrations_)
    if (m.version == migration.version) return Status::Error("migration added twice: " + migration.version);
  mysql_migrations_.push_back(std::move(migration));
  return Status();
}

// All checks come before the model is stored, so a refused model leaves the registry unchanged.
// Index and key columns must be among the declared ones, which also means their names have passed
// the identifier check.
Status ModelRegistry::Register(Model model) {
  if (!IsPlainIdentifier(model.table)) return Status::Error("invalid table name: " + model.table);
  if (Find(model.table)) return Status::Error("table registered twice: " + model.table);
  std::set<std::string> cols;
  for (auto& c : model.columns) {
    if (!IsPlainIdentifier(c.name)) return Status::Error("invalid column name: " + c.name);
    cols.insert(c.name);
  }
  for (auto& ix : model.indexes) {
    if (!ix.name.empty() && !IsPlainIdentifier(ix.name))
      return Status::Error("invalid index name: " + ix.name);
    for (auto& c : ix.columns) {
      if (!cols.count(c)) return Status::Error("index on unknown column " + model.table + "." + c);
    }
  }
  for (auto& c : model.primary_key) {
    if (!cols.count(c)) return Status::Error("key on unknown column " + model.table + "." + c);
  }
  models_.push_back(std::move(model));
  return Status();
}

// The pointer leads into models_, so a later Register or Clear can invalidate it. Names are
// compared with case.
const Model* ModelRegistry::Find(const std::string& table) const {
  for (auto& m : models_) {
    if (m.table == table) return &m;
  }
  return nullptr;
}

// No transaction spans the run: after an error the models before it stay synchronised, and another
// call goes on from what the database then holds.
Status ModelRegistry::SyncSchema(Database& db) const {
  auto s = db.Borrow();
  if (!s.ok()) return s.status();
  Dialect d = db.dialect();
  for (auto& m : models_) {
    auto existing = ExistingColumns(*s, m.table);
    if (!existing.ok()) return existing.status();
    if (existing->empty()) {
      auto r = s->Exec(CreateTableSql(m, d));
      if (!r.ok()) return Status::Error("create table " + m.table + ": " + r.status().message());
    } else {
      for (auto& c : m.columns) {
        // Only the name is compared; a changed type, size or default does not alter an existing
        // column.
        if (existing->count(c.name)) continue;
        auto r = s->Exec("ALTER TABLE `" + m.table + "` ADD COLUMN " + ColumnSqlImpl(c, d, true));
        if (!r.ok()) {
          return Status::Error("add column " + m.table + "." + c.name + ": " + r.status().message());
        }
      }
    }
    // Indexes follow the columns because one may cover a column added just above. IF NOT EXISTS
    // goes by name, so an index of that name with other columns stays as it is.
    if (d == Dialect::kSqlite) {
      for (auto& ix : m.indexes) {
        if (ix.unique) continue;
        auto r = s->Exec("CREATE INDEX IF NOT EXISTS `" + IndexName(m, ix) + "` ON `" + m.table +
                         "` (" + ColumnList(ix.columns) + ")");
        if (!r.ok()) return Status::Error("create index on " + m.table + ": " + r.status().message());
      }
    } else if (!existing->empty()) {
      // A table made before an index was declared gets it now (InnoDB builds it online).
      if (Status st = AddMissingMysqlIndexes(*s, m); !st.ok()) return st;
    }
  }
  return Status();
}

std::vector<std::string> ModelRegistry::CreateSqliteUniqueIndexes(Database& db) const {
  std::vector<std::string> failed;
  for (auto& m : models_) {
    for (auto& ix : m.indexes) {
      if (!ix.unique) continue;
      // Without IF NOT EXISTS, a key made by an earlier run fails again and is listed, so an entry
      // in the result need not mean that the key is absent.
      std::string sql = "CREATE UNIQUE INDEX " + IndexName(m, ix) + " ON " + m.table + " (" +
                        ColumnList(ix.columns) + ")";
      if (!db.Exec(sql).ok()) failed.push_back(sql);
    }
  }
  return failed;
}

// Built on the first call, so it can be used whatever order static objects are initialised in.
// Only that construction is guarded between threads; the registry itself has no lock.
ModelRegistry& Models() {
  static ModelRegistry r;
  return r;
}

}  // namespace vireon::storage
