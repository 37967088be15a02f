// The store work of one node run: add the node instance, count it running, save its runtime
// through StoreNodeResult (the node-instance update; the end of the run is decided apart) and
// count it finished; on SQLite, on a MariaDB server started for the run and on
// the fast engine, with several thread counts. Reported as node instances per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench_databases.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/temp_dir.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"
#include "utils/queue.h"

namespace {

using namespace vireon;  // NOLINT: a benchmark file

enum class Side { kSqlite, kMariadb, kFast };

// Registers one database as "default" for the side; answers the engine to use.
std::string Prepare(Side side) {
  static std::mutex mu;
  static Side current = Side::kFast;
  static bool ready = false;
  static std::unique_ptr<testing::TempDir> dir;
  std::lock_guard lock(mu);
  if (side == Side::kFast) return "fast";
  if (ready && current == side) return "standard";
  storage::ResetDatabases();
  storage::Models().Clear();
  (void)models::RegisterExecutionModels();
  std::unique_ptr<storage::Database> db;
  if (side == Side::kSqlite) {
    dir = std::make_unique<testing::TempDir>();
    db = std::move(storage::Database::OpenSqlite({dir->File("bench.db")}).value());
  } else {
    db = bench::OpenMariadb("store_bench");
    if (!db) return "";
  }
  (void)storage::Models().SyncSchema(*db);
  (void)storage::Models().CreateSqliteUniqueIndexes(*db);
  (void)storage::RegisterDataBase("default", std::move(db));
  current = side;
  ready = true;
  return "standard";
}

std::atomic<int64_t> run_seq{0};

void BM_NodeRunStoreWork(benchmark::State& state, Side side) {
  std::string engine = Prepare(side);
  if (engine.empty()) return state.SkipWithError("no database");
  std::string uid = std::to_string(9000000 + ++run_seq);
  uid.append(std::to_string(state.thread_index()));
  models::ExecutionRuntime rt;
  rt.Uid = uid;
  rt.User = std::string("bench");
  rt.WorkflowId = 1;  // many runs of one workflow, as a busy workflow has
  rt.Engine = engine;
  rt.Status = std::string("done");  // the completion test runs on every call
  base::AppData node;
  node.inst_id = std::string("n");
  node.template_ = std::string("task");
  base::AppRuntimeData runtime;
  runtime.status = std::string("done");
  runtime.template_ = std::string("task");
  runtime.start_at = std::string("2026-01-01 10:00:00.000");
  runtime.end_at = std::string("2026-01-01 10:00:00.012");
  rt.Runtimes["n"] = runtime;
  const std::string running = utils::GetExecutionRunningAppInstCountKey(uid);
  // One queued instance stays counted so the run never completes during the benchmark.
  (void)utils::InQueueAppInstCMapInt64().Incr(utils::GetExecutionInQueueAppInstCountKey(uid), engine);
  models::AppInst a;
  a.User = rt.User;
  a.WorkflowId = rt.WorkflowId;
  a.ExecutionUid = uid;
  a.NodeId = std::string("n");
  a.Status = std::string("todo");
  a.Apps = std::string("{}");
  int64_t index = 0;
  for (auto _ : state) {
    a.Index = index;
    if (Status st = models::AddAppInst(engine, a); !st.ok()) {
      return state.SkipWithError(st.message().c_str());
    }
    (void)utils::RunningAppInstCMapInt64().Incr(running, engine);
    node.index = index++;
    (void)models::StoreNodeResult(rt, node);
    (void)utils::RunningAppInstCMapInt64().Decr(running, engine);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_NodeRunStoreWork, fast, Side::kFast)
    ->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_NodeRunStoreWork, sqlite, Side::kSqlite)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_NodeRunStoreWork, mariadb, Side::kMariadb)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
