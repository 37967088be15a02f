/*
 * Stores environment variables, workflow variable declarations and the values those variables take
 * in an execution as SQL rows mapped to plain structs. Environment variables have a second copy in
 * the cache under EnvVarCacheKey: writes go to the database first and touch the cache once the
 * statement has succeeded, while GetEnvVarFromCache asks the cache first and the database on a
 * miss. Local variables bypass the cache. CreateOrUpdateLocalVariableInst copies a declaration
 * into a local_variable_inst row, which the lookups by execution uid then read. The unique keys
 * set in RegisterVariableModels are what that upsert depends on.
 */
#include "models/variable.h"

#include <any>
#include <optional>

#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/model.h"
#include "utils/cache.h"
#include "utils/logger.h"

namespace vireon::models {

using storage::Param;
using storage::Row;

namespace {

// Inserts that do not name these two columns, such as the one in AddEnvVariable, rely on these
// definitions to fill them.
std::vector<storage::Column> Stamps() {
  return {storage::Timestamp("create_at").AutoNowAdd(), storage::Timestamp("update_at").AutoNow()};
}

// The stamps go after the table's own columns. The loop moves them out of a temporary vector,
// which the range-for keeps alive until it ends.
std::vector<storage::Column> With(std::vector<storage::Column> cols) {
  for (auto& c : Stamps()) cols.push_back(std::move(c));
  return cols;
}

// The braces fill EnvVariable by position, so this order must follow the struct's field order. A
// swapped pair of strings would still compile and mix up the fields.
EnvVariable EnvFromRow(const Row& r) {
  return {r.Int("id"),    r.Text("user"),      r.Text("key"),      r.Text("type"),
          r.Text("value"), r.Text("create_at"), r.Text("update_at")};
}

// Also filled by position. The row must carry all nine columns, which the callers' SELECT *
// provides.
LocalVariable LocalFromRow(const Row& r) {
  return {r.Int("id"),
          r.Int("workflow_id"),
          r.Text("user"),
          r.Text("variable_key"),
          r.Text("variable_type"),
          r.Text("variable_value"),
          r.Text("runtime_value"),
          r.Text("create_at"),
          r.Text("update_at")};
}

// The table has the columns of local_variable plus execution_uid, so LocalFromRow reads the shared
// part and the uid is slotted in second, where LocalVariableInst declares it.
LocalVariableInst InstFromRow(const Row& r) {
  LocalVariable d = LocalFromRow(r);
  return {d.Id,          r.Text("execution_uid"), d.WorkflowId,   d.User,     d.VariableKey,
          d.VariableType, d.VariableValue,        d.RuntimeValue, d.CreateAt, d.UpdateAt};
}

// The cached value as text; nothing when the cache has no entry.
std::optional<std::string> CachedText(const std::string& key) {
  auto v = utils::GetCacheValue(key);
  if (!v.ok()) return std::nullopt;
  // The pointer form of any_cast yields null instead of throwing when the entry holds another
  // type, so such an entry counts as a miss. Only an exact std::string matches, so a writer must
  // not store a char pointer or a string_view.
  if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  return std::nullopt;
}

}  // namespace

// Registration stops at the first error, which leaves the tables after it unregistered.
Status RegisterVariableModels() {
  using namespace storage;
  const Column id = BigInt("id").AutoIncrement();
  // One row per user and key: a second insert of the same pair fails in the database, and
  // AddEnvVariable then returns before it touches the cache.
  if (auto st = RegisterModel(Model(
          "env_variable",
          With({id, Varchar("user", 100).Default(""), Varchar("key", 200).Default(""),
                Varchar("type", 200).Default(""), MediumText("value")}),
          {UniqueKey("env_variable_uniq", {"user", "key"})}));
      !st.ok())
    return st;
  // The unique key leaves out user, so a name can be declared once per workflow, whoever owns it.
  if (auto st = RegisterModel(Model(
          "local_variable",
          With({id, BigInt("workflow_id").Default("0"), Varchar("user", 100).Default(""),
                Varchar("variable_key", 200).Default(""), Varchar("variable_type", 200).Default(""),
                Text("variable_value"), Text("runtime_value")}),
          {UniqueKey("local_variable_uniq", {"workflow_id", "variable_key"})}));
      !st.ok())
    return st;
  // The three unique columns are the conflict target of CreateOrUpdateLocalVariableInst. Without
  // this key SQLite would refuse the ON CONFLICT clause and MySQL would add duplicate rows instead
  // of updating, so change both together.
  if (auto st = RegisterModel(Model(
          "local_variable_inst",
          With({id, Varchar("execution_uid", 32).Default(""), BigInt("workflow_id").Default("0"),
                Varchar("user", 100).Default(""), Varchar("variable_key", 200).Default(""),
                Varchar("variable_type", 200).Default(""), Text("variable_value"),
                Text("runtime_value")}),
          {Key({"execution_uid"}),
           UniqueKey("local_variable_inst_uniq", {"workflow_id", "execution_uid", "variable_key"})}));
      !st.ok())
    return st;
  return RegisterModel(Model(
      "workflow_to_local_variable",
      With({id, BigInt("workflow_id").Default("0"), Varchar("variable_name", 200).Default(""),
            Varchar("variable_type", 200).Default("")}),
      {UniqueKey("workflow_to_local_variable_uniq", {"workflow_id", "variable_name"})}));
}

std::string EnvVarCacheKey(const std::string& user, const std::string& name) {
  return "env_var_" + user + "_" + name;
}

Result<int64_t> AddEnvVariable(const EnvVariable& v) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // KEY is a reserved word in MySQL, hence the backticks, which SQLite accepts too.
  auto r = (*db)->Exec("INSERT INTO env_variable (user, `key`, type, value) VALUES (?,?,?,?)",
                       {v.User, v.Key, v.Type, v.Value});
  if (!r.ok()) return r.status();
  // Runs after the insert has succeeded, so a refused value does not get into the cache. It also
  // replaces an empty string that GetEnvVarFromCache may have cached before the variable existed.
  utils::SetCacheValue(EnvVarCacheKey(v.User, v.Key), std::string(v.Value), 0);
  return r->last_insert_id;
}

