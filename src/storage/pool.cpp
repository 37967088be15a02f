#include "storage/pool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <unordered_map>
#include <variant>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "storage/sqlite_wal_buffer.h"
#include "storage/text.h"

namespace soci::details {
// The library's own reading of a date column's text: exported by it, though not in its headers.
void parse_std_tm(char const* buf, std::tm& t);
}  // namespace soci::details

namespace vireon::storage {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string FormatTm(const std::tm& t) {
  // Digits by hand for the usual ranges, which every stored date has (rows read many of them).
  const int year = t.tm_year + 1900, month = t.tm_mon + 1;
  const int small[] = {month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  if (year >= 0 && year <= 9999 &&
      std::all_of(std::begin(small), std::end(small), [](int v) { return v >= 0 && v <= 99; })) {
    std::string out = "0000-00-00 00:00:00";
    out[0] = static_cast<char>('0' + year / 1000);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    out[2] = static_cast<char>('0' + year / 10 % 10);
    out[3] = static_cast<char>('0' + year % 10);
    for (size_t i = 0; i < 5; ++i) {
      out[5 + 3 * i] = static_cast<char>('0' + small[i] / 10);
      out[6 + 3 * i] = static_cast<char>('0' + small[i] % 10);
    }
    return out;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// Keeps the bound values alive (at fixed addresses) while a statement runs.
struct Bindings {
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<soci::indicator> inds;

  void Bind(soci::statement& st, const std::vector<Param>& params) {
    ints.reserve(params.size());
    doubles.reserve(params.size());
    texts.reserve(params.size());
    inds.assign(params.size(), soci::i_ok);
    for (size_t i = 0; i < params.size(); ++i) {
      const auto& v = params[i].value();
      if (std::holds_alternative<int64_t>(v)) {
        ints.push_back(std::get<int64_t>(v));
        st.exchange(soci::use(ints.back(), inds[i]));
      } else if (std::holds_alternative<double>(v)) {
        doubles.push_back(std::get<double>(v));
        st.exchange(soci::use(doubles.back(), inds[i]));
      } else {
        texts.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "");
        if (std::holds_alternative<std::monostate>(v)) inds[i] = soci::i_null;
        st.exchange(soci::use(texts.back(), inds[i]));
      }
    }
  }
};

Value ColumnValue(const soci::row& r, size_t i) {
  if (r.get_indicator(i) == soci::i_null) return Value();
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
    case soci::dt_blob:
      return Value(r.get<std::string>(i));
    case soci::dt_double:
      return Value(r.get<double>(i));
    case soci::dt_integer:
      return Value(int64_t{r.get<int>(i)});
    case soci::dt_long_long:
      return Value(int64_t{r.get<long long>(i)});
    case soci::dt_unsigned_long_long:
      return Value(static_cast<int64_t>(r.get<unsigned long long>(i)));
    case soci::dt_date:
      return Value(FormatTm(r.get<std::tm>(i)));
  }
  return Value();
}

}  // namespace

// SQLite: the reads a connection has run, kept prepared with their row's description, so that a
// read asked again (the gate's at every request, a workflow's at every run) is neither parsed,
// planned nor described again. The rows are read from the library directly: a value goes once
// from the library into its Value, where the database library's dynamic rows copied it twice and
// converted it through its own holders. Each column takes the kind that library gave it (from
// its declared type, as its SQLite backend names them; of another name, the kind of the first
// row read), so a read answers exactly as before; a statement keeps its declared types, so a
// kept description answers as a new one would.
class StatementCache {
 public:
  enum class Kind : char { kText, kDate, kDouble, kInt32, kInt64 };

  struct Entry {
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { sqlite_api::sqlite3_finalize(stmt); }

    sqlite_api::sqlite3_stmt* stmt = nullptr;
    std::vector<Kind> kinds;  // with names, set by the first execution (Describe)
    std::shared_ptr<const std::vector<std::string>> names;

