#include "models/run_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "models/decoded_instances.h"
#include "models/execution_store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"

namespace vireon::models {
namespace {

using exec_testing::InstanceRow;
using exec_testing::StoreTest;

class RunStoreTest : public StoreTest {};

// The row of node "a" of the run, "todo".
AppInst TodoRow(const std::string& uid) {
  AppInst row = InstanceRow(uid, "a");
  row.Name = "node a";
  row.Template = "task";
  row.Status = "todo";
  return row;
}

// The executor's record of alice's run in workflow 9, "doing".
ExecutionRuntime DoingRun(const std::string& uid, const std::string& engine) {
  ExecutionRuntime run;
  run.Uid = uid;
  run.User = "alice";
  run.WorkflowId = 9;
  run.Engine = engine;
  run.Status = "doing";
  return run;
}

// The executor's record of a new run of nodes "a" and "b" on the engine, "doing"; its uid is
// empty when the run could not be created.
ExecutionRuntime DoingRunOfAB(const std::string& engine) {
  auto [uid, st] = CreateExecution(
      exec_testing::NewRun(engine, exec_testing::Graph({exec_testing::Node("a"), exec_testing::Node("b")})));
  EXPECT_TRUE(st.ok()) << st.message();
  return DoingRun(st.ok() ? uid : std::string(), engine);
}

TEST(RunStoreForTest, PicksTheStoreOfTheEngineOnce) {
  EXPECT_EQ(RunStoreFor("fast").Engine(), "fast");
  EXPECT_EQ(RunStoreFor("standard").Engine(), "standard");
  EXPECT_EQ(&RunStoreFor("fast"), &RunStoreFor("fast"));
  EXPECT_NE(&RunStoreFor("fast"), &RunStoreFor("standard"));
}

// What the executor asks of a run, through the store of each engine: the counters are the
// run's own, an instance is added once (a repeat refused or replaced as the engine does), its
// result stored, a failed one found, a loop's turns counted, the end decided and stored once,
// and a stop seen.
TEST_P(RunStoreTest, AnswersForTheRunOfItsEngine) {
  for (std::string engine : {"standard", "fast"}) {
    SCOPED_TRACE(engine);
    const RunStore& store = RunStoreFor(engine);
    const base::AppData a = exec_testing::Node("a");
    auto [uid, st] = CreateExecution(exec_testing::NewRun(engine, exec_testing::Graph({a})));
    ASSERT_TRUE(st.ok()) << st.message();

    EXPECT_EQ(*store.Queued(uid).Raise(), 1);
    EXPECT_EQ(*store.QueuedCount(uid), 1);
    EXPECT_EQ(*utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid), engine), 1);
    EXPECT_EQ(*store.RunningUp(uid), 1);
    EXPECT_EQ(*store.RunningCount(uid), 1);
    EXPECT_EQ(*store.Queued(uid).Lower(), 0);
    EXPECT_EQ(*store.RunningDown(uid), 0);

    AppInst row = TodoRow(uid);
    base::AppData described = a;
    described.runtime.emplace().status = "todo";
    ASSERT_TRUE(store.AddInstance(row, described).ok());
    EXPECT_EQ(GetAppInst("alice", uid, "a", 0, 0, engine)->Apps, json::Dump(described)) << "read as its text";
    Status again = store.AddInstance(row, described);
    EXPECT_EQ(IsDuplicateAppInst(again), engine == "standard") << again.message();

    ExecutionRuntime run = DoingRun(uid, engine);
    base::AppRuntimeData& entry = run.Runtimes["a"].Edit();
    entry = *described.runtime;
    entry.template_ = "task";
    entry.name = "node a";
    entry.status = "error";
    entry.error = "failed";
    entry.start_at = "2026-03-01 10:00:00.000";
    entry.end_at = "2026-03-01 10:00:01.500";
    ASSERT_TRUE(store.StoreNodeResult(run, described).ok());
    auto stored = GetAppInst("alice", uid, "a", 0, 0, engine);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Cost, 1500);
    EXPECT_EQ(stored->Status, "error");
    auto failed = store.FailedNodeIds(run);
    ASSERT_TRUE(failed.ok());
    EXPECT_NE(std::find(failed->begin(), failed->end(), "a"), failed->end());
    // A loop's turns are instances of one index; the node's last instance is at its highest.
    EXPECT_TRUE(store.LastIndex(run, "b").status().IsNotFound());
    for (int64_t turn : {0, 1}) {
      AppInst next = row;
      next.Index = 1;
      next.LoopIndex = turn;
      ASSERT_TRUE(store.AddInstance(next, described).ok());
    }
    EXPECT_EQ(store.LastIndex(run, "a")->Index, 1);
    EXPECT_EQ(store.LoopCount(run, "a", 1), 2);
    EXPECT_EQ(store.LoopCount(run, "a", 5), 0);
    EXPECT_FALSE(store.StopRequested(uid));
    // A join's instance is queued once: the standard store refuses its second row instead.
    EXPECT_TRUE(store.FirstToQueue(run, "j", 0, 0));
    EXPECT_EQ(store.FirstToQueue(run, "j", 0, 0), engine == "standard");
    EXPECT_TRUE(store.FirstToQueue(run, "j", 1, 0));