// The row is found by id alone, and user, key, type and value are all overwritten, so v must be a
// complete record: a field left empty is stored empty.
Status UpdateEnvVariable(const EnvVariable& v) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "UPDATE env_variable SET user=?, `key`=?, type=?, value=?, update_at=CURRENT_TIMESTAMP "
      "WHERE id=?",
      {v.User, v.Key, v.Type, v.Value, v.Id});
  if (!r.ok()) return r.status();
  utils::SetCacheValue(EnvVarCacheKey(v.User, v.Key), std::string(v.Value), 0);
  return {};
}

// The second member is the total from CountAndPage, not the size of the returned page. A database
// error gives an empty list and 0, the same as no match.
std::pair<std::vector<EnvVariable>, int64_t> GetAllEnvVariableList(const std::string& user,
                                                                   const std::string& keyword,
                                                                   int64_t limit, int64_t offset) {
  std::pair<std::vector<EnvVariable>, int64_t> out;
  std::string where = " WHERE user=?";
  std::vector<Param> args{user};
  // Each condition adds one question mark and one argument in the same order, with the user first.
  // LOWER on both sides makes the match ignore case.
  if (!keyword.empty()) {
    where += " AND LOWER(`key`) LIKE LOWER(?)";
    args.emplace_back(Contains(keyword));
  }
  auto counted = CountAndPage("*", "FROM env_variable" + where, " ORDER BY id DESC", std::move(args),
                              limit, offset);
  if (!counted.ok()) return out;
  out.second = counted->total;
  for (const auto& r : counted->rows) {
    EnvVariable v = EnvFromRow(r);
    // A cached value takes precedence over the stored one: it goes into the result and is written
    // back to the row, so listing can also change the table. If the write fails, that is logged
    // and the variable is still listed. UpdateAt in the result remains the time read before this
    // write.
    if (auto cached = CachedText(EnvVarCacheKey(v.User, v.Key))) {
      v.Value = *cached;
      Status st = UpdateEnvVariable(v);
      log::Warn("update env key:", v.Key, ", type:", v.Type, ", ", st.ok() ? "ok" : st.message());
    }
    out.first.push_back(std::move(v));
  }
  return out;
}