    // The parameters in their places ("?" rewritten to ":pN", bound by position).
    void Bind(const std::vector<Param>& params) {
      for (size_t i = 0; i < params.size(); ++i) {
        const int k = static_cast<int>(i) + 1;
        const auto& v = params[i].value();
        int rc;
        if (const auto* n = std::get_if<int64_t>(&v)) {
          rc = sqlite_api::sqlite3_bind_int64(stmt, k, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
          rc = sqlite_api::sqlite3_bind_double(stmt, k, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          rc = sqlite_api::sqlite3_bind_text(stmt, k, t->data(), static_cast<int>(t->size()),
                                             SQLITE_STATIC);
        } else {
          rc = sqlite_api::sqlite3_bind_null(stmt, k);
        }
        if (rc != SQLITE_OK) throw soci::soci_error("Failure to bind on bulk operations");
      }
    }

    // The columns' names and kinds, on the first row (or none) of the first execution.
    void Describe(bool got_row) {
      const int n = sqlite_api::sqlite3_column_count(stmt);
      auto list = std::make_shared<std::vector<std::string>>();
      kinds.clear();
      for (int i = 0; i < n; ++i) {
        list->push_back(sqlite_api::sqlite3_column_name(stmt, i));
        kinds.push_back(KindOfColumn(i, got_row));
      }
      names = std::move(list);
    }

    Value Read(int i) const {
      if (sqlite_api::sqlite3_column_type(stmt, i) == SQLITE_NULL) return Value();
      switch (kinds[static_cast<size_t>(i)]) {
        case Kind::kDouble:
          return Value(sqlite_api::sqlite3_column_double(stmt, i));
        case Kind::kInt32:
          return Value(int64_t{sqlite_api::sqlite3_column_int(stmt, i)});
        case Kind::kInt64:
          return Value(int64_t{sqlite_api::sqlite3_column_int64(stmt, i)});
        case Kind::kDate: {
          const auto* text =
              reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(stmt, i));
          std::tm t{};
          soci::details::parse_std_tm(text ? text : "", t);
          return Value(FormatTm(t));
        }
        case Kind::kText:
          break;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(stmt, i));
      const int bytes = sqlite_api::sqlite3_column_bytes(stmt, i);
      return Value(std::string(text ? text : "", static_cast<size_t>(bytes)));
    }

   private:
    Kind KindOfColumn(int i, bool got_row) const {
      const char* declared = sqlite_api::sqlite3_column_decltype(stmt, i);
      // Blanks out, cut at the first sign that is neither a letter nor a digit, in lower case.
      std::string name;
      for (const char* c = declared ? declared : "char"; *c; ++c) {
        if (std::isspace(static_cast<unsigned char>(*c))) continue;
        if (!std::isalnum(static_cast<unsigned char>(*c))) break;
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
      }
      static const std::unordered_map<std::string, Kind> kByName = {
          {"blob", Kind::kText},
          {"date", Kind::kDate},
          {"time", Kind::kDate},
          {"datetime", Kind::kDate},
          {"decimal", Kind::kDouble},
          {"double", Kind::kDouble},
          {"doubleprecision", Kind::kDouble},
          {"float", Kind::kDouble},
          {"number", Kind::kDouble},
          {"numeric", Kind::kDouble},
          {"real", Kind::kDouble},
          {"boolean", Kind::kInt32},
          {"int", Kind::kInt32},
          {"integer", Kind::kInt32},
          {"int2", Kind::kInt32},
          {"mediumint", Kind::kInt32},
          {"smallint", Kind::kInt32},
          {"tinyint", Kind::kInt32},
          {"bigint", Kind::kInt64},
          {"int8", Kind::kInt64},
          {"char", Kind::kText},
          {"character", Kind::kText},
          {"clob", Kind::kText},
          {"nativecharacter", Kind::kText},
          {"nchar", Kind::kText},
          {"nvarchar", Kind::kText},
          {"text", Kind::kText},
          {"varchar", Kind::kText},
          {"varyingcharacter", Kind::kText},
          {"unsignedbigint", Kind::kInt64},
      };
      if (auto it = kByName.find(name); it != kByName.end()) return it->second;
      switch (got_row ? sqlite_api::sqlite3_column_type(stmt, i) : SQLITE_NULL) {
        case SQLITE_INTEGER:
          return Kind::kInt32;
        case SQLITE_FLOAT:
          return Kind::kDouble;
        default:
          return Kind::kText;
      }
    }
  };

  Entry* Find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.get();
  }

  // Prepared, not yet bound nor run.
  Entry* Add(std::string key, sqlite_api::sqlite3* db, std::string_view sql) {
    if (entries_.size() >= kKept) entries_.clear();  // a connection asks few reads again
    auto e = std::make_unique<Entry>();
    const std::string text = RewritePlaceholders(sql, nullptr);
    if (sqlite_api::sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &e->stmt,
                                       nullptr) != SQLITE_OK) {
      throw soci::soci_error(std::string("sqlite3_statement_backend::prepare: ") +
                             sqlite_api::sqlite3_errmsg(db));
    }
    if (!e->stmt) throw soci::soci_error("No sqlite statement created");
    Entry* out = e.get();
    entries_[std::move(key)] = std::move(e);
    return out;
  }

