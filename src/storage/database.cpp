/*
 * Runs parameterised SQL on pooled SQLite or MySQL connections and reads results back as loosely
 * typed values. Opening a database builds the library's connection text, makes the pool and
 * borrows one connection to prove that it works. Each one-statement call on a Database borrows its
 * own connection, so two calls in a row share no transaction. Deferred writes go another way: they
 * are kept in the calling thread's innermost scope while the pool's writer works on them, and
 * settling the scope waits for them and reports their outcomes. The chain of scopes is
 * thread-local and so needs no lock.
 */
#include "storage/database.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "storage/pool.h"
#include "storage/sqlite_writer.h"
#include "storage/text.h"

namespace vireon::storage {

namespace {

// A value for the library's connection text, quoted when it holds blanks or quotes.
std::string ConnValue(const std::string& v) {
  // An empty value is quoted as well, so that its key is still followed by a value.
  if (v.find_first_of(" '\"=") == std::string::npos && !v.empty()) return v;
  char q = v.find('\'') == std::string::npos ? '\'' : '"';
  return q + v + q;
}

// "5" or "5s": a whole number of seconds, at least 1.
bool ParseSeconds(std::string_view v, int* out) {
  // Only one "s" is dropped: "500ms" becomes "500m", where from_chars stops at the "m", so it is
  // refused instead of read as 500 seconds.
  if (v.ends_with('s')) v.remove_suffix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be used up; a number too large for int sets ec. On failure *out keeps its
  // old value.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return false;
  *out = n;
  return true;
}

}  // namespace

// ---- values ----

int64_t Value::Int() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  // The fraction is cut off towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v_)) {
    try {
      // stoll reads a leading number and ignores the rest, so "12abc" gives 12. It throws when
      // there is no number or it does not fit, which ends as 0.
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double Value::Double() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  if (auto* p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(&v_)) {
    try {
      return std::stod(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string Value::Text() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  if (auto* p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
  if (auto* p = std::get_if<double>(&v_)) {
    char buf[40];
    // 17 significant digits are enough to read the same double back, at the price of texts such as
    // 0.10000000000000001 for 0.1.
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  return "";
}

const Value& Row::Get(std::string_view column) const {
  // Static, so the reference returned for an unknown column stays valid; references to found
  // columns live only as long as the row.
  static const Value kNull;
  // The readers mostly name columns as the statements do: an equal name is taken without
  // folding its letters, which only a name of the same length needs.
  for (size_t i = 0; i < names_->size(); ++i) {
    const std::string& name = (*names_)[i];
    // The first match wins, so of two joined columns with the same name only the earlier is
    // reachable by name.
    if (name.size() == column.size() && (name == column || EqualFold(name, column))) return values_[i];
  }
  return kNull;
}

// One pass that remembers the quote it is inside: "a = ? AND b = '?'" becomes "a = :p1 AND b =
// '?'" with a count of 1.
std::string RewritePlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      // The character after a backslash is copied unseen, so \' does not end the literal. Inside
      // backquotes a backslash is an ordinary character.
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        // A doubled quote, as in 'it''s', closes here and opens again at the next character, so
        // the rest still counts as quoted.
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count) *count = n;
  return out;
}

// ---- databases ----

Result<MysqlConfig> ParseMysqlDsn(std::string_view dsn) {
  MysqlConfig c;
  // The last "@" divides, and below the first ":" does, so a password may hold both:
  // "u:a@b:c@tcp(h)/d" gives user "u" and password "a@b:c".
  size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) return Status::Error("invalid DSN: missing '@'");
  std::string_view cred = dsn.substr(0, at);
  std::string_view rest = dsn.substr(at + 1);
  size_t colon = cred.find(':');
  c.user = std::string(cred.substr(0, colon));
  if (colon != std::string_view::npos) c.password = std::string(cred.substr(colon + 1));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Status::Error("invalid DSN: missing '/'");
  std::string_view addr = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  if (addr.starts_with("tcp(") && addr.ends_with(")")) {
    // Drops "tcp(" and ")", five characters: "tcp(db:3307)" has 12, leaving the 7 of "db:3307".
    addr = addr.substr(4, addr.size() - 5);
  } else if (!addr.empty()) {
    return Status::Error("invalid DSN: unsupported network");
  }
  // An empty address, also from "tcp()", keeps the default host and port; an address without a
  // colon keeps the default port.
  if (!addr.empty()) {
    size_t pc = addr.rfind(':');
    c.host = std::string(addr.substr(0, pc));
    if (pc != std::string_view::npos) c.port = std::string(addr.substr(pc + 1));
  }
  size_t q = path.find('?');
  c.db = std::string(path.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = path.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      // Moves on before the pair is looked at, so pairs that match no key are simply passed over.
      // A repeated key takes its last value.
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string_view k = kv.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (k == "charset") c.charset = std::string(v);
      if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
        int seconds = 0;
        if (!ParseSeconds(v, &seconds)) return Status::Error("invalid DSN: bad " + std::string(k));
        (k == "timeout" ? c.connect_timeout_s : k == "readTimeout" ? c.read_timeout_s : c.write_timeout_s) =
            seconds;
      }
      if (k == "multiStatements") c.multi_statements = v == "true" || v == "1";
    }
  }
  return c;
}

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::OpenSqlite(const SqliteConfig& config,
                                                      PoolOptions pool) {
  // A connection is used by one thread at a time, so the library's own per-connection
  // mutexes and its global allocation counter only cost concurrency. Takes effect only
  // before the library's first use in the process.
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
  // Whole seconds, rounded down but at least 1: 5000 ms gives 5, 1500 gives 1, and 200 would give
  // 0 and is raised to 1.
  int timeout_s = std::max(1, config.busy_timeout_ms / 1000);
  std::string connect = "db=" + ConnValue(config.path) + " timeout=" + std::to_string(timeout_s);
  std::unique_ptr<Database> db(
      new Database(std::make_unique<Pool>(Dialect::kSqlite, connect, config, false, pool)));
  // Declared after db, so on an early return the connection goes back before the pool is
  // destroyed.
  auto s = db->Borrow();
  if (!s.ok()) return s.status();
  // A new file is made so that deleted rows' pages can be given back (PRAGMA
  // incremental_vacuum); the mode is fixed with the first table, and a file made without it
  // keeps it until a VACUUM (storage/init.cpp runs that one at start-up).
  // Another process that made the first table meanwhile wins; the file works either way.
  auto tables = s->QueryRow("SELECT count(*) AS n FROM sqlite_master");
  auto mode = s->QueryRow("PRAGMA auto_vacuum");
  // Only a database without tables is rebuilt, and only when its mode is not yet 2 (incremental).
  // If either query fails, the step is skipped and opening still succeeds.
  if (tables.ok() && tables->Int("n") == 0 && mode.ok() && mode->Int("auto_vacuum") != 2) {
    (void)s->ExecScript("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;");
  }
  return db;
}

Result<std::unique_ptr<Database>> Database::OpenMysql(const MysqlConfig& config,
                                                     PoolOptions pool) {
  std::string connect = "host=" + ConnValue(config.host) + " port=" + ConnValue(config.port) +
                        " user=" + ConnValue(config.user) + " db=" + ConnValue(config.db) +
                        " charset=" + ConnValue(config.charset) +
                        " connect_timeout=" + std::to_string(config.connect_timeout_s) +
                        " read_timeout=" + std::to_string(config.read_timeout_s) +
                        " write_timeout=" + std::to_string(config.write_timeout_s);
  if (!config.password.empty()) connect += " password=" + ConnValue(config.password);
  std::unique_ptr<Database> db(new Database(std::make_unique<Pool>(
      Dialect::kMysql, connect, SqliteConfig{""}, config.multi_statements, pool)));
  auto s = db->Borrow();
  if (!s.ok()) return s.status();
  return db;
}

Result<Session> Database::Borrow() { return pool_->Borrow(); }
Dialect Database::dialect() const { return pool_->dialect(); }
const std::string& Database::sqlite_path() const { return pool_->sqlite_path(); }
int Database::open_count() const { return pool_->open_count(); }
int Database::idle_count() const { return pool_->idle_count(); }

Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Param>& params) {
  auto s = Borrow();
  if (!s.ok()) return s.status();
  return s->Exec(sql, params);
}

