// The engine end to end in process: executions created as the triggers create them, the
// execution job and the node-instance jobs popping from the real queues, the real nodes and
// the real store. Two workflows, a 3-node line and a 10-branch fan-out joined by an
// aggregation node, on both engines (SQLite file, no Redis; and MariaDB + Redis for the
// standard engine), with 1, 8 and 32 worker threads per queue.
//
// Reported: executions/s and node instances/s, and per-node latency from queuing to the end
// of its job (p50/p99, µs). A node's queuing is taken as the end of the job that queued it,
// so the figure leaves out that job's last store after its push.
//
// Every log line is written by design: send stdout to /dev/null when measuring.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_databases.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/fast_execution_log.h"
#include "models/run_end.h"
#include "storage/database.h"
#include "storage/init.h"
#include "storage/model.h"
#include "tasks/jobs.h"
#include "testing/graph_node.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"

namespace {

using namespace vireon;  // NOLINT: a benchmark file
using Clock = std::chrono::steady_clock;

enum class Side { kFast, kSqlite, kMariadbRedis };
enum class Shape { kLinear, kFanOut };

constexpr int kBranches = 10;
constexpr int kRunsPerIteration = 40;

using vireon::testing::GraphNode;

base::WorkflowData Graph(Shape shape, const std::string& engine) {
  base::WorkflowData g;
  g.name = "bench";
  g.engine = engine;
  g.user = "bench";
  if (shape == Shape::kLinear) {
    g.apps = {GraphNode("start", "start-trigger", {"A"}), GraphNode("A", "do-nothing", {"E"}),
              GraphNode("E", "do-nothing", {})};
  } else {
    std::vector<std::string> branches;
    for (int i = 0; i < kBranches; ++i) branches.push_back("B" + std::to_string(i));
    g.apps = {GraphNode("start", "start-trigger", {"P"}), GraphNode("P", "parallel", branches)};
    for (const auto& b : branches) g.apps.push_back(GraphNode(b, "do-nothing", {"AG"}));
    g.apps.push_back(GraphNode("AG", "aggregation-condition", {"E"}, {{"relation", "all"}}));
    g.apps.push_back(GraphNode("E", "do-nothing", {}));
  }
  g.end_app_inst_id = "E";
  return g;
}

// Registers the side's database (and Redis) once; answers the engine, "" when unavailable.
std::string Prepare(Side side) {
  static std::mutex mu;
  static std::optional<Side> current;
  static std::unique_ptr<testing::TempDir> dir;
  static std::unique_ptr<testing::RedisServer> redis;
  std::lock_guard lock(mu);
  const std::string engine = side == Side::kFast ? "fast" : "standard";
  if (current == side) return engine;
  utils::SetRdbSync(nullptr);
  utils::ClearRdsPool();
  storage::ResetDatabases();
  storage::Models().Clear();
  env::RunTimeCmdFlag.EnableSplitTable = false;
  (void)models::RegisterExecutionModels();
  (void)storage::RegisterStorageModels();
  std::unique_ptr<storage::Database> db;
  if (side == Side::kMariadbRedis) {
    db = bench::OpenMariadb("engine_bench");
    if (!db) return "";
    if (!redis) redis = std::make_unique<testing::RedisServer>();
    utils::RedisConnectOptions o{"127.0.0.1", redis->port(), "", 2000, 2000};
    auto pool = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{.max_idle = 32},
                                                   utils::MakeRedisConnect(o));
    (void)pool->Borrow().Command({"FLUSHALL"});
    utils::SetRdsPool(pool);
    utils::SetRdbSync(std::make_shared<utils::RedisSync>(pool));
  } else {
    dir = std::make_unique<testing::TempDir>();
    db = std::move(storage::Database::OpenSqlite({dir->File("bench.db")}).value());
  }
  (void)storage::Models().SyncSchema(*db);
  (void)storage::Models().CreateSqliteUniqueIndexes(*db);
  (void)storage::RegisterDataBase("default", std::move(db));
  current = side;
  return engine;
}