    // A node that went on to wait, as its store holds it, keeps the run open until it ends.
    AppInst waiting = row;
    waiting.NodeId = "w";
    waiting.Template = "approval";
    waiting.Status = "doing";
    base::AppData w = described;
    w.inst_id = "w";
    w.template_ = "approval";
    ASSERT_TRUE(store.AddInstance(waiting, w).ok());
    run.Runtimes.clear();
    run.Status = "todo";
    ASSERT_TRUE(store.DecideRunEnd(run, {}));
    EXPECT_EQ(run.Status, "doing");
    base::AppRuntimeData& answered = run.Runtimes["w"].Edit();
    answered.template_ = "approval";
    answered.status = "done";
    ASSERT_TRUE(store.StoreNodeResult(run, w).ok());

    run.Runtimes.clear();
    ASSERT_TRUE(store.DecideRunEnd(run, {.settle = true, .failed_branch = [] { return true; }}));
    EXPECT_EQ(run.Status, "error");
    ASSERT_TRUE(store.StoreRunEnd(run, run_ends_).ok());
    auto read = GetExecutionById("alice", uid, engine);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->Status, "error");
    run.Status = "done";
    ASSERT_TRUE(store.StoreRunEnd(run, run_ends_).ok());
    EXPECT_EQ(GetExecutionById("alice", uid, engine)->Status, "error") << "the first end stands";
    // A stop asked afterwards is seen by the store as a mark and in the status cache.
    EXPECT_EQ(*store.CachedStatus(uid), "error");
    ASSERT_TRUE(RequestExecutionStop(uid, engine).ok());
    EXPECT_TRUE(store.StopRequested(uid));
    EXPECT_EQ(*store.CachedStatus(uid), "stop");
  }
}

// A node's last record of a call is stored as StoreNodeResult stores it; the fast store writes
// it from the run's runtimes alone and leaves the node's runtime as it was, the standard one
// writes the node's text, which takes the record.
TEST_P(RunStoreTest, ANodesFinalRecordIsStoredAsAnyOther) {
  for (std::string engine : {"standard", "fast"}) {
    SCOPED_TRACE(engine);
    const RunStore& store = RunStoreFor(engine);
    ExecutionRuntime run = DoingRunOfAB(engine);
    const std::string uid = run.Uid;
    ASSERT_FALSE(uid.empty());
    std::map<std::string, base::AppData> described;
    for (const char* id : {"a", "b"}) {
      AppInst row = TodoRow(uid);
      row.NodeId = id;
      base::AppData& d = described[id] = exec_testing::Node("a");
      d.inst_id = id;
      d.runtime.emplace().status = "todo";
      ASSERT_TRUE(store.AddInstance(row, d).ok());
      base::AppRuntimeData& entry = run.Runtimes[id].Edit();
      entry.template_ = "task";
      entry.name = "node a";
      entry.status = "done";
      entry.output = List<json::Json>::Of(json::Json::object({{"n", 23.5}, {"list", {1, "two"}}}));
      entry.start_at = "2026-03-01 10:00:00.000";
      entry.end_at = "2026-03-01 10:00:01.250";
    }
    ASSERT_TRUE(store.StoreNodeResult(run, described["a"]).ok());
    ASSERT_TRUE(store.StoreFinalNodeResult(run, described["b"]).ok());
    auto a = GetAppInst("alice", uid, "a", 0, 0, engine);
    auto b = GetAppInst("alice", uid, "b", 0, 0, engine);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b->Status, "done");
    EXPECT_EQ(b->Cost, a->Cost);
    base::AppData stored_a, stored_b;
    ASSERT_TRUE(json::Unmarshal(a->Apps, &stored_a).ok() && json::Unmarshal(b->Apps, &stored_b).ok());
    EXPECT_EQ(stored_b.runtime, stored_a.runtime);
    EXPECT_EQ(stored_b.runtime, *run.Runtimes["b"]);
    EXPECT_EQ(described["a"].runtime, *run.Runtimes["a"]);
    EXPECT_EQ(described["b"].runtime->status, engine == "fast" ? "todo" : "done");
  }
}