// ---- deferred writes ----

namespace {
thread_local DeferredWrites* tl_deferred = nullptr;  // the thread's innermost scope
}  // namespace

// The request points at params in this same object, so a Write must keep its address until the
// writer is done. Holding it by unique_ptr ensures that while the vector grows or is swapped.
struct DeferredWrites::Write {
  SqliteWriter* writer;
  std::string sql;
  std::vector<Param> params;
  std::function<void(const Status&)> done;
  SqliteWriter::WriteRequest request;
};

DeferredWrites::DeferredWrites() : outer_(tl_deferred) { tl_deferred = this; }

DeferredWrites::~DeferredWrites() {
  // Settled while this scope is still the current one, so writes deferred by the handlers land
  // here and are waited for too. Scopes must end in the reverse order of their making.
  Settle();
  tl_deferred = outer_;
}

DeferredWrites* DeferredWrites::Current() { return tl_deferred; }

void DeferredWrites::Await() {
  // awaited_ is kept between calls, so a write already waited for is not waited for again.
  for (; awaited_ < writes_.size(); ++awaited_) {
    Write& w = *writes_[awaited_];
    w.writer->Await(&w.request);
  }
}

void DeferredWrites::AwaitThisThread() {
  // Outer scopes are included, since a read in an inner scope must also see writes deferred before
  // that scope began.
  for (DeferredWrites* d = tl_deferred; d; d = d->outer_) d->Await();
}

