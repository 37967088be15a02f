/*
 * Checks how node instances of a run are stored, found, updated and queued under the two engines.
 * An instance is identified by execution uid, node, index and loop round, and its queue element
 * carries the same four with the user in front. The fast engine keeps records in the process, so
 * its tests are plain ones, each with a uid of its own to stay apart. The standard engine keeps
 * rows in a database, and its tests are parameterized over the store. The queue test runs the same
 * steps for both engines.
 */
#include "models/app_inst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/execution_store_fixture.h"
#include "models/run_store.h"
#include "utils/json.h"
#include "utils/queue.h"

namespace vireon::models {
namespace {

using exec_testing::StoreTest;

TEST(AppInstElementTest, FormatsAndParses) {
  struct Case {
    std::string element;
    bool ok;
    AppInstElement want;
    std::string error;
  };
  // An element needs exactly six parts; with five or seven the error repeats them joined by
  // commas. The first part is not compared, so "other" is accepted. A number that cannot be read,
  // be it "x" or one too large for 64 bits, becomes 0 without an error, while -3 is kept.
  const Case cases[] = {
      {"appInst#u1#77#nodeA#2#1", true, {"u1", "77", "nodeA", 2, 1}, ""},
      {"appInst#u1#77#nodeA#x#1", true, {"u1", "77", "nodeA", 0, 1}, ""},
      {"other#u1#77#nodeA#0#-3", true, {"u1", "77", "nodeA", 0, -3}, ""},
      {"appInst#u1#77#nodeA#2", false, {}, "invalid elementappInst,u1,77,nodeA,2"},
      {"appInst#u1#77#nodeA#2#1#9", false, {}, "invalid elementappInst,u1,77,nodeA,2,1,9"},
      {"", false, {}, "invalid element"},
      {"appInst#u#1#n#99999999999999999999#0", true, {"u", "1", "n", 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseAppInstElement(c.element);
    ASSERT_EQ(got.ok(), c.ok) << c.element;
    if (!c.ok) {
      EXPECT_EQ(got.status().message(), c.error);
      // A failed parse holds no element, so the field checks below must be skipped.
      continue;
    }
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->ExecutionUid, c.want.ExecutionUid);
    EXPECT_EQ(got->NodeId, c.want.NodeId);
    EXPECT_EQ(got->Index, c.want.Index) << c.element;
    EXPECT_EQ(got->LoopIndex, c.want.LoopIndex);
  }
  EXPECT_EQ(FormatAppInstElement({"u1", "77", "nodeA", 2, 1}), "appInst#u1#77#nodeA#2#1");
}

// Builds a row whose Apps text agrees with its NodeId and Index. The text has no runtime part,
// which the cancel check further down depends on.
AppInst Inst(const std::string& uid, const std::string& node, int64_t index, int64_t loop,
             const std::string& status = "todo") {
  AppInst a;
  a.User = "alice";
  a.WorkflowId = 5;
  a.ExecutionUid = uid;
  a.NodeId = node;
  a.Index = index;
  a.LoopIndex = loop;
  a.Name = "node " + node;
  a.Status = status;
  base::AppData d;
  d.inst_id = node;
  d.index = index;
  a.Apps = json::Dump(d);
  return a;
}

TEST(AppInstFastTest, ProbesRoundsAndIndexes) {
  const std::string uid = "fast-probe-1";
  // A node without instances gives an error rather than index 0, which would look like a first
  // instance.
  EXPECT_EQ(GetLastIndexByAppInst("alice", 5, uid, "n", "fast").status().message(), "not found");
  ASSERT_TRUE(AddAppInst("fast", Inst(uid, "n", 0, 0)).ok());
  ASSERT_TRUE(AddAppInst("fast", Inst(uid, "n", 1, 0)).ok());
  EXPECT_EQ(GetLastIndexByAppInst("alice", 5, uid, "n", "fast")->Index, 1);
  for (int r = 0; r < 3; ++r) ASSERT_TRUE(AddAppInst("fast", Inst(uid, "loop", 0, r)).ok());
  // Rounds count from 0 without a hole. "loop" has rounds 0, 1 and 2 and gives 3; "gap" has only
  // round 1, so its count is 0.
  ASSERT_TRUE(AddAppInst("fast", Inst(uid, "gap", 0, 1)).ok());
  EXPECT_EQ(GetLoopAppInstCount("alice", uid, "loop", 0, "fast"), 3);
  EXPECT_EQ(GetLoopAppInstCount("alice", uid, "gap", 0, "fast"), 0);
  EXPECT_EQ(GetAppInstList("alice", uid, "n", "fast")->size(), 2u);

  Status missing = UpdateAppInst("alice", 5, uid, "none", 0, 0, "done", "{}", 1, "ip", "fast");
  EXPECT_EQ(missing.message(), "key:" + uid + "#none#0#0 not found");
  // Each of these calls must refuse an unknown engine by itself, since each picks its store from
  // the name it is given.
  for (auto st : {AddAppInst("other", Inst(uid, "n", 0, 0)),
                  UpdateAppInst("alice", 5, uid, "n", 0, 0, "done", "{}", 1, "ip", "other"),
                  GetAppInst("alice", uid, "n", 0, 0, "other").status(),
                  GetAppInstList("alice", uid, "n", "other").status(),
                  GetLastIndexByAppInst("alice", 5, uid, "n", "other").status()}) {
    EXPECT_EQ(st.message(), "invalid engine");
  }
}

// The engine hands the fast store records: readers of the text get it encoded, and text
// stored after a record is read as text again.
TEST(AppInstFastTest, RecordsAndTextsReadAlike) {
  const std::string uid = "fast-record-1";
  base::AppData d;
  d.inst_id = "r";
  d.name = "node r";
  d.index = 0;
  d.runtime = base::AppRuntimeData{};
  d.runtime->status = "todo";
  AppInst row = Inst(uid, "r", 0, 0);
  // The record passed beside the row is what gets stored. If this text were used, the comparison
  // with json::Dump(d) below would fail.
  row.Apps = "ignored";
  ASSERT_TRUE(RunStoreFor("fast").AddInstance(row, d).ok());
  auto stored = GetFastAppInst(uid, "r", 0, 0);
  ASSERT_TRUE(stored && stored->App());
  EXPECT_EQ(stored->App()->name, "node r");
  EXPECT_EQ(GetAppInst("alice", uid, "r", 0, 0, "fast")->Apps, json::Dump(d));

  d.runtime->status = "done";
  // The instance is found through the record's own inst_id and index, which is why changing
  // inst_id to "none" further down leads to a key that is not found.
  ASSERT_TRUE(UpdateFastAppInst(uid, d, "done", 3, "ip").ok());
  auto got = GetAppInst("alice", uid, "r", 0, 0, "fast");
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->Cost, 3);
  EXPECT_EQ(got->Name, "node r") << "the row's other columns stay";
  EXPECT_EQ(got->Apps, json::Dump(d));
  EXPECT_EQ(GetAppData("alice", uid, "r", 0, 0, "fast").app.runtime->status, "done");

  ASSERT_TRUE(UpdateAppInst("alice", 5, uid, "r", 0, 0, "error", "{\"instId\":\"r\",\"name\":\"t\"}", 1,
                            "ip", "fast")
                  .ok());
  // The text replaced the record, so App() must now parse it; a record kept from before would
  // still say "node r".
  EXPECT_EQ(GetFastAppInst(uid, "r", 0, 0)->App()->name, "t");
  d.inst_id = "none";
  EXPECT_EQ(UpdateFastAppInst(uid, d, "done", 0, "ip").message(), "key:" + uid + "#none#0#0 not found");
}

// The engine writes a fast instance in place while other threads read it (a join's check, the
// run's views): each read sees one write whole, in every form it is read.
TEST(AppInstFastTest, AReaderBesideTheWriterSeesEachWriteWhole) {
  const std::string uid = "fast-record-readers";
  base::AppData d;
  d.inst_id = "r";
  d.name = "node r";
  d.positions = List<double>{0, 0};
  d.runtime = base::AppRuntimeData{};
  d.runtime->status = "todo";
  ASSERT_TRUE(RunStoreFor("fast").AddInstance(Inst(uid, "r", 0, 0), d).ok());
  constexpr int kWrites = 2000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // The writer changes a copy of its own. The main thread reads d at the same time to build the
    // graph, and neither of them modifies d.
    base::AppData w = d;
    for (int i = 1; i <= kWrites; ++i) {
      // The status follows from the count, odd for "doing" and even for "done", so a reader can
      // work out which status belongs to a cost. The output text also changes its length from
      // write to write: 65 characters for i = 1, 70 for i = 6, 64 for i = 7.
      w.runtime->status = i % 2 ? "doing" : "done";
      w.runtime->output = List<json::Json>::Of(json::Json{{"n", i}, {"text", std::string(64 + i % 7, 'x')}});
      w.runtime->cost = i;
      (void)UpdateFastAppInst(uid, w, w.runtime->status, i, "ip");
    }
    written = true;
  });
  base::WorkflowData graph;
  graph.apps.push_back(d);
  // Without a runtime in the graph, whatever the merge leaves there has come from the store.
  graph.apps.back().runtime.reset();
  int torn = 0, reads = 0;
  // Status, cost and the first output's n must stem from the same write. A cost of 7 beside an n
  // of 6 would be a mix of two writes.
  auto whole = [](const base::AppRuntimeData& rt, const std::string& status, int64_t cost) {
    return rt.status == status && rt.cost == cost && !rt.output.empty() && rt.output[0]["n"] == cost;
  };
  // The second condition forces at least one read, even if the writer finishes before the loop
  // begins.
  while (!written || reads == 0) {
    ++reads;
    auto e = GetFastAppInst(uid, "r", 0, 0);
    // All forms are compared through this one v. Asking for the current state again for each form
    // would let a write slip in between and report a tear that is none.
    auto v = e->Current();
    if (v->cost == 0) continue;  // not written yet
    base::AppData text;
    if (!json::Unmarshal(v->Text(), &text).ok() || !whole(*text.runtime, v->status, v->cost) ||
        !whole(*v->App()->runtime, v->status, v->cost) || **v->Runtime() != *v->App()->runtime) {
      ++torn;
    }
    // Taken after v and possibly from a later write, so it is compared only with its own columns
    // and not with v.
    AppInst full = e->Full();
    base::AppData from_full;
    if (!json::Unmarshal(full.Apps, &from_full).ok() || !whole(*from_full.runtime, full.Status, full.Cost)) ++torn;
    base::WorkflowData merged = graph;
    MergeAppInstRuntimes("alice", uid, "fast", merged);
    const base::AppRuntimeData& rt = *merged.apps[0].runtime;
    // The merge returns the runtime alone, so the expected status is worked out from the parity of
    // its cost.
    if (!whole(rt, rt.cost % 2 ? "doing" : "done", rt.cost)) ++torn;
  }
  // No ASSERT stands between the start of the thread and this join: it would return early, and
  // destroying a thread that was not joined ends the process.
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(GetAppInst("alice", uid, "r", 0, 0, "fast")->Cost, kWrites);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own for the
// instantiation at the end.
class AppInstStoreTest : public StoreTest {};

TEST_P(AppInstStoreTest, StandardRowsLifeCycle) {
  const std::string uid = "1001";
  ASSERT_TRUE(AddAppInst("standard", Inst(uid, "a", 0, 0)).ok());
  EXPECT_FALSE(AddAppInst("standard", Inst(uid, "a", 0, 0)).ok()) << "unique key";
  ASSERT_TRUE(AddAppInst("standard", Inst(uid, "a", 1, 0)).ok());
  ASSERT_TRUE(UpdateAppInst("alice", 5, uid, "a", 1, 0, "done", "{\"instId\":\"a\"}", 42, "10.0.0.1",
                            "standard")
                  .ok());
  auto got = GetAppInst("alice", uid, "a", 1, 0, "standard");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->Cost, 42);
  EXPECT_FALSE(got->Uid.empty());
  EXPECT_TRUE(GetAppInst("alice", uid, "a", 7, 0, "standard").status().IsNotFound());
  EXPECT_EQ(GetAppInstList("alice", uid, "a", "standard")->size(), 2u);
  EXPECT_EQ(GetLastIndexByAppInst("alice", 5, uid, "a", "standard")->Index, 1);

