// Encode and decode of a 50-node workflow graph through the project codec, next to plain
// nlohmann::json parse and dump of the same text.

#include <benchmark/benchmark.h>

#include "base/workflow.h"

namespace {

using vireon::base::AppData;
using vireon::base::WorkflowData;

// Node 0 is the trigger and the others are API requests, each naming the next by id: node_3
// connects to node_4. The graph is only encoded and decoded here, never run.
WorkflowData MakeGraph(int nodes) {
  WorkflowData wf;
  wf.uid = "1834559083117776896";
  wf.workflow_id = 42;
  wf.name = "Benchmark graph";
  wf.desc = "fifty nodes with parameters and runtime records";
  wf.engine = "standard";
  wf.status = "done";
  wf.user = wf.executor = "vireon";
  wf.mode = "trigger";
  // JSON held as a string value, so encoding has to escape its quotes instead of nesting an
  // object.
  wf.trigger_data = R"({"query":{"q":["x"]},"body":"hello <world>"})";
  for (int i = 0; i < nodes; ++i) {
    AppData a;
    a.inst_id = "node_" + std::to_string(i);
    a.name = "Node " + std::to_string(i) + " 节点";
    a.template_ = i == 0 ? "start-trigger" : "api-request";
    a.positions = {120.5 * i, -40.25 * i};
    a.connections = {"node_" + std::to_string(i + 1)};
    // "body" is again JSON inside a string, which puts escaped quotes in every node's parameters.
    a.parameters = vireon::json::Json::parse(
        R"({"url":"https://example.test/api/{{node_0.output.id}}","method":"POST","timeout":30,
            "headers":{"Content-Type":"application/json","X-Trace":"abc"},
            "body":"{\"name\":\"{{node_0.output.name}}\",\"n\":1.5}","retry":[1,2,3]})");
    a.error_handler.operation = "retry";
    a.error_handler.retry_count = 2;
    a.loop_handler.loop_type = "";
    vireon::base::AppRuntimeData rt;
    // The runtime record repeats the parameters, so a node carries them twice.
    rt.parameters = a.parameters;
    rt.output.push_back(vireon::json::Json::parse(R"({"status":200,"body":{"ok":true,"items":[1,2,3]}})"));
    rt.start_at = "2024-10-25 10:40:37.123";
    rt.end_at = "2024-10-25 10:40:37.456";
    rt.status = "done";
    rt.template_ = a.template_;
    rt.name = a.name;
    rt.cost = 333;
    a.runtime = rt;
    wf.apps.push_back(std::move(a));
  }
  return wf;
}

// Built on the first call and kept for the process, so all four benchmarks work on the same bytes.
const std::string& GraphText() {
  static const std::string text = vireon::json::Dump(MakeGraph(50));
  return text;
}

// The graph is decoded before the loop, which leaves only Dump in the measured time.
void BM_CodecEncode(benchmark::State& state) {
  WorkflowData wf;
  (void)vireon::json::Unmarshal(GraphText(), &wf);
  for (auto _ : state) benchmark::DoNotOptimize(vireon::json::Dump(wf));
  state.SetBytesProcessed(state.iterations() * GraphText().size());
}

void BM_CodecDecode(benchmark::State& state) {
  for (auto _ : state) {
    // A new object each time keeps one decode's fields out of the next; its construction and
    // destruction are timed too.
    WorkflowData wf;
    benchmark::DoNotOptimize(vireon::json::Unmarshal(GraphText(), &wf));
  }
  state.SetBytesProcessed(state.iterations() * GraphText().size());
}

// Bytes are counted by the shared text's size, as in the codec benchmarks, so the rates compare
// directly.
void BM_NlohmannDump(benchmark::State& state) {
  auto doc = vireon::json::Json::parse(GraphText());
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
  state.SetBytesProcessed(state.iterations() * GraphText().size());
}

// Stops at a generic document tree, without filling a WorkflowData.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vireon::json::Json::parse(GraphText()));
  state.SetBytesProcessed(state.iterations() * GraphText().size());
}

BENCHMARK(BM_CodecEncode);
BENCHMARK(BM_CodecDecode);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