// A last record handed over (stored given) is stored as the copied one is: the fast store moves
// its parameters and output into the instance, which the pointer reads, and the run's record
// keeps the rest; the standard store copies it whole and answers no pointer. An instance not
// stored takes nothing: the record stays whole.
TEST_P(RunStoreTest, ANodesFinalRecordHandedOverIsStoredWhole) {
  for (std::string engine : {"standard", "fast"}) {
    SCOPED_TRACE(engine);
    ExecutionRuntime run = DoingRunOfAB(engine);
    const std::string uid = run.Uid;
    ASSERT_FALSE(uid.empty());
    base::AppData a = exec_testing::Node("a");
    a.runtime.emplace().status = "todo";
    const RunStore& store = RunStoreFor(engine);
    ASSERT_TRUE(store.AddInstance(TodoRow(uid), a).ok());
    base::AppRuntimeData& entry = run.Runtimes["a"].Edit();
    entry.template_ = "task";
    entry.name = "node a";
    entry.status = "done";
    entry.parameters = json::Json::object({{"url", "http://x"}});
    entry.output = List<json::Json>::Of(json::Json::object({{"n", 23.5}, {"list", {1, "two"}}}));
    entry.start_at = "2026-03-01 10:00:00.000";
    entry.end_at = "2026-03-01 10:00:01.250";
    std::shared_ptr<const base::AppRuntimeData> stored;
    ASSERT_TRUE(store.StoreFinalNodeResult(run, a, &stored).ok());
    auto row = GetAppInst("alice", uid, "a", 0, 0, engine);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Status, "done");
    EXPECT_EQ(row->Cost, 1250);
    base::AppData read;
    ASSERT_TRUE(json::Unmarshal(row->Apps, &read).ok());
    ASSERT_TRUE(read.runtime);
    EXPECT_EQ(json::Dump(read.runtime->output[0]), R"({"list":[1,"two"],"n":23.5})");
    EXPECT_EQ(json::Dump(read.runtime->parameters), R"({"url":"http://x"})");
    const base::AppRuntimeData& kept = *run.Runtimes["a"];
    EXPECT_EQ(kept.status, "done");
    EXPECT_EQ(kept.template_, "task");
    EXPECT_EQ(kept.end_at, "2026-03-01 10:00:01.250");
    if (engine == "fast") {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, *read.runtime);
      EXPECT_TRUE(kept.output.empty());
      EXPECT_TRUE(kept.parameters.is_null());
    } else {
      EXPECT_FALSE(stored);
      EXPECT_EQ(kept, *read.runtime);
    }
    // No instance of "b": nothing is stored, and the record keeps its parameters and output.
    base::AppData b = exec_testing::Node("b");
    run.Runtimes["b"] = entry;
    run.Runtimes["b"].Edit().output = List<json::Json>::Of(json::Json("kept"));
    run.Runtimes["b"].Edit().parameters = json::Json::object({{"k", 1}});
    (void)store.StoreFinalNodeResult(run, b, &stored);
    EXPECT_FALSE(stored);
    EXPECT_EQ(json::Dump(run.Runtimes["b"]->output[0]), R"("kept")");
    EXPECT_EQ(json::Dump(run.Runtimes["b"]->parameters), R"({"k":1})");
  }
}