  ASSERT_TRUE(SetAppInstTriggerToken("alice", uid, "a", 0, "tok1").ok());
  // The second call succeeds but changes nothing: the first token stays. The trigger data below
  // follows the same rule, so a repeated trigger cannot overwrite what the first one delivered.
  ASSERT_TRUE(SetAppInstTriggerToken("alice", uid, "a", 0, "tok2").ok());
  EXPECT_EQ(*GetAppInstTriggerToken("alice", uid, "a", 0), "tok1");
  ASSERT_TRUE(SetAppInstTriggerData("alice", "tok1", "first").ok());
  ASSERT_TRUE(SetAppInstTriggerData("alice", "tok1", "second").ok());
  EXPECT_EQ(*GetAppInstTriggerData("alice", uid, "a", 0, 0), "first");
  // Index 1 is the newer instance, but only index 0 carries this token.
  EXPECT_EQ(GetLatestAppInstByTriggerToken("alice", "tok1")->Index, 0);

  // A node description without runtime: only the status column changes.
  AppInst a0 = *GetAppInst("alice", uid, "a", 0, 0, "standard");
  ASSERT_TRUE(CancelAppInst(uid, a0).ok());
  auto c = GetAppInst("alice", uid, "a", 0, 0, "standard");
  EXPECT_EQ(c->Status, "cancel");
  EXPECT_EQ(c->Apps, a0.Apps);

