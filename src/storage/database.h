#pragma once
// Named SQL databases, each a pool of connections (storage/pool.h; SQLite's writes:
// storage/sqlite_writer.h; the names: storage/registry.h). A borrower gets one connection for
// itself (a Session) and gives it back when the Session goes away; a connection is never
// used by two threads at once. SQL text carries "?" placeholders only: values travel as
// parameters and are never pasted into the text.
//
// Thread-safety: Database and the registry may be used from any thread; a Session belongs
// to the thread that borrowed it. A Database must outlive its Sessions (the registry keeps
// registered ones until ResetDatabases).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/registry.h"
#include "utils/status.h"

namespace soci {
class session;
}

namespace vireon::storage {

enum class Dialect { kSqlite, kMysql };

// A parameter of a statement.
class Param {
 public:
  Param(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Param(bool v) : v_(int64_t{v ? 1 : 0}) {}  // NOLINT
  Param(int v) : v_(int64_t{v}) {}  // NOLINT
  Param(long v) : v_(int64_t{v}) {}  // NOLINT
  Param(long long v) : v_(int64_t{v}) {}  // NOLINT
  Param(unsigned v) : v_(int64_t{v}) {}  // NOLINT
  Param(double v) : v_(v) {}  // NOLINT
  Param(const char* v) : v_(std::string(v)) {}  // NOLINT
  Param(std::string v) : v_(std::move(v)) {}  // NOLINT
  Param(std::string_view v) : v_(std::string(v)) {}  // NOLINT

  using Variant = std::variant<std::monostate, int64_t, double, std::string>;
  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

// One column value of a result row.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string>;
  Value() = default;
  explicit Value(Variant v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Conversions between the kinds: a text is read as a number (0 when it is none),
  // a number is written as text; null gives 0 or "".
  int64_t Int() const;
  double Double() const;
  std::string Text() const;
  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_.at(i); }
  // The column of that name (case-insensitive); a null value when there is none.
  const Value& Get(std::string_view column) const;
  int64_t Int(std::string_view column) const { return Get(column).Int(); }
  std::string Text(std::string_view column) const { return Get(column).Text(); }
  const std::vector<std::string>& names() const { return *names_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct ExecResult {
  int64_t affected_rows = 0;
  int64_t last_insert_id = 0;  // 0 when the statement inserted nothing
};

class Pool;
class SqliteWriter;
class StatementCache;

// A borrowed connection. Going away gives it back (rolling back an open transaction);
// a connection that failed at the network level is closed instead of reused.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params = {});
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params = {});
  // The first row; Status::NotFound when there is none.
  Result<Row> QueryRow(std::string_view sql, const std::vector<Param>& params = {});
  // A text of several statements without parameters, run as one (MySQL needs the
  // connection opened with multi_statements; SQLite runs them one after another).
  Status ExecScript(std::string_view sql);

  // SQLite transactions take the write lock at once, so two writers never deadlock
  // on an upgrade.
  Status Begin();
  Status Commit();
  Status Rollback();
  bool in_transaction() const { return in_tx_; }

  Dialect dialect() const;

 private:
  friend class Pool;
  friend class SqliteWriter;  // its checkpoints run on a borrowed connection
  Session(Pool* pool, std::unique_ptr<soci::session> s, int64_t born_ms,
          std::unique_ptr<StatementCache> cache = nullptr);
  Result<std::vector<Row>> QueryUncached(std::string_view sql, const std::vector<Param>& params);

  // SQLite: a session holds its database's write lock in process from Begin to the end of
  // the transaction, or for one script; writes outside them go to the pool's writer.
  Status LockWrites();
  void UnlockWrites();
  Result<ExecResult> ExecStatement(std::string_view sql, const std::vector<Param>& params = {},
                                   bool writes = false);

  Pool* pool_ = nullptr;
  std::unique_ptr<soci::session> s_;
  // SQLite: the connection's prepared reads, which travel with it (null for MySQL).
  std::unique_ptr<StatementCache> cache_;
  int64_t born_ms_ = 0;
  bool in_tx_ = false;
  bool broken_ = false;
  bool writing_ = false;  // holds the pool's write lock
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Session& s);
  Transaction(Transaction&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();
  Status Rollback();

 private:
  explicit Transaction(Session* s) : s_(s) {}
  Session* s_;
};

// The writes of one piece of work that it need not wait for one at a time (SQLite): a write
// made with Database::ExecDeferred inside the scope is queued for the writer and the thread goes
// on. The writer takes writes in order, so any later write that waits finds them committed; a
// read or a transaction of this thread first waits for them, so the thread reads what it wrote.
// Settle waits for all of them and hands each its outcome; the scope's end settles. Scopes
// nest (the innermost takes the writes); one belongs to the thread that made it. A thread's
// writes that others must see before some signal of its own (a counter, say) are settled
// before it.
class DeferredWrites {
 public:
  DeferredWrites();
  ~DeferredWrites();
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;
  void Settle();
  // The scope of this thread, null when there is none.
  static DeferredWrites* Current();
  // Waits for every write deferred on this thread (their outcomes stay for Settle).
  static void AwaitThisThread();