class NoSlots final : public tasks::SlotQueue {
 public:
  void Release() override {}
};

// One finished job: the run, the node ("" for the execution job) and its times.
struct JobTimes {
  std::string uid;
  std::string node;
  Clock::time_point pop, end;
};

// The worker pool of one benchmark: n execution-job threads and n node-instance threads (the
// server runs many jobs of each queue at once), each popping as the consumers do;
// completions counted by a run-end listener.
class Engine {
 public:
  Engine(std::string engine, int workers) : engine_(std::move(engine)), workers_(workers) {
    models::AddStoreEndListeners(run_ends_);
    run_ends_.Add([this](const models::ExecutionRuntime&) {
      // Only the waiter's target wakes it: a lock per run would be the benchmark's own
      // contention.
      if (finished_.fetch_add(1) + 1 >= target_.load()) {
        std::lock_guard l(mu_);
        cv_.notify_all();
      }
      return Status();
    });
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { ExecutionLoop(); });
      threads_.emplace_back([this] { InstanceLoop(); });
    }
  }
  ~Engine() { Stop(); }

  void WaitFinished(int64_t n) {
    target_.store(n);
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return finished_.load() >= n; });
  }
  // Ends the workers and answers every job's times.
  std::vector<JobTimes> Stop() {
    if (!threads_.empty()) {
      stop_ = true;
      // Elements that no job takes wake every blocked pop.
      for (int i = 0; i < workers_; ++i) {
        (void)utils::RPush("#", models::kExecutionQueue, engine_);
        (void)utils::RPush("#", models::kAppInstQueue, engine_);
      }
      for (auto& t : threads_) t.join();
      threads_.clear();
    }
    return std::move(times_);
  }

 private:
  // Each worker keeps its own times and hands them over once, at its end.
  void Keep(std::vector<JobTimes>& mine) {
    std::lock_guard l(mu_);
    times_.insert(times_.end(), std::make_move_iterator(mine.begin()),
                  std::make_move_iterator(mine.end()));
  }
  void ExecutionLoop() {
    NoSlots slots;
    std::vector<JobTimes> mine;
    while (!stop_) {
      auto graph = models::GetTodoExecutionData(engine_);
      if (!graph.ok()) continue;
      auto pop = Clock::now();
      (void)tasks::executionJob(run_ends_, *graph, engine_, slots);
      mine.push_back({graph->uid, "", pop, Clock::now()});
    }
    Keep(mine);
  }
  void InstanceLoop() {
    NoSlots slots;
    std::vector<JobTimes> mine;
    while (!stop_) {
      auto todo = models::GetTodoAppInst(engine_);
      if (!todo.ok()) continue;
      auto pop = Clock::now();
      std::string node = todo->app.inst_id;
      (void)tasks::appInstJob(run_ends_, todo->element.User, todo->element.ExecutionUid, engine_,
                              std::move(todo->app), slots);
      mine.push_back({todo->element.ExecutionUid, std::move(node), pop, Clock::now()});
    }
    Keep(mine);
  }

  std::string engine_;
  const int workers_;
  std::atomic<bool> stop_{false};
  // The store's own listeners, then the count of ended runs.
  models::RunEndListeners run_ends_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> finished_{0};
  std::atomic<int64_t> target_{0};
  std::vector<JobTimes> times_;
  std::vector<std::thread> threads_;
};