// The standard store keeps what it writes decoded beside the text (decoded_instances.h), but a
// row is always read as its own text: one written meanwhile by another process (the same
// statement, not through this store), one written back to an earlier text, and one read after a
// restart (nothing kept) each read as they are stored; the run's node job and its read of the
// run agree.
TEST_P(RunStoreTest, AStandardRowReadsAsItsTextWhoeverWroteIt) {
  const RunStore& store = RunStoreFor("standard");
  const base::AppData a = exec_testing::Node("a");
  auto [uid, st] = CreateExecution(exec_testing::NewRun("standard", exec_testing::Graph({a})));
  ASSERT_TRUE(st.ok()) << st.message();
  AppInst row = TodoRow(uid);
  base::AppData described = a;
  described.runtime.emplace().status = "todo";
  described.runtime->output = List<json::Json>::Of(json::Json::object({{"n", 23.0}, {"k", -1}}));
  ASSERT_TRUE(store.AddInstance(row, described).ok());
  const std::string first = GetAppInst("alice", uid, "a", 0, 0, "standard")->Apps;
  ASSERT_NE(detail::FindDecodedInstance(uid, "a", 0, 0, first), nullptr) << "kept as written";

  // What each reader sees of the row, against its text parsed.
  auto expect_reads_as_stored = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string text = GetAppInst("alice", uid, "a", 0, 0, "standard")->Apps;
    base::AppData parsed;
    ASSERT_TRUE(json::Unmarshal(text, &parsed).ok());
    AppDataResult job = GetAppData("alice", uid, "a", 0, 0, "standard");
    ASSERT_TRUE(job.status.ok()) << job.status.message();
    EXPECT_EQ(json::Dump(job.app), json::Dump(parsed));
    EXPECT_TRUE(job.app == parsed);
    ASSERT_TRUE(job.app.runtime && parsed.runtime);
    EXPECT_EQ(job.app.runtime->output[0].dump(), parsed.runtime->output[0].dump()) << "number kinds too";
    auto read = GetExecutionWithGraph("alice", uid, "standard");
    ASSERT_TRUE(read.ok()) << read.status().message();
    ASSERT_EQ(read->graph.apps.size(), 1u);
    ASSERT_TRUE(read->graph.apps[0].runtime);
    EXPECT_EQ(read->graph.apps[0].runtime->status, parsed.runtime->status);
    EXPECT_EQ(json::Dump(read->graph.apps[0].runtime->output), json::Dump(parsed.runtime->output));
    EXPECT_EQ(read->graph.apps[0].runtime->output[0].dump(), parsed.runtime->output[0].dump());
  };
  expect_reads_as_stored("as this process wrote it");

  // Another process runs the node: its row has a text this process never wrote.
  base::AppData elsewhere = described;
  elsewhere.runtime->status = "done";
  elsewhere.runtime->output = List<json::Json>::Of(json::Json::object({{"from", "the other process"}}));
  ASSERT_TRUE(UpdateAppInst("alice", 9, uid, "a", 0, 0, "done", json::Dump(elsewhere), 0, "10.0.0.2", "standard").ok());
  expect_reads_as_stored("written by another process");
  EXPECT_EQ(GetAppData("alice", uid, "a", 0, 0, "standard").app.runtime->status, "done");

  // This process stores the node's result again, then the other process writes the first text back.
  ExecutionRuntime run = DoingRun(uid, "standard");
  base::AppRuntimeData& entry = run.Runtimes["a"].Edit();
  entry = *described.runtime;
  entry.status = "error";
  entry.error = "failed here";
  ASSERT_TRUE(store.StoreNodeResult(run, described).ok());
  expect_reads_as_stored("stored by this process again");
  EXPECT_EQ(GetAppData("alice", uid, "a", 0, 0, "standard").app.runtime->error, "failed here");
  ASSERT_TRUE(UpdateAppInst("alice", 9, uid, "a", 0, 0, "todo", first, 0, "10.0.0.2", "standard").ok());
  expect_reads_as_stored("its first text written back by another process");
  EXPECT_EQ(GetAppData("alice", uid, "a", 0, 0, "standard").app.runtime->status, "todo");

  // A restart keeps nothing: the rows are parsed.
  detail::DropDecodedRun(uid);
  expect_reads_as_stored("after a restart");

  // The run's end stored here drops what was kept of it.
  ASSERT_TRUE(store.StoreNodeResult(run, described).ok());
  run.Runtimes.clear();
  ASSERT_TRUE(store.DecideRunEnd(run, {.settle = true, .failed_branch = nullptr}));
  ASSERT_EQ(run.Status, "done");
  Status ended = store.StoreRunEnd(run, run_ends_);
  ASSERT_TRUE(ended.ok()) << ended.message();
  EXPECT_EQ(detail::FindDecodedInstance(uid, "a", 0, 0, GetAppInst("alice", uid, "a", 0, 0, "standard")->Apps),
            nullptr);
}

VIREON_STORE_SIDES(RunStoreTest);

}  // namespace
}  // namespace vireon::models
