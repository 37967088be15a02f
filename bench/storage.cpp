// Costs every node run pays: single-row insert, update by key and read by key, on SQLite
// (WAL, synchronous=NORMAL) and on a MariaDB server started for the run, with 1 and 8
// threads. Reported as operations per second (items_per_second).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "storage/database.h"
#include "testing/mariadb_server.h"
#include "testing/temp_dir.h"

namespace {

using vireon::storage::Database;
using vireon::storage::Dialect;

// Serves both as the number of seeded rows and as the modulus for the keys, so updates and reads
// hit rows that exist. Change it in one place and both follow.
constexpr int kRows = 10000;

// Members are destroyed in reverse order, so db closes before dir goes. Swapping them would remove
// the directory under an open SQLite file.
struct Engine {
  std::unique_ptr<vireon::testing::TempDir> dir;
  std::unique_ptr<Database> db;
};

// Creates and fills the table in the dialect's own SQL; only the id column and the engine clause
// differ. It expects a database without bench_row.
void Prepare(Database& db) {
  bool sqlite = db.dialect() == Dialect::kSqlite;
  (void)db.Exec(sqlite ? "CREATE TABLE bench_row (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "k VARCHAR(64) NOT NULL UNIQUE, v VARCHAR(255) NOT NULL, n INT NOT NULL)"
                       : "CREATE TABLE bench_row (id BIGINT PRIMARY KEY AUTO_INCREMENT, "
                         "k VARCHAR(64) NOT NULL UNIQUE, v VARCHAR(255) NOT NULL, n INT NOT NULL) "
                         "ENGINE=InnoDB");
  // One borrowed session carries Begin, the inserts and Commit, so they share a transaction. Calls
  // on db itself would not be tied to it, and the seeding would pay for a commit per row.
  auto s = db.Borrow();
  (void)s->Begin();
  for (int i = 0; i < kRows; ++i) {
    (void)s->Exec("INSERT INTO bench_row (k, v, n) VALUES (?, ?, ?)",
                  {"key-" + std::to_string(i), std::string(100, 'x'), i});
  }
  (void)s->Commit();
}

// Opens and seeds each database on first use, then hands the same one to every benchmark and
// thread. call_once holds the other threads until Prepare has returned. If the MariaDB server
// doesn't start, the lambda still returns normally, so the attempt isn't repeated and later calls
// get null too, which the benchmarks turn into a skip.
Database* Get(Dialect d) {
  static Engine sqlite, mysql;
  static std::once_flag sqlite_once, mysql_once;
  if (d == Dialect::kSqlite) {
    std::call_once(sqlite_once, [] {
      sqlite.dir = std::make_unique<vireon::testing::TempDir>();
      sqlite.db = std::move(Database::OpenSqlite({sqlite.dir->File("bench.db")}).value());
      Prepare(*sqlite.db);
    });
    return sqlite.db.get();
  }
  std::call_once(mysql_once, [] {
    std::string err;
    auto* server = vireon::testing::MariadbServer::Shared(&err);
    if (!server) {
      std::fprintf(stderr, "MariaDB: %s\n", err.c_str());
      return;
    }
    // The first connection names no database, because "bench" has yet to be created; the second
    // one opens it.
    auto admin = Database::OpenMysql(*vireon::storage::ParseMysqlDsn(server->Dsn("")));
    (void)(*admin)->Exec("CREATE DATABASE bench");
    mysql.db = std::move(Database::OpenMysql(*vireon::storage::ParseMysqlDsn(server->Dsn("bench"))).value());
    Prepare(*mysql.db);
  });
  return mysql.db.get();
}

// Shared by all threads and both engines and never reset, since k is UNIQUE and the library may
// call BM_Insert several times against the same table.
std::atomic<int64_t> insert_seq{0};

void BM_Insert(benchmark::State& state, Dialect d) {
  Database* db = Get(d);
  if (!db) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto r = db->Exec("INSERT INTO bench_row (k, v, n) VALUES (?, ?, ?)",
                      {"ins-" + std::to_string(insert_seq++), std::string(100, 'y'), 1});
    if (!r.ok()) return state.SkipWithError(r.status().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateByKey(benchmark::State& state, Dialect d) {
  Database* db = Get(d);
  if (!db) return state.SkipWithError("no database");
  // Threads start 997 keys apart, so they don't all begin on one row: thread 0 starts at key-0,
  // thread 7 at key-6979. The modulus wraps them round at key-9999.
  int64_t i = state.thread_index() * 997;
  for (auto _ : state) {
    auto r = db->Exec("UPDATE bench_row SET n = n + 1, v = ? WHERE k = ?",
                      {"updated", "key-" + std::to_string(i++ % kRows)});
    if (!r.ok()) return state.SkipWithError(r.status().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadByKey(benchmark::State& state, Dialect d) {
  Database* db = Get(d);
  if (!db) return state.SkipWithError("no database");
  int64_t i = state.thread_index() * 997;
  for (auto _ : state) {
    auto r = db->QueryRow("SELECT id, k, v, n FROM bench_row WHERE k = ?",
                          {"key-" + std::to_string(i++ % kRows)});
    if (!r.ok()) return state.SkipWithError(r.status().message().c_str());
    // Keeps the compiler from treating the fetched row as unused.
    benchmark::DoNotOptimize(r);
  }
  // The count is this thread's own; the library adds up the threads, so the rate is for all of
  // them together.
  state.SetItemsProcessed(state.iterations());
}

// Rates use wall-clock time because a thread waiting for a lock or for the server burns little
// CPU, which would make CPU-based rates look too high.
#define VIREON_STORAGE_BENCH(fn)                                                          \
  BENCHMARK_CAPTURE(fn, sqlite, Dialect::kSqlite)->Threads(1)->Threads(8)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, mariadb, Dialect::kMysql)->Threads(1)->Threads(8)->UseRealTime();

VIREON_STORAGE_BENCH(BM_Insert)
VIREON_STORAGE_BENCH(BM_UpdateByKey)
VIREON_STORAGE_BENCH(BM_ReadByKey)

}  // namespace

BENCHMARK_MAIN();