 private:
  friend class Database;
  struct Write;
  void Await();
  DeferredWrites* outer_;
  std::vector<std::unique_ptr<Write>> writes_;
  size_t awaited_ = 0;  // writes_[0, awaited_) are known to be done
};

struct PoolOptions {
  int max_idle = 200;
  int max_open = 500;
  std::chrono::seconds max_lifetime{3595};  // a connection older than this is not reused
};

struct SqliteConfig {
  std::string path = "./vireon.db";
  int busy_timeout_ms = 5000;
};

struct MysqlConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  std::string port = "3306";
  std::string db;
  std::string charset = "utf8mb4";
  bool multi_statements = false;
  // Bounds on a call to a server that stopped answering (a frozen or unreachable one): the
  // call fails with an error instead of waiting as long as the server does.
  int connect_timeout_s = 10;
  int read_timeout_s = 30;
  int write_timeout_s = 30;
};

// A MySQL connection text "user:password@tcp(host:port)/db?key=value&...". The parameters
// acted on are charset, multiStatements and the time-outs timeout (connecting), readTimeout
// and writeTimeout, in seconds with an optional "s" ("5" or "5s"); others are accepted and
// ignored.
Result<MysqlConfig> ParseMysqlDsn(std::string_view dsn);

class Database {
 public:
  // Opens one connection at once, so an unusable database fails here. Every connection opened
  // is kept: a SQLite connection parses the whole schema before its first statement, and a
  // pool that closed all but a few idle ones reopened one for about every third run under load
  // (a sixth of the standard engine's processor time).
  static Result<std::unique_ptr<Database>> OpenSqlite(const SqliteConfig& config,
                                                     PoolOptions pool = {64, 64, {}});
  static Result<std::unique_ptr<Database>> OpenMysql(const MysqlConfig& config,
                                                    PoolOptions pool = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits while max_open connections are lent out.
  Result<Session> Borrow();
  Dialect dialect() const;
  // The file of an SQLite database ("" for MySQL).
  const std::string& sqlite_path() const;

  // One statement on a connection borrowed for it.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params = {});
  // Whether a write here may be deferred: SQLite, inside a DeferredWrites scope of this thread.
  bool Defers() const;
  // A write (not in a transaction) that the caller does not wait for when Defers(): queued for
  // the writer, it commits before any write queued after it; done gets its outcome on this
  // thread when the scope settles. Otherwise it runs at once and done gets its outcome then.
  void ExecDeferred(std::string sql, std::vector<Param> params, std::function<void(const Status&)> done);
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params = {});
  Result<Row> QueryRow(std::string_view sql, const std::vector<Param>& params = {});

  int open_count() const;
  int idle_count() const;

 private:
  explicit Database(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Rewrites "?" placeholders (outside quotes and backquotes) into the library's ":pN" form.
std::string RewritePlaceholders(std::string_view sql, int* count);

}  // namespace vireon::storage