void DeferredWrites::Settle() {
  // Until none is left: a handler may defer writes of its own into this scope.
  while (!writes_.empty()) {
    Await();
    std::vector<std::unique_ptr<Write>> writes;
    // The batch is taken out before the handlers run: one that defers a write appends to writes_,
    // which would upset a loop over it. awaited_ restarts at 0 to match the emptied vector.
    writes.swap(writes_);
    awaited_ = 0;
    for (auto& w : writes) {
      if (w->done) w->done(w->request.result.status());
    }
  }
}

bool Database::Defers() const { return tl_deferred && dialect() == Dialect::kSqlite; }

void Database::ExecDeferred(std::string sql, std::vector<Param> params, std::function<void(const Status&)> done) {
  if (!Defers()) {
    auto r = Exec(sql, params);
    if (done) done(r.status());
    return;
  }
  auto w = std::make_unique<DeferredWrites::Write>();
  w->writer = &pool_->writes();
  w->sql = std::move(sql);
  w->params = std::move(params);
  w->done = std::move(done);
  // Taken from the Write's own members after the moves, since the arguments no longer hold the
  // values.
  w->request.sql = w->sql;
  w->request.params = &w->params;
  DeferredWrites::Write* raw = w.get();
  // The scope owns the write before the writer gets its address, so a failing push_back cannot
  // leave the writer with a pointer to freed memory.
  tl_deferred->writes_.push_back(std::move(w));
  raw->writer->Defer(&raw->request);
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const std::vector<Param>& params) {
  auto s = Borrow();
  if (!s.ok()) return s.status();
  // The rows own their names and values, so they stay usable after the connection has gone back to
  // the pool.
  return s->Query(sql, params);
}

Result<Row> Database::QueryRow(std::string_view sql, const std::vector<Param>& params) {
  auto s = Borrow();
  if (!s.ok()) return s.status();
  return s->QueryRow(sql, params);
}

}  // namespace vireon::storage
