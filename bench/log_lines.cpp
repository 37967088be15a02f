// A run's log line as its callers pay for it: an execution log line and a process line with a
// number, written to a file in a scratch folder (standard output goes wherever the caller sent
// it). The time is the calling thread's processor time: one thread, since more of them measure the
// writer thread's pace, which holds the callers back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "global/execution_log.h"
#include "utils/logger.h"

namespace {

const std::string kUid = "524433472079536128";

void BM_RunLines(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    vireon::global::WorkflowDebug(kUid, "[INCR running appinst, after:", ++i & 7, ", currentAppInstId:", "api",
                                  ", <nil>]");
    vireon::log::Debug("[", kUid, "] get appinst(api-0-0) from memroy success");
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_RunLines);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vireon-log-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  vireon::log::SetupProcessLogger(std::string(dir) + "/bench.log");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vireon::log::Flush();
  vireon::log::ResetProcessLogger();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? 1 : 0;
}
