#pragma once
// SQLite's one writer at a time, kept in process (internal to the storage layer): the write
// lock, the pool's one writer connection on which writes outside a transaction run in
// batches, and the checkpoints, run on a thread of their own beside the writers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "utils/status.h"

namespace sqlite_api {
struct sqlite3;
}

namespace vireon::storage {

class Pool;

class SqliteWriter {
 public:
  // The writer connection and the checkpoints' connections come from the pool.
  SqliteWriter(Pool& pool, int busy_timeout_ms);
  ~SqliteWriter();
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  // SQLite: a commit whose write-ahead log has grown past this many pages asks for a
  // checkpoint. The library would run it inside that commit, with fsyncs, while every other
  // writer of the process waits for the write lock; a thread of the pool runs it instead,
  // beside the writers (a passive checkpoint never blocks them). Fewer, larger checkpoints
  // cost the writers less (8192 rather than 2048 pages: about 15% more runs per second).
  static constexpr int kCheckpointPages = 8192;
  // Light use may never reach that: once the writers have been quiet this long, a log with
  // pages in it is checkpointed too, so the database file takes them and the log starts over.
  static constexpr std::chrono::milliseconds kIdleCheckpoint{500};
  // A passive checkpoint cannot start the log over while readers keep using it, so under
  // steady load it grows without end; past this many pages the commit that got there runs a
  // truncating checkpoint itself, holding the process's other writers back (they wait for the
  // write lock it holds) while it waits for the readers: the log's bound under load. A lower
  // one costs the writers: 4096 pages took about 12% off the standard engine's runs per second.
  static constexpr int kTruncatePages = 32768;
  // The log's file is cut back to this size whenever it starts over (it would otherwise keep
  // the largest size it ever had). Room for the pages of one checkpoint's stretch and a fifth
  // more: a log that starts over after a checkpoint at kCheckpointPages then writes into the
  // file it has, where cutting it to less made every stretch grow the file again (about a fifth
  // of a standard run's processor time with 8 MiB).
  static constexpr int64_t kJournalSizeLimitBytes = int64_t{kCheckpointPages} * 4096 * 6 / 5;
  void RequestCheckpoint();
  // The commit hook of every connection of the pool (writer: this object).
  static int WalCommitted(void* writer, sqlite_api::sqlite3*, const char*, int pages);
  // With the first connection: the checkpoint thread.
  void StartCheckpointer();
  // Stops the checkpoint thread and waits for it.
  void Stop();

  bool LockWrites();
  void UnlockWrites();
  Result<ExecResult> WriteAlone(std::string_view sql, const std::vector<Param>& params);

  struct WriteRequest {
    std::string_view sql;
    const std::vector<Param>* params;
    Result<ExecResult> result = Status::Error("not run");
    // kWaiting, kDone or kLead (told to run the next batch): set under pending_mu_, and the
    // caller sleeps on it until it changes.
    std::atomic<uint32_t> state{kWaiting};
    bool leads = true;   // its caller waits for it, so it may be told to run the next batch
    bool sleeps = true;  // under pending_mu_: someone sleeps on state until it is done
  };
  // A write whose caller goes on (DeferredWrites): queued like WriteAlone's and run by the
  // batch that takes it, by this caller when none runs. The request and what it points to live
  // until Await(request) has returned.
  void Defer(WriteRequest* request);
  void Await(WriteRequest* request);

 private:
  class Writer;
  static constexpr uint32_t kWaiting = 0, kDone = 1, kLead = 2;

  // With pending_mu_ held by lock and no batch running: runs the waiting writes in batches,
  // until a caller waiting for its own write is told to run the next one or none is left.
  // Returns with the lock released.
  void LeadBatches(std::unique_lock<std::mutex>& lock, const WriteRequest* self);
  void RunBatch(const std::vector<WriteRequest*>& batch);
  void CheckpointLoop(std::stop_token stop);
  // After a passive checkpoint that copied every frame it saw.
  void RestartLog(sqlite_api::sqlite3* db);

  Pool& pool_;
  const int busy_timeout_ms_;

  std::timed_mutex write_mu_;
  std::atomic<std::thread::id> write_owner_{};
  std::unique_ptr<Writer> writer_;  // guarded by write_mu_
  std::mutex pending_mu_;
  std::vector<WriteRequest*> pending_;  // writes waiting for the next batch
  bool batch_running_ = false;

  std::once_flag checkpointer_once_;
  std::atomic<bool> checkpoint_wanted_{false};
  std::atomic<int> log_pages_{0};  // the log's size at the last commit
  std::atomic<uint64_t> commits_{0};
  std::mutex checkpoint_mu_;
  std::mutex checkpoint_run_mu_;  // held while a checkpoint runs
  std::condition_variable_any checkpoint_cv_;
  std::jthread checkpointer_;  // last: stopped first
};

}  // namespace vireon::storage