  void Erase(const std::string& key) { entries_.erase(key); }

 private:
  static constexpr size_t kKept = 64;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// ---- pool ----

Pool::Pool(Dialect dialect, std::string connect, SqliteConfig sqlite, bool multi_statements,
           PoolOptions options)
    : dialect_(dialect),
      connect_(std::move(connect)),
      sqlite_(std::move(sqlite)),
      multi_statements_(multi_statements),
      options_(options),
      writes_(*this, sqlite_.busy_timeout_ms) {}

Pool::~Pool() {
  writes_.Stop();
  std::lock_guard lk(mu_);
  idle_.clear();
}

Result<Session> Pool::Borrow() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(c.born_ms)) return Session(this, std::move(c.s), c.born_ms, std::move(c.cache));
      --open_;
      lk.unlock();
      c.cache.reset();
      c.s.reset();
      lk.lock();
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) {
      ++open_;
      lk.unlock();
      auto s = Connect();
      if (!s.ok()) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return s.status();
      }
      std::unique_ptr<StatementCache> cache;
      if (dialect_ == Dialect::kSqlite) cache = std::make_unique<StatementCache>();
      return Session(this, std::move(s.value()), NowMs(), std::move(cache));
    }
    cv_.wait(lk);
  }
}

void Pool::GiveBack(std::unique_ptr<soci::session> s, int64_t born_ms, bool broken,
                    std::unique_ptr<StatementCache> cache) {
  std::unique_lock lk(mu_);
  if (broken || Expired(born_ms) || static_cast<int>(idle_.size()) >= options_.max_idle) {
    --open_;
    lk.unlock();
    cv_.notify_one();
    cache.reset();  // its statements before their connection
    s.reset();
    return;
  }
  idle_.push_back({std::move(s), born_ms, std::move(cache)});
  lk.unlock();
  cv_.notify_one();
}

int Pool::open_count() const {
  std::lock_guard lk(mu_);
  return open_;
}

int Pool::idle_count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size());
}

bool Pool::Expired(int64_t born_ms) const {
  return options_.max_lifetime.count() > 0 &&
         NowMs() - born_ms >= options_.max_lifetime.count() * 1000;
}

