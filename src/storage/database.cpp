#include "storage/database.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "storage/text.h"

namespace vireon::storage {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A value for the library's connection text, quoted when it holds blanks or quotes.
std::string ConnValue(const std::string& v) {
  if (v.find_first_of(" '\"=") == std::string::npos && !v.empty()) return v;
  char q = v.find('\'') == std::string::npos ? '\'' : '"';
  return q + v + q;
}

bool StartsWithInsert(std::string_view sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  auto word = sql.substr(i, 7);
  return EqualFold(word.substr(0, 6), "insert") || EqualFold(word, "replace");
}

std::string FormatTm(const std::tm& t) {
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

// ---- values ----

int64_t Value::Int() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  if (auto* p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v_)) {
    try {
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
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  return "";
}

const Value& Row::Get(std::string_view column) const {
  static const Value kNull;
  for (size_t i = 0; i < names_->size(); ++i) {
    if (EqualFold((*names_)[i], column)) return values_[i];
  }
  return kNull;
}

std::string RewritePlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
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

// ---- pool ----

class Pool {
 public:
  Pool(Dialect dialect, std::string connect, SqliteConfig sqlite, bool multi_statements,
       PoolOptions options)
      : dialect_(dialect),
        connect_(std::move(connect)),
        sqlite_(std::move(sqlite)),
        multi_statements_(multi_statements),
        options_(options) {}

  ~Pool() {
    if (checkpointer_.joinable()) {
      checkpointer_.request_stop();
      checkpoint_cv_.notify_all();
      checkpointer_.join();
    }
    std::lock_guard lk(mu_);
    idle_.clear();
  }

  // SQLite: a commit whose write-ahead log has grown past this many pages asks for a
  // checkpoint. The library would run it inside that commit, with fsyncs, while every other
  // writer of the process waits for the write lock; a thread of the pool runs it instead,
  // beside the writers (a passive checkpoint never blocks them).
  static constexpr int kCheckpointPages = 8192;
  // A passive checkpoint cannot start the log over while readers keep using it, so under
  // steady load it grows without end; past this many pages the writers are held back once
  // (the in-process write lock) while a truncating checkpoint waits for the readers.
  static constexpr int kTruncatePages = 32768;
  void RequestCheckpoint() {
    if (checkpoint_wanted_.exchange(true)) return;
    std::lock_guard lk(checkpoint_mu_);
    checkpoint_cv_.notify_one();
  }

  Result<Session> Borrow() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!idle_.empty()) {
        Idle c = std::move(idle_.back());
        idle_.pop_back();
        if (!Expired(c.born_ms)) return Session(this, std::move(c.s), c.born_ms);
        --open_;
        lk.unlock();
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
        return Session(this, std::move(s.value()), NowMs());
      }
      cv_.wait(lk);
    }
  }

  void GiveBack(std::unique_ptr<soci::session> s, int64_t born_ms, bool broken) {
    std::unique_lock lk(mu_);
    if (broken || Expired(born_ms) || static_cast<int>(idle_.size()) >= options_.max_idle) {
      --open_;
      lk.unlock();
      cv_.notify_one();
      s.reset();
      return;
    }
    idle_.push_back({std::move(s), born_ms});
    lk.unlock();
    cv_.notify_one();
  }

  Dialect dialect() const { return dialect_; }
  const std::string& sqlite_path() const { return sqlite_.path; }

  // SQLite lets one writer in at a time and a writer that finds the file locked sleeps in
  // steps of up to 100 ms before it tries again, so the process's own writers wait here
  // instead, woken as soon as the lock is free. Other processes on the same file still
  // meet the library's busy time-out. A thread that holds the lock (a transaction on another
  // session) and writes again would wait for itself: it is refused at once, as the library
  // would refuse it after its time-out.
  bool LockWrites() {
    if (write_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
    if (!write_mu_.try_lock_for(std::chrono::milliseconds(sqlite_.busy_timeout_ms))) return false;
    write_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void UnlockWrites() {
    write_owner_.store(std::thread::id(), std::memory_order_relaxed);
    write_mu_.unlock();
  }

  // SQLite: a write of its own (outside a transaction) runs on the pool's writer connection.
  // Writes are one at a time anyway, and one connection for all of them keeps its page cache
  // warm (a connection drops its cache whenever another one has written) and its statements
  // prepared. The writes that arrive while one runs are committed together: the caller that
  // finds no batch running takes every waiting write and runs them in one transaction, so
  // the pages they share (index pages above all) are written to the log once per batch, not
  // once per statement. Each caller still gets its own statement's outcome, and only after
  // the commit.
  Result<ExecResult> WriteAlone(std::string_view sql, const std::vector<Param>& params) {
    WriteRequest req;
    req.sql = sql;
    req.params = &params;
    std::unique_lock pm(pending_mu_);
    pending_.push_back(&req);
    while (!req.done) {
      // Each waiting caller is woken alone: when its write is done, or when it is the first
      // one left waiting after a batch (it runs the next one).
      if (batch_running_ || (!req.lead && pending_.front() != &req)) {
        req.cv.wait(pm);
        continue;
      }
      batch_running_ = true;
      std::vector<WriteRequest*> batch;
      batch.swap(pending_);
      pm.unlock();
      if (LockWrites()) {
        RunBatch(batch);
        UnlockWrites();
      } else {
        for (WriteRequest* r : batch) r->result = Status::Error("database is locked");
      }
      pm.lock();
      batch_running_ = false;
      for (WriteRequest* r : batch) {
        r->done = true;
        if (r != &req) r->cv.notify_one();
      }
      if (!pending_.empty()) {
        pending_.front()->lead = true;
        pending_.front()->cv.notify_one();
      }
    }
    return std::move(req.result);
  }
  int open_count() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  int idle_count() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  struct Idle {
    std::unique_ptr<soci::session> s;
    int64_t born_ms;
  };

  struct WriteRequest {
    std::string_view sql;
    const std::vector<Param>* params;
    Result<ExecResult> result = Status::Error("not run");
    bool done = false;
    bool lead = false;  // told to run the next batch
    std::condition_variable cv;
  };

  // Holds the write lock. A statement error that ends the whole transaction (the library
  // rolls it back for a full disk or an I/O error, not for a broken constraint) fails the
  // statements before it too, and the rest go on in a new transaction.
  void RunBatch(const std::vector<WriteRequest*>& batch) {
    if (!writer_) {
      auto s = Connect();
      if (!s.ok()) {
        for (WriteRequest* r : batch) r->result = s.status();
        return;
      }
      writer_ = std::make_unique<Writer>(std::move(*s));
    }
    if (batch.size() == 1) {
      batch[0]->result = writer_->Exec(batch[0]->sql, *batch[0]->params);
      return;
    }
    static const std::vector<Param> kNone;
    auto fail = [&](size_t from, size_t to, const Status& why) {
      for (size_t j = from; j < to; ++j) {
        if (batch[j]->result.ok()) batch[j]->result = why;
      }
    };
    size_t first = 0;  // the first statement of the open transaction
    bool in_tx = writer_->Exec("BEGIN IMMEDIATE", kNone).ok();
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->result = writer_->Exec(batch[i]->sql, *batch[i]->params);
      if (in_tx && writer_->Autocommit()) {
        fail(first, i + 1, batch[i]->result.status());
        in_tx = writer_->Exec("BEGIN IMMEDIATE", kNone).ok();
        first = i + 1;
      }
    }
    if (!in_tx) return;
    auto committed = writer_->Exec("COMMIT", kNone);
    if (!committed.ok()) {
      (void)writer_->Exec("ROLLBACK", kNone);
      fail(first, batch.size(), committed.status());
    }
  }

  class Writer {
   public:
    explicit Writer(std::unique_ptr<soci::session> s)
        : s_(std::move(s)),
          db_(static_cast<soci::sqlite3_session_backend*>(s_->get_backend())->conn_) {
      (void)sqlite_api::sqlite3_exec(db_, "PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { Clear(); }

    Result<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params) {
      auto st = Prepared(sql);
      if (!st.ok()) return st.status();
      sqlite_api::sqlite3_stmt* stmt = *st;
      for (size_t i = 0; i < params.size(); ++i) {
        const int k = static_cast<int>(i) + 1;
        const auto& v = params[i].value();
        if (const auto* n = std::get_if<int64_t>(&v)) {
          sqlite_api::sqlite3_bind_int64(stmt, k, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
          sqlite_api::sqlite3_bind_double(stmt, k, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          sqlite_api::sqlite3_bind_text(stmt, k, t->data(), static_cast<int>(t->size()),
                                        SQLITE_STATIC);
        } else {
          sqlite_api::sqlite3_bind_null(stmt, k);
        }
      }
      int rc;
      while ((rc = sqlite_api::sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      Result<ExecResult> out = Status::Error(sqlite_api::sqlite3_errmsg(db_));
      if (rc == SQLITE_DONE) {
        ExecResult r;
        r.affected_rows = sqlite_api::sqlite3_changes(db_);
        if (StartsWithInsert(sql)) r.last_insert_id = sqlite_api::sqlite3_last_insert_rowid(db_);
        out = r;
      }
      sqlite_api::sqlite3_reset(stmt);
      sqlite_api::sqlite3_clear_bindings(stmt);
      return out;
    }

    // True when no transaction is open.
    bool Autocommit() const { return sqlite_api::sqlite3_get_autocommit(db_) != 0; }

   private:
    // Texts name weekly tables, so the cache is bounded and simply emptied when full.
    static constexpr size_t kMaxStatements = 64;

    Result<sqlite_api::sqlite3_stmt*> Prepared(std::string_view sql) {
      std::string key(sql);
      if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
      if (stmts_.size() >= kMaxStatements) Clear();
      sqlite_api::sqlite3_stmt* stmt = nullptr;
      if (sqlite_api::sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()), &stmt,
                                         nullptr) != SQLITE_OK) {
        sqlite_api::sqlite3_finalize(stmt);
        return Status::Error(sqlite_api::sqlite3_errmsg(db_));
      }
      if (!stmt) return Status::Error("empty statement");
      stmts_.emplace(std::move(key), stmt);
      return stmt;
    }
    void Clear() {
      for (auto& [sql, stmt] : stmts_) sqlite_api::sqlite3_finalize(stmt);
      stmts_.clear();
    }

    std::unique_ptr<soci::session> s_;  // owns the connection
    sqlite_api::sqlite3* db_;
    std::unordered_map<std::string, sqlite_api::sqlite3_stmt*> stmts_;
  };

  bool Expired(int64_t born_ms) const {
    return options_.max_lifetime.count() > 0 &&
           NowMs() - born_ms >= options_.max_lifetime.count() * 1000;
  }

  Result<std::unique_ptr<soci::session>> Connect() {
    try {
      if (dialect_ == Dialect::kSqlite) {
        auto s = std::make_unique<soci::session>(*soci::factory_sqlite3(), connect_);
        *s << "PRAGMA journal_mode=WAL";
        *s << "PRAGMA synchronous=NORMAL";
        *s << ("PRAGMA busy_timeout=" + std::to_string(sqlite_.busy_timeout_ms));
        auto* be = static_cast<soci::sqlite3_session_backend*>(s->get_backend());
        sqlite_api::sqlite3_wal_hook(be->conn_, &Pool::WalCommitted, this);
        StartCheckpointer();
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

  static int WalCommitted(void* pool, sqlite_api::sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Pool*>(pool)->RequestCheckpoint();
    return 0;  // SQLITE_OK
  }

  void StartCheckpointer() {
    std::call_once(checkpointer_once_, [this] {
      checkpointer_ = std::jthread([this](std::stop_token stop) { CheckpointLoop(stop); });
    });
  }

  void CheckpointLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lk(checkpoint_mu_);
        checkpoint_cv_.wait(lk, stop, [this] { return checkpoint_wanted_.load(); });
      }
      if (stop.stop_requested()) return;
      checkpoint_wanted_ = false;
      auto session = Borrow();
      if (!session.ok()) continue;
      auto* be = static_cast<soci::sqlite3_session_backend*>(session->s_->get_backend());
      int log_pages = 0;
      (void)sqlite_api::sqlite3_wal_checkpoint_v2(be->conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                  &log_pages, nullptr);
      if (log_pages >= kTruncatePages && LockWrites()) {
        (void)sqlite_api::sqlite3_wal_checkpoint_v2(be->conn_, nullptr,
                                                    SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        UnlockWrites();
      }
    }
  }

  const Dialect dialect_;
  const std::string connect_;  // holds the password: never logged
  const SqliteConfig sqlite_;
  const bool multi_statements_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  std::timed_mutex write_mu_;
  std::atomic<std::thread::id> write_owner_{};
  std::unique_ptr<Writer> writer_;  // guarded by write_mu_
  std::mutex pending_mu_;
  std::vector<WriteRequest*> pending_;  // writes waiting for the next batch
  bool batch_running_ = false;

  std::once_flag checkpointer_once_;
  std::atomic<bool> checkpoint_wanted_{false};
  std::mutex checkpoint_mu_;
  std::condition_variable_any checkpoint_cv_;
  std::jthread checkpointer_;  // last: stopped first
};

// ---- sessions ----

Session::Session(Pool* pool, std::unique_ptr<soci::session> s, int64_t born_ms)
    : pool_(pool), s_(std::move(s)), born_ms_(born_ms) {}

Session::Session(Session&& o) noexcept
    : pool_(o.pool_), s_(std::move(o.s_)), born_ms_(o.born_ms_), in_tx_(o.in_tx_),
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
  pool_->GiveBack(std::move(s_), born_ms_, broken_);
  pool_ = nullptr;
}

Dialect Session::dialect() const { return pool_->dialect(); }

Status Session::LockWrites() {
  if (writing_ || pool_->dialect() != Dialect::kSqlite) return {};
  if (!pool_->LockWrites()) return Status::Error("database is locked");
  writing_ = true;
  return {};
}

void Session::UnlockWrites() {
  if (!writing_) return;
  writing_ = false;
  pool_->UnlockWrites();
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
  if (writes && !writing_ && dialect() == Dialect::kSqlite) return pool_->WriteAlone(sql, params);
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

// ---- databases ----

Result<MysqlConfig> ParseMysqlDsn(std::string_view dsn) {
  MysqlConfig c;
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
    addr = addr.substr(4, addr.size() - 5);
  } else if (!addr.empty()) {
    return Status::Error("invalid DSN: unsupported network");
  }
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
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string_view k = kv.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (k == "charset") c.charset = std::string(v);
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
  int timeout_s = std::max(1, config.busy_timeout_ms / 1000);
  std::string connect = "db=" + ConnValue(config.path) + " timeout=" + std::to_string(timeout_s);
  std::unique_ptr<Database> db(
      new Database(std::make_unique<Pool>(Dialect::kSqlite, connect, config, false, pool)));
  auto s = db->Borrow();
  if (!s.ok()) return s.status();
  return db;
}

Result<std::unique_ptr<Database>> Database::OpenMysql(const MysqlConfig& config,
                                                     PoolOptions pool) {
  std::string connect = "host=" + ConnValue(config.host) + " port=" + ConnValue(config.port) +
                        " user=" + ConnValue(config.user) + " db=" + ConnValue(config.db) +
                        " charset=" + ConnValue(config.charset) +
                        " connect_timeout=" + std::to_string(config.connect_timeout_s);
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

Result<std::vector<Row>> Database::Query(std::string_view sql, const std::vector<Param>& params) {
  auto s = Borrow();
  if (!s.ok()) return s.status();
  return s->Query(sql, params);
}

Result<Row> Database::QueryRow(std::string_view sql, const std::vector<Param>& params) {
  auto s = Borrow();
  if (!s.ok()) return s.status();
  return s->QueryRow(sql, params);
}

// ---- registry ----

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Database>, std::less<>> dbs;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

Status RegisterDataBase(const std::string& name, std::unique_ptr<Database> db) {
  if (!db) return Status::Error("RegisterDataBase: no database");
  auto& r = TheRegistry();
  std::unique_lock lk(r.mu);
  if (r.dbs.count(name)) return Status::Error("DataBase alias name `" + name + "` already registered");
  r.dbs.emplace(name, std::move(db));
  return Status();
}

Database* GetDatabase(std::string_view name) {
  auto& r = TheRegistry();
  std::shared_lock lk(r.mu);
  auto it = r.dbs.find(name);
  return it == r.dbs.end() ? nullptr : it->second.get();
}

Database* DefaultDatabase() { return GetDatabase("default"); }

std::vector<std::string> RegisteredDatabaseNames() {
  auto& r = TheRegistry();
  std::shared_lock lk(r.mu);
  std::vector<std::string> names;
  for (auto& [k, v] : r.dbs) names.push_back(k);
  return names;
}

void ResetDatabases() {
  auto& r = TheRegistry();
  std::map<std::string, std::unique_ptr<Database>, std::less<>> old;
  {
    std::unique_lock lk(r.mu);
    old.swap(r.dbs);
  }
}

}  // namespace vireon::storage