// Per node: from the latest end of a job that may have queued it (a predecessor's, or the
// execution job's for the start node) before its pop, to the end of its own job.
std::vector<double> LatenciesUs(const std::vector<JobTimes>& times, const base::WorkflowData& g) {
  std::map<std::string, std::vector<std::string>> preds;
  preds[g.apps[0].inst_id].push_back("");
  for (const auto& a : g.apps) {
    for (const auto& c : a.connections) preds[c].push_back(a.inst_id);
  }
  std::map<std::string, std::map<std::string, std::vector<const JobTimes*>>> by_run;
  for (const auto& t : times) by_run[t.uid][t.node].push_back(&t);
  std::vector<double> out;
  for (const auto& t : times) {
    if (t.node.empty()) continue;
    auto& run = by_run[t.uid];
    Clock::time_point queued = t.pop;
    bool found = false;
    for (const auto& p : preds[t.node]) {
      for (const JobTimes* q : run[p]) {
        if (q->end <= t.pop && (!found || q->end > queued)) {
          queued = q->end;
          found = true;
        }
      }
    }
    out.push_back(std::chrono::duration<double, std::micro>(t.end - queued).count());
  }
  return out;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_Engine(benchmark::State& state, Side side, Shape shape) {
  const std::string engine = Prepare(side);
  if (engine.empty()) return state.SkipWithError("no database");
  models::ResetFastExecutionLogs();
  const int workers = static_cast<int>(state.range(0));
  const base::WorkflowData graph = Graph(shape, engine);
  models::Execution e;
  e.WorkflowId = 7;
  e.Name = graph.name;
  e.Mode = "trigger";
  e.User = e.Executor = "bench";
  e.Engine = engine;
  e.TriggerApp = "start-trigger";
  e.Apps = json::Dump(graph);
  std::vector<JobTimes> times;
  int64_t runs = 0;
  {
    Engine pool(engine, workers);
    for (auto _ : state) {
      for (int i = 0; i < kRunsPerIteration; ++i) {
        if (Status st = models::CreateExecution(e).second; !st.ok()) {
          return state.SkipWithError(st.message().c_str());
        }
      }
      runs += kRunsPerIteration;
      // The previous iteration's runs must have ended: 40 to 80 runs are in flight, so the
      // workers never wait for the last runs of an iteration.
      pool.WaitFinished(runs - kRunsPerIteration);
    }
    pool.WaitFinished(runs);
    times = pool.Stop();
  }
  const int64_t nodes = static_cast<int64_t>(graph.apps.size());
  state.SetItemsProcessed(runs * nodes);
  state.counters["executions/s"] =
      benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(runs * nodes), benchmark::Counter::kIsRate);
  auto lat = LatenciesUs(times, graph);
  state.counters["p50_us"] = Percentile(lat, 0.50);
  state.counters["p99_us"] = Percentile(lat, 0.99);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("workers")->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Engine, fast_linear, Side::kFast, Shape::kLinear)->Apply(Args);
BENCHMARK_CAPTURE(BM_Engine, fast_fanout, Side::kFast, Shape::kFanOut)->Apply(Args);
BENCHMARK_CAPTURE(BM_Engine, sqlite_linear, Side::kSqlite, Shape::kLinear)->Apply(Args);
BENCHMARK_CAPTURE(BM_Engine, sqlite_fanout, Side::kSqlite, Shape::kFanOut)->Apply(Args);
BENCHMARK_CAPTURE(BM_Engine, mariadb_redis_linear, Side::kMariadbRedis, Shape::kLinear)
    ->Apply(Args);
BENCHMARK_CAPTURE(BM_Engine, mariadb_redis_fanout, Side::kMariadbRedis, Shape::kFanOut)
    ->Apply(Args);

}  // namespace

// VIREON_BENCH_LOG=warn measures without the debug and info lines (the server writes them all);
// VIREON_BENCH_LOG_FILE=path adds the server's log file beside standard output.
int main(int argc, char** argv) {
  if (const char* l = std::getenv("VIREON_BENCH_LOG"); l && std::string(l) == "warn") {
    vireon::log::SetLevel(vireon::log::Level::kWarn);
  }
  if (const char* f = std::getenv("VIREON_BENCH_LOG_FILE"); f && *f) {
    vireon::log::SetupProcessLogger(f);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