Result<int64_t> DeleteEnvVariables(const std::string& user, const std::vector<std::string>& names) {
  // An empty list would build "IN ()", which MySQL rejects as a syntax error.
  if (names.empty()) return int64_t{0};
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // Arguments follow the question marks: user "ann" with names "A" and "B" needs two marks in the
  // IN list and the arguments ann, A, B.
  std::vector<Param> args{user};
  for (const auto& n : names) args.emplace_back(n);
  auto r = (*db)->Exec(
      "DELETE FROM env_variable WHERE user=? AND `key` IN (" + Placeholders(names.size()) + ")",
      args);
  if (!r.ok()) return r.status();
  // The entry goes even for a name that had no row, so the next GetEnvVarFromCache asks the
  // database instead of answering with a deleted value.
  for (const auto& n : names) {
    utils::DeleteCacheValue(EnvVarCacheKey(user, n));
    log::Warn("delete env var user:", user, " key:", n);
  }
  // Names without a row do not count, so this can be less than names.size().
  return r->affected_rows;
}

// Takes name before user, while EnvVarCacheKey and GetEnvVarFromCache take user first. Both are
// strings, so the compiler does not catch a swap.
Result<EnvVariable> GetEnvVariableByUser(const std::string& name, const std::string& user) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("SELECT * FROM env_variable WHERE `key`=? AND user=? LIMIT 1", {name, user});
  if (!r.ok()) return r.status();
  return EnvFromRow(*r);
}

std::string GetEnvVarFromCache(const std::string& user, const std::string& name) {
  const std::string key = EnvVarCacheKey(user, name);
  if (auto cached = CachedText(key)) {
    log::Debug("read env var cache, key:", key);
    return *cached;
  }
  auto v = GetEnvVariableByUser(name, user);
  // A failed lookup becomes an empty string and is cached like any value. CachedText's optional
  // tells that cached empty string from a missing entry, so later reads are answered without a
  // query until the entry is replaced or deleted.
  std::string value = v.ok() ? v->Value : "";
  Status st = utils::SetCacheValue(key, std::string(value), 0);
  log::Warn("set env var cache, key:", key, " ", st.ok() ? "" : st.message());
  return value;
}

Result<int64_t> AddLocalVariable(const LocalVariable& v) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "INSERT INTO local_variable (workflow_id, user, variable_key, variable_type, variable_value, "
      "runtime_value, create_at, update_at) VALUES (?,?,?,?,?,?,?,?)",
      {v.WorkflowId, v.User, v.VariableKey, v.VariableType, v.VariableValue, v.RuntimeValue,
       NowText(), NowText()});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// There is no paging: the second member is the size of the list, and a failed query gives an empty
// list with 0.
std::pair<std::vector<LocalVariable>, int64_t> GetAllLocalVariableList(const std::string& user,
                                                                       int64_t workflow_id) {
  std::pair<std::vector<LocalVariable>, int64_t> out;
  auto db = DefaultDb();
  if (!db.ok()) return out;
  auto rows = (*db)->Query(
      "SELECT * FROM local_variable WHERE user=? AND workflow_id=? ORDER BY variable_key",
      {user, workflow_id});
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.first.push_back(LocalFromRow(r));
  out.second = static_cast<int64_t>(out.first.size());
  return out;
}

// Removes declarations only; values already stored in local_variable_inst stay.
Result<int64_t> DeleteLocalVariables(const std::string& user, int64_t workflow_id,
                                     const std::vector<std::string>& names) {
  if (names.empty()) return int64_t{0};
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  std::vector<Param> args{user, workflow_id};
  for (const auto& n : names) args.emplace_back(n);
  auto r = (*db)->Exec("DELETE FROM local_variable WHERE user=? AND workflow_id=? AND variable_key IN (" +
                           Placeholders(names.size()) + ")",
                       args);
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

// The unique key already limits workflow and name to one row, so the user condition acts as an
// ownership check: a variable declared by another user is not found.
Result<LocalVariable> GetLocalVariableByUser(int64_t workflow_id, const std::string& name,
                                             const std::string& user) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      "SELECT * FROM local_variable WHERE workflow_id=? AND variable_key=? AND user=? LIMIT 1",
      {workflow_id, name, user});
  if (!r.ok()) return r.status();
  return LocalFromRow(*r);
}

