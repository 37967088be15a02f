// One Redis-list listener draining a loopback redis-server into fast-engine runs: elements a
// second, and the time from the push to the stored run (p50/p99, µs). The producer pushes
// while the listener takes, in LPUSH commands of up to 50 elements each (the second argument;
// with one element per command the producer's round trips, not the listener, bound the rate).
// At most 8000 by default: the fast engine refuses new runs while 10000 wait unconsumed (the
// listener then puts the element back and pauses).
// Usage: redis_trigger_bench [elements, default 8000] [elements per LPUSH, default 50]
//
// Every log line is written by design: send stdout to /dev/null when measuring.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env/settings.h"
#include "models/credential.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "storage/init.h"
#include "storage/model.h"
#include "tasks/redis_trigger.h"
#include "testing/graph_node.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

using namespace vireon;  // NOLINT: a benchmark file
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 8000;
  const int batch = std::max(1, argc > 2 ? std::atoi(argv[2]) : 50);
  if (!std::getenv("BENCH_LOG")) log::SetLevel(log::Level::kError);
  testing::TempDir dir;
  testing::RedisServer lists;
  storage::Models().Clear();
  env::RunTimeCmdFlag.EnableSplitTable = false;
  if (!models::RegisterModels().ok() || !storage::RegisterStorageModels().ok()) return 1;
  auto db = storage::Database::OpenSqlite({dir.File("bench.db")});
  if (!db.ok()) return 1;
  (void)storage::Models().SyncSchema(**db);
  (void)storage::Models().CreateSqliteUniqueIndexes(**db);
  (void)storage::RegisterDataBase("default", std::move(*db));

  models::Credential c;
  c.Name = c.Others = "lists";
  c.User = "bench";
  c.Template = "redis-auth";
  c.Parameters = json::Dump(json::Json{{"host", "127.0.0.1"}, {"port", lists.port()}, {"auth", ""}});
  auto cred = models::AddCred(c);
  if (!cred.ok()) return 1;
  base::WorkflowData g;
  g.name = "bench";
  g.engine = "fast";
  g.user = "bench";
  g.apps = {testing::GraphNode("r", "redis-trigger", {"E"},
                               {{"cred", cred.value}, {"method", "lpush"}, {"select", 0}, {"key", "q"}, {"debug_data", ""}}),
            testing::GraphNode("E", "do-nothing", {})};
  models::Workflow w;
  w.Name = "bench";
  w.User = "bench";
  w.Enabled = true;
  w.TriggerApp = "redis-trigger";
  w.Engine = "fast";
  w.Apps = json::Dump(g);
  auto session = storage::DefaultDatabase()->Borrow();
  (void)session->Begin();
  auto id = models::CreateWorkflow(*session, &w);
  if (!id.ok() || !session->Commit().ok()) return 1;
  w.Id = *id;

  // Each element carries its push time.
  std::mutex mu;
  std::vector<int64_t> latency_us;
  latency_us.reserve(static_cast<size_t>(n));
  std::atomic<int> done{0};
  tasks::RedisListeners listeners;
  listeners.options().create_execution = [&](const models::TaskWorkflow& wf, const std::string& data) {
    auto r = models::CreateExecutionTask(wf, data);
    const int64_t pushed = std::atoll(data.c_str());
    const int64_t now = Clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(mu);
      latency_us.push_back((now - pushed) / 1000);
    }
    done.fetch_add(1);
    return r;
  };

  auto producer = utils::RedisConnection::Dial("127.0.0.1", lists.port(), 2000, 10000);
  if (!producer.ok()) return 1;
  const auto start = Clock::now();
  listeners.CreateOrUpdate(w);
  for (int i = 0; i < n; i += batch) {
    // Each element carries its command's send time; LPUSH of several keeps their order.
    const std::string e = std::to_string(Clock::now().time_since_epoch().count());
    std::vector<std::string_view> args{"LPUSH", "q"};
    for (int j = i; j < std::min(n, i + batch); ++j) args.push_back(e);
    if (!(*producer)->Command(args).ok()) return 1;
  }
  while (done.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  listeners.StopAll();
  std::sort(latency_us.begin(), latency_us.end());
  auto pct = [&](double p) { return latency_us[static_cast<size_t>(p * (latency_us.size() - 1))]; };
  std::fprintf(stderr, "redis_trigger: %d elements (%d per LPUSH) in %.2f s: %.0f elements/s; push to stored run p50 %lld us, p99 %lld us\n",
               n, batch, secs, n / secs, static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.99)));
  return 0;
}
