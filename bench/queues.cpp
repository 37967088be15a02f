// Push+pop throughput of the in-process FIFO and of Redis lists (one connection per
// thread), printed after redis-benchmark's figures against the same server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testing/redis_server.h"
#include "utils/fifo.h"
#include "utils/redis_pool.h"

namespace {

using vireon::utils::TextFifo;

const std::string kElement(100, 'x');
std::unique_ptr<vireon::testing::RedisServer> g_server;
std::shared_ptr<vireon::utils::RedisPool> g_pool;

// Every thread pushes and then pops one element per iteration on one shared FIFO.
void BM_FifoPushPop(benchmark::State& state) {
  static TextFifo fifo;
  for (auto _ : state) {
    fifo.Enqueue(kElement);
    benchmark::DoNotOptimize(fifo.Dequeue({}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoPushPop)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Half the threads produce, half consume (blocking), so elements cross threads.
void BM_FifoProducerConsumer(benchmark::State& state) {
  static TextFifo fifo;
  bool producer = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    if (producer) {
      fifo.Enqueue(kElement);
    } else {
      benchmark::DoNotOptimize(fifo.Dequeue({}));
    }
  }
  if (!producer) state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoProducerConsumer)->Threads(2)->Threads(8)->Threads(32)->UseRealTime();

// RPUSH then LPOP on a list of this thread's own, on a connection held for the run.
void BM_RedisPushPop(benchmark::State& state) {
  if (!g_pool) {
    state.SkipWithError("no redis-server");
    return;
  }
  auto h = g_pool->Borrow();
  std::string key = "bench#" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto push = h.Command({"RPUSH", key, kElement});
    auto pop = h.Command({"LPOP", key});
    if (!push.ok() || !pop.ok()) {
      state.SkipWithError("redis command failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cmds/s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedisPushPop)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void RunRedisBenchmark(int port) {
  for (int clients : {1, 4, 16, 50}) {
    std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                      " --csv -t lpush,rpop -n 100000 -d 100 -c " + std::to_string(clients) + " 2>&1";
    std::printf("redis-benchmark, %d clients, not pipelined:\n", clients);
    std::fflush(stdout);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        std::fputs("  ", stdout);
        std::fputs(line, stdout);
      }
      ::pclose(p);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    g_server = std::make_unique<vireon::testing::RedisServer>();
    vireon::utils::RedisConnectOptions opts{"127.0.0.1", g_server->port(), "", 2000, 2000};
    g_pool = std::make_shared<vireon::utils::RedisPool>(
        vireon::utils::RedisPoolOptions{.max_idle = 64}, vireon::utils::MakeRedisConnect(opts));
    RunRedisBenchmark(g_server->port());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "redis benchmarks skipped: %s\n", e.what());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_pool.reset();
  g_server.reset();
}
