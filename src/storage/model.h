#pragma once
// The model registry: every table is declared once (columns, types, sizes, defaults,
// keys, indexes) and the schema is created and kept in step from the declarations.
// Nothing is ever dropped: missing tables are created, missing columns added.
//
// Register from a function that start-up calls (a static registrar object in a static
// library may be dropped by the linker). Registration happens before SyncSchema; the
// registry is not meant to change while the schema is synchronised.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::storage {

class Database;
class Session;
enum class Dialect;

enum class ColumnType {
  kInt,          // int(11)
  kUnsignedInt,  // int(10) unsigned
  kBigInt,       // 64-bit
  kBool,
  kDouble,
  kVarchar,  // size characters
  kChar,     // size characters
  kText,
  kMediumText,
  kTimestamp,
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kVarchar;
  int size = 0;  // characters, for kVarchar and kChar
  bool nullable = false;
  std::optional<std::string> default_value;  // a literal value, quoted by the generator
  bool auto_increment = false;               // also the primary key on SQLite
  bool auto_now_add = false;                 // timestamp: the current time on insert
  bool auto_now = false;                     // timestamp: also on every update (MySQL)
  std::string comment;

  // Declaration helpers: Varchar("name", 200).Default("")
  Column Null() const { Column c = *this; c.nullable = true; return c; }
  Column Default(std::string v) const { Column c = *this; c.default_value = std::move(v); return c; }
  Column AutoIncrement() const { Column c = *this; c.auto_increment = true; return c; }
  // On SQLite a timestamp column added to an existing table has no default (SQLite
  // refuses the current time there): rows inserted later must set it.
  Column AutoNowAdd() const { Column c = *this; c.auto_now_add = true; return c; }
  Column AutoNow() const { Column c = *this; c.auto_now = true; return c; }
  Column Comment(std::string v) const { Column c = *this; c.comment = std::move(v); return c; }
};

inline Column MakeColumn(std::string name, ColumnType type, int size = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.size = size;
  return c;
}
inline Column Int(std::string name) { return MakeColumn(std::move(name), ColumnType::kInt); }
inline Column UnsignedInt(std::string name) { return MakeColumn(std::move(name), ColumnType::kUnsignedInt); }
inline Column BigInt(std::string name) { return MakeColumn(std::move(name), ColumnType::kBigInt); }
inline Column Bool(std::string name) { return MakeColumn(std::move(name), ColumnType::kBool); }
inline Column Double(std::string name) { return MakeColumn(std::move(name), ColumnType::kDouble); }
inline Column Varchar(std::string name, int size) { return MakeColumn(std::move(name), ColumnType::kVarchar, size); }
inline Column Char(std::string name, int size) { return MakeColumn(std::move(name), ColumnType::kChar, size); }
inline Column Text(std::string name) { return MakeColumn(std::move(name), ColumnType::kText); }
inline Column MediumText(std::string name) { return MakeColumn(std::move(name), ColumnType::kMediumText); }
inline Column Timestamp(std::string name) { return MakeColumn(std::move(name), ColumnType::kTimestamp); }

struct Index {
  std::string name;  // "" gives "<table>_<columns>"
  std::vector<std::string> columns;
  bool unique = false;
};

inline Index Key(std::vector<std::string> columns) { return Index{"", std::move(columns), false}; }
inline Index UniqueKey(std::string name, std::vector<std::string> columns) {
  return Index{std::move(name), std::move(columns), true};
}

// A change of stored rows that a database takes once, after the schema is synchronised
// (storage/migrate.h). SQLite: the step runs in one transaction with the record of its version
// in schema_version (RunSqliteMigrations). MySQL, whose schema_version records the files of the
// folder "sql": its version is recorded in data_migration once the step has run
// (RunMysqlMigrations).
struct SqliteMigration {
  std::string version;
  std::function<Status(Session&)> step;
};

struct Model {
  Model() = default;
  Model(std::string t, std::vector<Column> cols, std::vector<Index> ix = {},
        std::vector<std::string> pk = {})
      : table(std::move(t)), columns(std::move(cols)), primary_key(std::move(pk)),
        indexes(std::move(ix)) {}

  std::string table;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;  // empty: the auto-increment column
  // Plain indexes are created with the table. Unique keys are part of the MySQL table;
  // on SQLite they are created by CreateSqliteUniqueIndexes, whose errors are ignored.
  std::vector<Index> indexes;
  std::string comment;
};

// A column declaration's SQL text for the dialect, e.g. "`name` varchar(200) NOT NULL DEFAULT ''".
std::string ColumnSql(const Column& c, Dialect dialect);
// "CREATE TABLE IF NOT EXISTS ..." of the model for the dialect.
std::string CreateTableSql(const Model& m, Dialect dialect);

class ModelRegistry {
 public:
  // Fails on a table declared twice or names that are not [A-Za-z0-9_].
  Status Register(Model model);
  const std::vector<Model>& models() const { return models_; }
  const Model* Find(const std::string& table) const;
  void Clear() {
    models_.clear();
    sqlite_migrations_.clear();
    mysql_migrations_.clear();
  }
  // Fails on a version added twice; steps run in the order they were added.
  Status AddSqliteMigration(SqliteMigration migration);
  const std::vector<SqliteMigration>& sqlite_migrations() const { return sqlite_migrations_; }
  // The same for MySQL (RunMysqlMigrations): a step runs outside a transaction, so it must
  // leave rows as it found them when run again or beside another process's run.
  Status AddMysqlMigration(SqliteMigration migration);
  const std::vector<SqliteMigration>& mysql_migrations() const { return mysql_migrations_; }

  // Creates the missing tables with their columns and indexes and adds the missing columns
  // of existing tables. The first failure is returned.
  Status SyncSchema(Database& db) const;
  // SQLite: one "CREATE UNIQUE INDEX name ON table (`a`, `b`)" per unique key, in the
  // order of registration; every error is ignored (existing index, missing table, rows
  // that break the rule). Answers the statements that failed, for logging.
  std::vector<std::string> CreateSqliteUniqueIndexes(Database& db) const;

 private:
  std::vector<Model> models_;
  std::vector<SqliteMigration> sqlite_migrations_;
  std::vector<SqliteMigration> mysql_migrations_;
};

// The process's registry.
ModelRegistry& Models();
inline Status RegisterModel(Model model) { return Models().Register(std::move(model)); }

// MySQL: adds to an existing table each plain index of the model that no index of the table
// has the columns of (in order), under the model's name for it.
Status AddMissingMysqlIndexes(Session& s, const Model& m);

// True for names made only of letters, digits and '_' (identifiers pasted into DDL).
bool IsPlainIdentifier(const std::string& name);

}  // namespace vireon::storage