  // Parses the text that the update above stored for index 1, so inst_id comes from its "instId".
  auto d = GetAppData("alice", uid, "a", 1, 0, "standard");
  ASSERT_TRUE(d.status.ok()) << d.status.message();
  EXPECT_EQ(d.app.inst_id, "a");
}

TEST_P(AppInstStoreTest, StatusInfoCountsOpenDoneAndFailedRuns) {
  const std::pair<const char*, int> rows[] = {
      {"todo", 2}, {"doing", 1}, {"done", 5}, {"error", 1}, {"cancel", 3}};
  int index = 0;
  for (auto [status, n] : rows) {
    for (int i = 0; i < n; ++i) {
      // The index grows across all statuses, because two rows with the same uid, node, index and
      // round would break the unique key.
      AppInst a = Inst("2002", "s", index++, 0, status);
      ASSERT_TRUE(AddAppInst("standard", a).ok());
    }
  }
  EXPECT_EQ(GetAppInstStatusInfo("alice", 5, "s"), std::make_tuple(int64_t{3}, int64_t{5}, int64_t{1}));
  EXPECT_EQ(GetAppInstCountByStatus("alice", 5, "s", "done"), 5);
}

TEST_P(AppInstStoreTest, PopsAndLoadsTheQueuedInstance) {
  for (std::string engine : {"standard", "fast"}) {
    const std::string uid = "3003" + engine;
    // The instance among others of its run: another node, another index of its own.
    for (auto [node, index] : {std::pair{"m", 1}, std::pair{"n", 0}}) ASSERT_TRUE(AddAppInst(engine, Inst(uid, node, index, 0)).ok());
    // Shares its node with one stored row and its index with the other, so a lookup by only one of
    // the two could return the wrong instance.
    AppInst a = Inst(uid, "n", 1, 0);
    a.EventGatewayInstId = "gw";
    ASSERT_TRUE(AddAppInst(engine, a).ok());
    ASSERT_TRUE(utils::RPush(FormatAppInstElement({"alice", uid, "n", 1, 0}), kAppInstQueue, engine).ok());
    auto todo = GetTodoAppInst(engine);
    ASSERT_TRUE(todo.ok()) << todo.status().message();
    EXPECT_EQ(todo->element.ExecutionUid, uid);
    EXPECT_EQ(todo->app.inst_id, "n");
    EXPECT_EQ(todo->app.index, 1);
    // Inst leaves the gateway out of the Apps text, so this value can only have been filled in
    // from the row's column.
    EXPECT_EQ(todo->app.event_gateway, "gw");
    // A standard instance brings its run's rows for the job's read of the run.
    if (engine == "standard") {
      ASSERT_TRUE(todo->rows.has_value());
      // The rows are grouped by node: n has indexes 0 and 1, m has its single one.
      EXPECT_EQ(todo->rows->at("n").size(), 2u);
      EXPECT_EQ(todo->rows->at("m").size(), 1u);
    } else {
      EXPECT_FALSE(todo->rows.has_value());
    }
    // An element whose instance is not stored is not found, whatever else the run holds.
    ASSERT_TRUE(utils::RPush(FormatAppInstElement({"alice", uid, "n", 2, 0}), kAppInstQueue, engine).ok());
    EXPECT_TRUE(GetTodoAppInst(engine).status().IsNotFound());
    // The queue is empty now: the element of the missing instance was taken off although the
    // lookup failed, so it will not come up again.
    EXPECT_TRUE(PopAppInstQueue(kAppInstQueue, "LPOP", engine).status().IsNotFound());
    EXPECT_EQ(PopAppInstQueue(kAppInstQueue, "RPOP", engine).status().message(), "invalid pop cmd");
  }
}

// Runs the parameterized tests above; the plain fast and parsing tests do not depend on it.
VIREON_STORE_SIDES(AppInstStoreTest);

}  // namespace
}  // namespace vireon::models