// For a declaration with default "0", a first call with value "5" stores variable_value "0" and
// runtime_value "5"; a second call with "6" changes runtime_value to "6" and leaves variable_value
// at "0".
Status CreateOrUpdateLocalVariableInst(const LocalVariable& decl, const std::string& execution_uid,
                                       const std::string& value) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  std::string sql =
      "INSERT INTO local_variable_inst (execution_uid, workflow_id, user, variable_key, "
      "variable_type, variable_value, runtime_value) VALUES (?,?,?,?,?,?,?) ";
  // Both clauses take the new value from the row that failed to insert: SQLite calls it excluded,
  // MySQL reads it with VALUES(). Any dialect other than SQLite gets the MySQL form.
  sql += (*db)->dialect() == storage::Dialect::kSqlite
             ? "ON CONFLICT(workflow_id, execution_uid, variable_key) DO UPDATE SET "
               "runtime_value=excluded.runtime_value, update_at=CURRENT_TIMESTAMP"
             : "ON DUPLICATE KEY UPDATE runtime_value=VALUES(runtime_value), "
               "update_at=CURRENT_TIMESTAMP";
  // The last argument is value, not decl.RuntimeValue, which is ignored here.
  auto r = (*db)->Exec(sql, {execution_uid, decl.WorkflowId, decl.User, decl.VariableKey,
                             decl.VariableType, decl.VariableValue, value});
  return r.status();
}

// Passes a lookup error on to the caller, where GetLocalVariable answers with an empty record.
Result<LocalVariableInst> GetLocalVariableInst(const std::string& execution_uid,
                                               const std::string& name) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      "SELECT * FROM local_variable_inst WHERE execution_uid=? AND variable_key=? LIMIT 1",
      {execution_uid, name});
  if (!r.ok()) return r.status();
  return InstFromRow(*r);
}

// The unique key includes workflow_id, so one execution uid and name may have rows under several
// workflow ids; the highest id wins.
LocalVariableInst GetLocalVariable(const std::string& execution_uid, const std::string& name) {
  auto db = DefaultDb();
  if (!db.ok()) return {};
  auto r = (*db)->QueryRow(
      "SELECT * FROM local_variable_inst WHERE execution_uid=? AND variable_key=? ORDER BY id DESC "
      "LIMIT 1",
      {execution_uid, name});
  return r.ok() ? InstFromRow(*r) : LocalVariableInst{};
}

// No row, a database error and a value set to "" all give the same empty string.
std::string GetLocalVariableRunValue(const std::string& execution_uid, const std::string& name) {
  return GetLocalVariable(execution_uid, name).RuntimeValue;
}

std::pair<std::vector<LocalVariableInst>, int64_t> GetAllLocalVariableInstList(
    const std::string& user, const std::string& execution_uid) {
  std::pair<std::vector<LocalVariableInst>, int64_t> out;
  auto db = DefaultDb();
  if (!db.ok()) return out;
  auto rows = (*db)->Query(
      "SELECT * FROM local_variable_inst WHERE user=? AND execution_uid=? ORDER BY variable_key",
      {user, execution_uid});
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.first.push_back(InstFromRow(r));
  out.second = static_cast<int64_t>(out.first.size());
  return out;
}

// The id comes from a stored variable value, so an execution that has no row in
// local_variable_inst cannot be resolved this way.
Result<int64_t> GetWorkflowIdByExecutionUid(const std::string& user,
                                            const std::string& execution_uid) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      "select workflow_id from local_variable_inst where execution_uid=? and user=? limit 1",
      {execution_uid, user});
  if (!r.ok()) return r.status();
  return r->Int("workflow_id");
}

// Reads workflow_to_local_variable, not the declarations in local_variable. There is no user
// filter and no fixed order, and a query error is returned rather than turned into an empty list.
Result<std::vector<WorkflowToLocalVariable>> GetLocalVariableList(int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("SELECT * FROM workflow_to_local_variable WHERE workflow_id=?", {workflow_id});
  if (!rows.ok()) return rows.status();
  std::vector<WorkflowToLocalVariable> out;
  for (const auto& r : *rows)
    out.push_back({r.Int("id"), r.Int("workflow_id"), r.Text("variable_name"),
                   r.Text("variable_type"), r.Text("create_at"), r.Text("update_at")});
  return out;
}

}  // namespace vireon::models
