#include "storage/sqlite_writer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <variant>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "storage/pool.h"
#include "storage/text.h"
#include "utils/futex.h"

namespace vireon::storage {

class SqliteWriter::Writer {
 public:
  explicit Writer(std::unique_ptr<soci::session> s)
      : s_(std::move(s)),
        db_(static_cast<soci::sqlite3_session_backend*>(s_->get_backend())->conn_) {
    // Room for the pages the writes keep coming back to (the right edges of the indexes), and
    // no more: a split that reorders its pages parks one at the lock page's number, and the
    // commit after it walks the whole cache to drop it (with 32 MiB, about 5% of the server's
    // processor time under load, 1% with 4 MiB).
    (void)sqlite_api::sqlite3_exec(db_, "PRAGMA cache_size=-4096", nullptr, nullptr, nullptr);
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

SqliteWriter::SqliteWriter(Pool& pool, int busy_timeout_ms)
    : pool_(pool), busy_timeout_ms_(busy_timeout_ms) {}

SqliteWriter::~SqliteWriter() { Stop(); }

void SqliteWriter::Stop() {
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpoint_cv_.notify_all();
    checkpointer_.join();
  }
}

void SqliteWriter::RequestCheckpoint() {
  if (checkpoint_wanted_.exchange(true)) return;
  std::lock_guard lk(checkpoint_mu_);
  checkpoint_cv_.notify_one();
}

// SQLite lets one writer in at a time and a writer that finds the file locked sleeps in
// steps of up to 100 ms before it tries again, so the process's own writers wait here
// instead, woken as soon as the lock is free. Other processes on the same file still
// meet the library's busy time-out. A thread that holds the lock (a transaction on another
// session) and writes again would wait for itself: it is refused at once, as the library
// would refuse it after its time-out.
bool SqliteWriter::LockWrites() {
  if (write_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
  if (!write_mu_.try_lock_for(std::chrono::milliseconds(busy_timeout_ms_))) return false;
  write_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void SqliteWriter::UnlockWrites() {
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
Result<ExecResult> SqliteWriter::WriteAlone(std::string_view sql,
                                            const std::vector<Param>& params) {
  WriteRequest req;
  req.sql = sql;
  req.params = &params;
  std::unique_lock pm(pending_mu_);
  pending_.push_back(&req);
  for (;;) {
    // Each waiting caller is woken alone: when its write is done, or when it is the first
    // one left waiting after a batch (it runs the next one).
    const uint32_t state = req.state.load(std::memory_order_relaxed);
    if (state == kDone) return std::move(req.result);
    if (batch_running_ || (state != kLead && pending_.front() != &req)) {
      pm.unlock();
      utils::FutexWait(req.state, state, std::chrono::nanoseconds(-1));
      pm.lock();
      continue;
    }
    LeadBatches(pm, &req);
    return std::move(req.result);  // it was in the first batch
  }
}

void SqliteWriter::Defer(WriteRequest* request) {
  request->leads = false;
  request->sleeps = false;
  std::unique_lock pm(pending_mu_);
  pending_.push_back(request);
  // Waiting writes and none running: a caller was told to run them (or this is the first).
  if (batch_running_ || pending_.front() != request) return;
  LeadBatches(pm, request);
}

void SqliteWriter::Await(WriteRequest* request) {
  std::unique_lock pm(pending_mu_);
  while (request->state.load(std::memory_order_relaxed) != kDone) {
    request->sleeps = true;
    pm.unlock();
    utils::FutexWait(request->state, kWaiting, std::chrono::nanoseconds(-1));
    pm.lock();
  }
}

void SqliteWriter::LeadBatches(std::unique_lock<std::mutex>& pm, const WriteRequest* self) {
  for (;;) {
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
    std::vector<std::atomic<uint32_t>*> woken;
    woken.reserve(batch.size() + 1);
    pm.lock();
    batch_running_ = false;
    for (WriteRequest* r : batch) {
      // A deferred request may go as soon as it reads done: nothing of it is touched after.
      const bool wake = r->sleeps && r != self;
      r->state.store(kDone, std::memory_order_relaxed);
      if (wake) woken.push_back(&r->state);
    }
    // The next batch is run by the first caller that waits for its own write; writes whose
    // callers went on are run by this one.
    auto next = std::find_if(pending_.begin(), pending_.end(), [](const WriteRequest* r) { return r->leads; });
    if (next != pending_.end()) {
      (*next)->state.store(kLead, std::memory_order_relaxed);
      woken.push_back(&(*next)->state);
    }
    const bool again = next == pending_.end() && !pending_.empty();
    pm.unlock();
    // Woken after the lock, so that none of them wakes only to wait for it: a caller that saw
    // its state change meanwhile may be gone, leaving a spurious wake-up at its word's address,
    // which every futex user tolerates.
    for (std::atomic<uint32_t>* w : woken) utils::FutexWake(*w, 1);
    if (!again) return;
    // Meanwhile nobody else starts a batch: a caller leads only when told to or when it finds
    // the list empty, and the list's first write is one whose caller went on.
    pm.lock();
  }
}

// Holds the write lock. A statement error that ends the whole transaction (the library
// rolls it back for a full disk or an I/O error, not for a broken constraint) fails the
// statements before it too, and the rest go on in a new transaction.
void SqliteWriter::RunBatch(const std::vector<WriteRequest*>& batch) {
  if (!writer_) {
    auto s = pool_.Connect();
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

int SqliteWriter::WalCommitted(void* writer, sqlite_api::sqlite3* db, const char*, int pages) {
  static_cast<SqliteWriter*>(writer)->log_pages_.store(pages, std::memory_order_relaxed);
  static_cast<SqliteWriter*>(writer)->commits_.fetch_add(1, std::memory_order_relaxed);
  if (pages >= kTruncatePages) {
    // One checkpoint at a time in the file: a second one would be refused at once.
    std::lock_guard lk(static_cast<SqliteWriter*>(writer)->checkpoint_run_mu_);
    (void)sqlite_api::sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                                nullptr);
  } else if (pages >= kCheckpointPages) {
    static_cast<SqliteWriter*>(writer)->RequestCheckpoint();
  }
  return 0;  // SQLITE_OK
}

void SqliteWriter::StartCheckpointer() {
  std::call_once(checkpointer_once_, [this] {
    checkpointer_ = std::jthread([this](std::stop_token stop) { CheckpointLoop(stop); });
  });
}

void SqliteWriter::CheckpointLoop(std::stop_token stop) {
  uint64_t seen = 0;  // commits at the last wake-up
  while (!stop.stop_requested()) {
    bool asked = false;
    {
      std::unique_lock lk(checkpoint_mu_);
      asked = checkpoint_cv_.wait_for(lk, stop, kIdleCheckpoint, [this] { return checkpoint_wanted_.load(); });
    }
    if (stop.stop_requested()) return;
    // Writers quiet since the last wake-up and a log with pages in it: its turn too (once: the
    // next commit says again how large the log is).
    const uint64_t now = commits_.load(std::memory_order_relaxed);
    const bool quiet = now == seen;
    seen = now;
    if (!asked && (!quiet || log_pages_.exchange(0, std::memory_order_relaxed) == 0)) continue;
    checkpoint_wanted_ = false;
    auto session = pool_.Borrow();
    if (!session.ok()) continue;
    auto* be = static_cast<soci::sqlite3_session_backend*>(session->s_->get_backend());
    // Two passive checkpoints: the first leaves the frames written during its syncs (tens of
    // milliseconds on a slow disk), which the restart would copy and sync with every writer of
    // the process held; the second copies them without holding anyone, so that the restart holds
    // the writers for the few written during its own, shorter syncs.
    bool all_copied = false;
    for (int pass = 0; pass < 2; ++pass) {
      int seen_frames = 0, copied = 0;
      std::lock_guard run(checkpoint_run_mu_);
      (void)sqlite_api::sqlite3_wal_checkpoint_v2(be->conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                  &seen_frames, &copied);
      all_copied = seen_frames > 0 && copied == seen_frames;
      if (!all_copied) break;
    }
    if (all_copied) RestartLog(be->conn_);
  }
}

// The frames written while the passive checkpoints copied and synced are still to copy when they
// return, so under steady writes the log never finds itself fully copied at the next write and
// never starts over: it grew to kTruncatePages, every commit past kCheckpointPages asked for
// another checkpoint (each one sorting the whole log's index again, for a few new pages), and the
// commit at the bound truncated it while the other writers waited. A restarting checkpoint, with
// the process's writers held back, copies those last frames and leaves the log to start over at
// the next write. It waits for nothing in SQLite: a reader still on the log, or a writer of
// another process, makes it give up at once, and a later checkpoint tries again.
void SqliteWriter::RestartLog(sqlite_api::sqlite3* db) {
  if (!LockWrites()) return;
  {
    // Taken after the write lock, as a commit that truncates the log takes it.
    std::lock_guard run(checkpoint_run_mu_);
    sqlite_api::sqlite3_busy_timeout(db, 0);
    (void)sqlite_api::sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                                nullptr);
    sqlite_api::sqlite3_busy_timeout(db, busy_timeout_ms_);
  }
  UnlockWrites();
}

}  // namespace vireon::storage