Result<std::unique_ptr<soci::session>> Pool::Connect() {
  try {
    if (dialect_ == Dialect::kSqlite) {
      UseWalWriteBuffer();
      auto s = std::make_unique<soci::session>(*soci::factory_sqlite3(), connect_);
      *s << "PRAGMA journal_mode=WAL";
      *s << ("PRAGMA journal_size_limit=" + std::to_string(SqliteWriter::kJournalSizeLimitBytes));
      *s << "PRAGMA synchronous=NORMAL";
      *s << ("PRAGMA busy_timeout=" + std::to_string(sqlite_.busy_timeout_ms));
      // A statement of a batch that may fail halfway keeps a statement journal; one that grew
      // past the library's spill size (an update of the execution row with its long texts)
      // became a file in the temporary folder, made, written and removed for that statement.
      *s << "PRAGMA temp_store=MEMORY";
      auto* be = static_cast<soci::sqlite3_session_backend*>(s->get_backend());
      sqlite_api::sqlite3_wal_hook(be->conn_, &SqliteWriter::WalCommitted, &writes_);
      writes_.StartCheckpointer();
      return s;
    }
    auto s = std::make_unique<soci::session>(*soci::factory_mysql(), connect_);
    if (multi_statements_) {
      auto* be = static_cast<soci::mysql_session_backend*>(s->get_backend());
      if (mysql_set_server_option(be->conn_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
        return Status::Error(mysql_error(be->conn_));
      }
    }
    return s;
  } catch (const soci::soci_error& e) {
    return Status::Error(e.get_error_message());
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

// ---- sessions ----

Session::Session(Pool* pool, std::unique_ptr<soci::session> s, int64_t born_ms,
                 std::unique_ptr<StatementCache> cache)
    : pool_(pool), s_(std::move(s)), cache_(std::move(cache)), born_ms_(born_ms) {}

Session::Session(Session&& o) noexcept
    : pool_(o.pool_), s_(std::move(o.s_)), cache_(std::move(o.cache_)), born_ms_(o.born_ms_),
      in_tx_(o.in_tx_),
      broken_(o.broken_), writing_(o.writing_) {
  o.pool_ = nullptr;
  o.writing_ = false;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    this->~Session();
    new (this) Session(std::move(o));
  }
  return *this;
}

Session::~Session() {
  if (!pool_ || !s_) return;
  if (in_tx_) {
    if (!Rollback().ok()) broken_ = true;
  }
  UnlockWrites();
  if (broken_) cache_.reset();
  pool_->GiveBack(std::move(s_), born_ms_, broken_, std::move(cache_));
  pool_ = nullptr;
}

Dialect Session::dialect() const { return pool_->dialect(); }

Status Session::LockWrites() {
  if (writing_ || pool_->dialect() != Dialect::kSqlite) return {};
  // The thread's deferred writes need the lock too, and the transaction reads what they wrote.
  DeferredWrites::AwaitThisThread();
  if (!pool_->writes().LockWrites()) return Status::Error("database is locked");
  writing_ = true;
  return {};
}

void Session::UnlockWrites() {
  if (!writing_) return;
  writing_ = false;
  pool_->writes().UnlockWrites();
}

namespace {

// Runs fn and turns the library's exceptions into a Status; marks the connection broken
// when it no longer answers.
template <class Fn>
auto Guard(soci::session& s, bool* broken, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const soci::soci_error& e) {
    bool connected = false;
    try {
      connected = s.is_connected();
    } catch (...) {
    }
    if (!connected) *broken = true;
    return Status::Error(e.get_error_message());
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

namespace {

bool StartsWithSelect(std::string_view sql) {
  size_t i = sql.find_first_not_of(" \t\r\n(");
  return i != std::string_view::npos && EqualFold(sql.substr(i, 6), "select");
}

}  // namespace

Result<ExecResult> Session::Exec(std::string_view sql, const std::vector<Param>& params) {
  return ExecStatement(sql, params, !StartsWithSelect(sql));
}

Result<ExecResult> Session::ExecStatement(std::string_view sql, const std::vector<Param>& params,
                                          bool writes) {
  // SQLite: a write of its own goes to the pool's writer connection, in the next batch; one
  // inside a transaction runs here, on the connection that holds the write lock.
  if (writes && !writing_ && dialect() == Dialect::kSqlite) {
    return pool_->writes().WriteAlone(sql, params);
  }
  if (!writes && dialect() == Dialect::kSqlite) DeferredWrites::AwaitThisThread();
  return Guard(*s_, &broken_, [&]() -> Result<ExecResult> {
    std::string text = RewritePlaceholders(sql, nullptr);
    Bindings b;
    soci::statement st(*s_);
    b.Bind(st, params);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
    ExecResult r;
    r.affected_rows = st.get_affected_rows();
    if (StartsWithInsert(sql)) {
      long long id = 0;
      if (s_->get_last_insert_id("", id)) r.last_insert_id = id;
    }
    return r;
  });
}

Result<std::vector<Row>> Session::Query(std::string_view sql, const std::vector<Param>& params) {
  if (!cache_) return QueryUncached(sql, params);
  DeferredWrites::AwaitThisThread();  // the thread reads what it wrote
  const std::string key(sql);
  bool changed = false;  // the statement's columns moved under it (a schema change)
  auto rows = Guard(*s_, &broken_, [&]() -> Result<std::vector<Row>> {
    auto* be = static_cast<soci::sqlite3_session_backend*>(s_->get_backend());
    StatementCache::Entry* e = cache_->Find(key);
    if (!e) e = cache_->Add(key, be->conn_, sql);
    std::vector<Row> rows;
    try {
      e->Bind(params);
      int rc;
      while ((rc = sqlite_api::sqlite3_step(e->stmt)) == SQLITE_ROW) {
        const int n = sqlite_api::sqlite3_column_count(e->stmt);
        if (!e->names) e->Describe(true);
        if (static_cast<size_t>(n) != e->kinds.size()) {
          changed = true;
          break;
        }
        std::vector<Value> values;
        values.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) values.push_back(e->Read(i));
        rows.emplace_back(e->names, std::move(values));
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw soci::soci_error(std::string("sqlite3_statement_backend::loadOne: ") +
                               sqlite_api::sqlite3_errmsg(be->conn_));
      }
      if (!e->names) e->Describe(false);
      // Ends the read at once, whatever was fetched: a kept statement holds no snapshot.
      sqlite_api::sqlite3_reset(e->stmt);
      sqlite_api::sqlite3_clear_bindings(e->stmt);
    } catch (...) {
      cache_->Erase(key);
      throw;
    }
    return rows;
  });
  if (!rows.ok() && cache_) cache_->Erase(key);
  if (changed) {
    cache_->Erase(key);
    return QueryUncached(sql, params);
  }
  return rows;
}

Result<std::vector<Row>> Session::QueryUncached(std::string_view sql,
                                                const std::vector<Param>& params) {
  return Guard(*s_, &broken_, [&]() -> Result<std::vector<Row>> {
    std::string text = RewritePlaceholders(sql, nullptr);
    Bindings b;
    soci::row row;
    soci::statement st(*s_);
    b.Bind(st, params);
    st.exchange(soci::into(row));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    std::vector<Row> rows;
    std::shared_ptr<std::vector<std::string>> names;
    for (bool got = st.execute(true); got; got = st.fetch()) {
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (size_t i = 0; i < row.size(); ++i) names->push_back(row.get_properties(i).get_name());
      }
      std::vector<Value> values;
      values.reserve(row.size());
      for (size_t i = 0; i < row.size(); ++i) values.push_back(ColumnValue(row, i));
      rows.emplace_back(names, std::move(values));
    }
    return rows;
  });
}

Result<Row> Session::QueryRow(std::string_view sql, const std::vector<Param>& params) {
  auto rows = Query(sql, params);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Status::NotFound();
  return std::move(rows->front());
}

Status Session::ExecScript(std::string_view sql) {
  return Guard(*s_, &broken_, [&]() -> Status {
    if (dialect() == Dialect::kSqlite) {
      // Outside a transaction the script holds the write lock for its own run.
      const bool own_lock = !writing_;
      if (Status st = LockWrites(); !st.ok()) return st;
      auto* be = static_cast<soci::sqlite3_session_backend*>(s_->get_backend());
      char* err = nullptr;
      std::string text(sql);
      const int rc = sqlite_api::sqlite3_exec(be->conn_, text.c_str(), nullptr, nullptr, &err);
      if (own_lock) UnlockWrites();
      if (rc != 0) {
        std::string msg = err ? err : "sqlite error";
        sqlite_api::sqlite3_free(err);
        return Status::Error(msg);
      }
      return Status();
    }
    auto* be = static_cast<soci::mysql_session_backend*>(s_->get_backend());
    MYSQL* c = be->conn_;
    if (mysql_real_query(c, sql.data(), sql.size()) != 0) return Status::Error(mysql_error(c));
    // Every result of every statement must be consumed before the connection is reused.
    for (;;) {
      MYSQL_RES* res = mysql_store_result(c);
      if (res) {
        mysql_free_result(res);
      } else if (mysql_field_count(c) != 0) {
        return Status::Error(mysql_error(c));
      }
      int next = mysql_next_result(c);
      if (next > 0) return Status::Error(mysql_error(c));
      if (next < 0) break;
    }
    return Status();
  });
}

Status Session::Begin() {
  if (in_tx_) return Status::Error("transaction already open");
  if (Status st = LockWrites(); !st.ok()) return st;
  auto r = ExecStatement(dialect() == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION");
  if (!r.ok()) {
    UnlockWrites();
    return r.status();
  }
  in_tx_ = true;
  return Status();
}

Status Session::Commit() {
  if (!in_tx_) return Status::Error("no open transaction");
  in_tx_ = false;
  auto r = ExecStatement("COMMIT");
  if (!r.ok()) {
    // A failed commit leaves the transaction open on SQLite: end it here.
    (void)ExecStatement("ROLLBACK");
  }
  UnlockWrites();
  return r.ok() ? Status() : r.status();
}

Status Session::Rollback() {
  if (!in_tx_) return Status::Error("no open transaction");
  in_tx_ = false;
  auto r = ExecStatement("ROLLBACK");
  UnlockWrites();
  return r.ok() ? Status() : r.status();
}

Result<Transaction> Transaction::Begin(Session& s) {
  Status st = s.Begin();
  if (!st.ok()) return st;
  return Transaction(&s);
}

Transaction::~Transaction() {
  if (s_ && s_->in_transaction()) (void)s_->Rollback();
}

Status Transaction::Commit() {
  if (!s_) return Status::Error("no open transaction");
  Session* s = s_;
  s_ = nullptr;
  return s->Commit();
}

Status Transaction::Rollback() {
  if (!s_) return Status::Error("no open transaction");
  Session* s = s_;
  s_ = nullptr;
  return s->Rollback();
}

}  // namespace vireon::storage
