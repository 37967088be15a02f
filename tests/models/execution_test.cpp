/*
 * Follows a run through the execution store: it is created and queued, its node results are stored
 * and merged into its graph, it ends once, and old or abandoned runs are cleaned up. Many cases
 * loop over both engines, because a standard run lives in database tables and a fast run in the
 * fast store, which passes it to a log as it ends. To end a run, a case builds the
 * ExecutionRuntime a task would hold and gives it to EndRunIfOver with the listeners to be told.
 * Some cases change global flags or this node's address and put them back at their end.
 */
#include "models/execution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "global/identity.h"
#include "models/exec_sql.h"
#include "models/app_inst.h"
#include "models/delay.h"
#include "models/execution_internal.h"
#include "models/execution_store_fixture.h"
#include "models/fast_execution_log.h"
#include "models/run_end.h"
#include "models/run_repair.h"
#include "models/wait.h"
#include "storage/split_table.h"
#include "testing/eventually.h"
#include "utils/cache.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"
#include "utils/queue.h"
#include "utils/snowflake.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::models {
namespace {

using exec_testing::Graph;
using exec_testing::InstanceRow;
using exec_testing::NewRun;
using exec_testing::Node;
using exec_testing::StoreTest;

// The record of alice's run of workflow 9 that a task holds when it asks for the run's end.
ExecutionRuntime RunRecord(const std::string& uid, const std::string& engine, const std::string& status) {
  // The other fields keep their defaults; a case adds EndAt, PUid or Runtimes where the end of the
  // run depends on them.
  ExecutionRuntime rt;
  rt.Uid = uid;
  rt.WorkflowId = 9;
  rt.Status = status;
  rt.User = "alice";
  rt.Engine = engine;
  return rt;
}

// Stores a node instance whose runtime has the given start, end and output.
void AddRun(const std::string& engine, const std::string& uid, const std::string& node,
            int64_t index, int64_t loop, const std::string& start, const std::string& end,
            const std::string& out) {
  // The index goes into the node, its runtime and the row, the loop index into the row alone. An
  // empty out leaves the output list unmade, which shows up as null in a merged output.
  base::AppData d = Node(node);
  d.index = index;
  base::AppRuntimeData rt;
  rt.start_at = start;
  rt.end_at = end;
  rt.status = "done";
  rt.index = index;
  if (!out.empty()) rt.output.push_back(json::Json(out));
  d.runtime = rt;
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = uid;
  a.NodeId = node;
  a.Index = index;
  a.LoopIndex = loop;
  a.WorkflowId = 9;
  a.Apps = json::Dump(d);
  ASSERT_TRUE(AddAppInst(engine, a).ok());
}

TEST(ExecutionElementTest, Parses) {
  struct Case {
    std::string element;
    bool ok;
    std::string user, uid;
  };
  // The text is cut at # and its first two parts are used: a third part is ignored and an empty
  // user is accepted, but a text without any # is an error.
  const Case cases[] = {{"alice#123", true, "alice", "123"},
                        {"alice#123#extra", true, "alice", "123"},
                        {"#123", true, "", "123"},
                        {"alice", false, "", ""},
                        {"", false, "", ""}};
  for (const auto& c : cases) {
    auto got = ParseExecutionElement(c.element);
    ASSERT_EQ(got.ok(), c.ok) << c.element;
    if (c.ok) {
      EXPECT_EQ(*got, std::make_pair(c.user, c.uid)) << c.element;
    }
  }
}

// A graph's text is decoded once: the same text gives the same graph, on the thread that decoded
// it and on any other; another text gets its own, and a text that is no graph an error.
TEST(GraphTextsTest, ATextIsDecodedOnceForEveryThread) {
  detail::GraphTexts texts;
  const std::string a = R"({"apps":[{"instId":"x","template":"do-nothing"}]})";
  const std::string b = R"({"apps":[{"instId":"y","template":"do-nothing"}]})";
  auto first = texts.Decode(a);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ((*first)->apps.size(), 1u);
  EXPECT_EQ((*first)->apps[0].inst_id, "x");
  // The copy has equal content at another address, so the hit has to come from comparing the text
  // and not its pointer.
  EXPECT_EQ(texts.Decode(std::string(a))->get(), first->get());
  std::shared_ptr<const base::WorkflowData> elsewhere;
  // A new thread has decoded nothing itself; the same pointer there shows that the graph is shared
  // between threads.
  std::thread([&] { elsewhere = *texts.Decode(a); }).join();
  EXPECT_EQ(elsewhere.get(), first->get());
  auto other = texts.Decode(b);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((*other)->apps[0].inst_id, "y");
  EXPECT_EQ(texts.Decode(a)->get(), first->get()) << "back to the first text";
  EXPECT_FALSE(texts.Decode("{not json").ok());
}

TEST(ExecutionJsonTest, WritesTheRecordKeysInOrder) {
  Execution e;
  e.Id = 3;
  e.Uid = "77";
  std::string text = json::Dump(e);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // with it the order of the keys. An unset workflow id is written as -1, an unset time as the
  // first day of year 1.
  EXPECT_EQ(text.rfind("{\"Id\":3,\"WorkflowId\":-1,\"Uid\":\"77\",\"PUid\":\"\",\"Name\"", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"CreateAt\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  Execution back;
  ASSERT_TRUE(json::Unmarshal(text, &back).ok());
  EXPECT_EQ(back, e);
}

class ExecutionStoreTest : public StoreTest {
 protected:
  // The workflow store's cron tables, as far as the cron log reads and writes them, with the
  // crontab rows of the workflows.
  void CronRows(std::initializer_list<int64_t> workflow_ids) {
    ASSERT_TRUE(db().Exec("create table if not exists crontab (workflow_id bigint, cron varchar(100))").ok());
    ASSERT_TRUE(db().Exec("create table if not exists crontab_log (workflow_id bigint, execution_uid varchar(100), "
                          "cron varchar(100))")
                    .ok());
    // Only workflows listed here can have their scheduled runs logged; a scheduled run of any
    // other workflow is refused.
    for (int64_t id : workflow_ids)
      ASSERT_TRUE(db().Exec("insert into crontab (workflow_id, cron) values (?, '0 */5 * * * *')", {id}).ok());
  }
  std::vector<std::string> CronLogged() {
    std::vector<std::string> uids;
    auto rows = db().Query("select execution_uid from crontab_log order by execution_uid");
    if (rows.ok())
      for (const auto& r : *rows) uids.push_back(r.Text("execution_uid"));
    return uids;
  }
};

TEST_P(ExecutionStoreTest, CreatesQueuesAndPopsRunsOfBothEngines) {
  for (std::string engine : {"standard", "fast"}) {
    auto [uid, st] = CreateExecution(NewRun(engine, Graph({Node("a")})));
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_FALSE(uid.empty());
    // This takes the element off the engine's queue, so each round has to get back the run it has
    // just created.
    auto g = GetTodoExecutionData(engine);
    ASSERT_TRUE(g.ok()) << g.status().message();
    EXPECT_EQ(g->uid, uid);
    EXPECT_EQ(g->status, "todo");
    EXPECT_EQ(g->engine, engine);
    EXPECT_EQ(g->trigger_data, "{\"k\":1}");
    EXPECT_EQ(GetExecutionEngineById("alice", uid), engine == "standard" ? "standard" : "fast");
  }
  // The uid is made before the engine is checked, so the caller gets one even with the error.
  auto [uid, st] = CreateExecution(NewRun("bogus", Graph({})));
  EXPECT_EQ(st.message(), "invalid engine");
  EXPECT_FALSE(uid.empty());
  // An id without a row reads as fast, because fast runs have no row in the execution table. The
  // answer therefore doesn't prove that the run exists.
  EXPECT_EQ(GetExecutionEngineById("alice", "no-such-uid"), "fast");
}

TEST_P(ExecutionStoreTest, OnlyRunsTheSchedulerStartedAreCronLogged) {
  CronRows({9});
  Execution by_hand = NewRun("standard", Graph({}));
  by_hand.TriggerApp = "crontab";
  // The mode is what separates the two runs: this one says test where NewRun says trigger, and
  // both name crontab as their trigger.
  by_hand.Mode = "test";
  auto [tested, st] = CreateExecution(by_hand);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(CronLogged().empty()) << "a test run of a cron workflow is none of the scheduler's";
  Execution fired = NewRun("standard", Graph({}));
  fired.TriggerApp = "crontab";
  auto [timed, st2] = CreateExecution(fired);
  EXPECT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(CronLogged(), std::vector<std::string>{timed});
  // A cron workflow without its crontab row: the run is refused for its missing log row.
  fired.WorkflowId = 10;
  EXPECT_TRUE(CreateExecution(fired).second.IsNotFound());
  EXPECT_EQ(CronLogged().size(), 1u);
}

TEST_P(ExecutionStoreTest, StandardRowStartsEmptyAndEndsWithTheRuntimeEndTime) {
  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("a")})));
  ASSERT_TRUE(st.ok());
  auto row = db().QueryRow("select start_at,end_at,status from execution where uid=?", {uid});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("start_at"), "");
  EXPECT_EQ(row->Text("end_at"), "");
  ExecutionRuntime rt = RunRecord(uid, "standard", "done");
  // The end time is taken from the record handed in and not from the clock, so the row must show
  // exactly this value.
  rt.EndAt = "2026-01-01 10:00:00.000";
  ASSERT_TRUE(EndRunIfOver(rt, run_ends_).ok());
  row = db().QueryRow("select start_at,end_at,status from execution where uid=?", {uid});
  EXPECT_EQ(row->Text("end_at"), "2026-01-01 10:00:00.000");
  EXPECT_EQ(row->Text("status"), "done");
  EXPECT_EQ(*GetExecutionCacheStatus(uid, "standard"), "done");
  // The output can still be stored after the run has ended.
  ASSERT_TRUE(SetExecutionOutput("alice", uid, "out", "standard").ok());
  EXPECT_EQ(*GetExecutionOutput("alice", uid, "standard"), "out");
  auto info = GetExecutionInfo("alice");
  EXPECT_EQ(info.first[2], 1);
  EXPECT_EQ(GetExecutionInfo("bob").first[2], 0) << "another user's runs are not counted";
}

TEST_P(ExecutionStoreTest, AFailedPushMarksTheStoredRunFailed) {
  if (!GetParam().redis) GTEST_SKIP() << "the in-process queue cannot refuse a push";
  auto failing = std::make_shared<utils::RedisPool>(
      utils::RedisPoolOptions{},
      []() -> Result<std::unique_ptr<utils::RedisConnection>> { return Status::Error("refused"); });
  utils::SetRdsPool(failing);
  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("a")})));
  // The working pool goes back before the first check, so that an early return can't leave the
  // refusing one in place.
  utils::SetRdsPool(pool_);
  EXPECT_FALSE(st.ok());
  auto row = db().QueryRow("select status,end_at from execution where uid=?", {uid});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("status"), "error");
  EXPECT_FALSE(row->Text("end_at").empty());
}

TEST_P(ExecutionStoreTest, MergesNodeInstanceRuntimesIntoTheGraph) {
  for (std::string engine : {"standard", "fast"}) {
    auto [uid, st] = CreateExecution(
        NewRun(engine, Graph({Node("loop"), Node("dup"), Node("gap"), Node("none")})));
    ASSERT_TRUE(st.ok());
    // Four shapes of history: loop ran at indexes 0, 1 and 2, dup ran twice at index 0 under
    // different loop indexes, gap has indexes 0 and 2 but no 1, and the fourth node has no row at
    // all.
    AddRun(engine, uid, "loop", 0, 0, "t0", "", "o0");
    AddRun(engine, uid, "loop", 1, 0, "t1", "e1", "o1");
    AddRun(engine, uid, "loop", 2, 0, "t2", "e2", "");
    AddRun(engine, uid, "dup", 0, 0, "d0", "", "first");
    // Same index, higher loop index: on the standard engine this later pass replaces the first one
    // in the merged graph, so "second" is shown and "first" is not.
    AddRun(engine, uid, "dup", 0, 1, "d1", "", "second");
    AddRun(engine, uid, "gap", 0, 0, "g0", "", "a");
    AddRun(engine, uid, "gap", 2, 0, "g2", "", "c");
    auto e = GetExecutionById("alice", uid, engine);
    ASSERT_TRUE(e.ok()) << e.status().message();
    base::WorkflowData g;
    ASSERT_TRUE(json::Unmarshal(e->Apps, &g).ok());
    ASSERT_EQ(g.apps.size(), 4u);
    struct Want {
      std::string start, end;
      std::vector<std::string> out;  // JSON of each element
      int64_t index;
    };
    // The fast listing sees loop index 0 only, and stops at the first missing index.
    const Want wants[] = {
        {"t0", "e1", {"\"o0\"", "\"o1\"", "null"}, 2},  // a list never made stays null
        {engine == "fast" ? "d0" : "d1", "", {engine == "fast" ? "\"first\"" : "\"second\""}, 0},
        {"g0", "",
         engine == "fast" ? std::vector<std::string>{"\"a\""}
                          : std::vector<std::string>{"\"a\"", "\"c\""},
         engine == "fast" ? 0 : 2},
    };
    // Outputs are compared as JSON text, so a null element and a string can be told apart. The
    // fourth node is left out here because it must have no runtime.
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(engine + " " + g.apps[i].inst_id);
      ASSERT_TRUE(g.apps[i].runtime.has_value());
      const auto& rt = *g.apps[i].runtime;
      EXPECT_EQ(rt.start_at, wants[i].start);
      EXPECT_EQ(rt.end_at, wants[i].end);
      EXPECT_EQ(rt.index, wants[i].index);
      ASSERT_EQ(rt.output.size(), wants[i].out.size());
      for (size_t k = 0; k < rt.output.size(); ++k) EXPECT_EQ(rt.output[k].dump(), wants[i].out[k]);
    }
    EXPECT_FALSE(g.apps[3].runtime.has_value());
  }
}

// A node job's reading of its run holds each node's runtime as the run's merged graph shows
// it; a fast run's graph is the one its jobs share unless the merge changes it (an email
// approval takes its id into its parameters, a record without a status stays on the graph).
TEST_P(ExecutionStoreTest, AJobReadsTheRunAsItsMergedGraphShowsIt) {
  // InstanceRow supplies the keys; its description is replaced by d as it stands, runtime
  // included.
  auto add = [](const std::string& engine, const std::string& uid, base::AppData d) {
    AppInst a = InstanceRow(uid, d.inst_id);
    a.Apps = json::Dump(d);
    ASSERT_TRUE(AddAppInst(engine, a).ok());
  };
  // Merging moves approval_id from the runtime's parameters into the node's own, where 42 is
  // looked for below. That changes the graph, so this run can't share the decoded one.
  base::AppData approval = Node("m", "email-approval");
  approval.runtime.emplace().status = "done";
  approval.runtime->parameters = json::Json::object({{"approval_id", 42}});
  base::AppData unsettled = Node("s");
  unsettled.runtime.emplace().output = List<json::Json>::Of("x");
  struct Case {
    const char* name;
    base::AppData second;  // beside node "a", which ran twice
    bool own_graph;
  };
  const Case cases[] = {{"not run", Node("b"), false},
                        {"email approval", approval, true},
                        {"record without a status", unsettled, true}};
  for (std::string engine : {"standard", "fast"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(engine + " " + c.name);
      base::AppData second = c.second;
      // The graph is stored without the runtime; it comes in with the instance row added further
      // down, as it does when a node runs.
      second.runtime.reset();
      auto [uid, st] = CreateExecution(NewRun(engine, Graph({Node("a"), second})));
      ASSERT_TRUE(st.ok());
      AddRun(engine, uid, "a", 0, 0, "t0", "e0", "o0");
      AddRun(engine, uid, "a", 1, 0, "t1", "", "o1");
      if (c.second.runtime) add(engine, uid, c.second);
      auto whole = GetExecutionWithGraph("alice", uid, engine);
      auto job = GetExecutionForJob("alice", uid, engine);
      ASSERT_TRUE(whole.ok() && job.ok());
      EXPECT_TRUE(job->record == whole->record);
      ASSERT_EQ(job->graph->apps.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        // A node's record is found in one of two places: in runtimes at the node's position, or,
        // when that list or its entry is empty, on the graph itself. Whichever it is must equal
        // what the full merge shows.
        const std::optional<base::AppRuntimeData> merged = !job->runtimes.empty() && job->runtimes[i].has_value()
                                                               ? std::optional(*job->runtimes[i])
                                                               : job->graph->apps[i].runtime;
        EXPECT_EQ(merged, whole->graph.apps[i].runtime) << i;
        EXPECT_EQ(json::Dump(job->graph->apps[i].parameters), json::Dump(whole->graph.apps[i].parameters)) << i;
      }
      EXPECT_EQ(whole->graph.apps[0].runtime->output.size(), 2u);
      if (c.second.template_ == "email-approval") {
        EXPECT_EQ(job->graph->apps[1].parameters["approval_id"], 42);
      }
      if (engine == "fast") {
        auto again = GetExecutionForJob("alice", uid, engine);
        ASSERT_TRUE(again.ok());
        // The graph pointers are compared: two readings share one decoded graph exactly when the
        // merge had nothing to change in it.
        EXPECT_EQ(again->graph == job->graph, !c.own_graph) << "the run's decoded graph, shared";
      }
    }
  }
}

// A fast run's node that ran once is read by its jobs as stored: their records share the stored
// version, which they keep alive once a write replaced it; a node that ran more than once merges
// into a record of each job's own.
TEST_P(ExecutionStoreTest, AFastJobSharesTheRecordOfANodeThatRanOnce) {
  auto [uid, st] = CreateExecution(NewRun("fast", Graph({Node("a"), Node("b"), Node("c")})));
  ASSERT_TRUE(st.ok());
  AddRun("fast", uid, "a", 0, 0, "t0", "e0", "o0");
  AddRun("fast", uid, "b", 0, 0, "t0", "e0", "o0");
  AddRun("fast", uid, "b", 1, 0, "t1", "", "o1");
  auto first = GetExecutionForJob("alice", uid, "fast");
  auto second = GetExecutionForJob("alice", uid, "fast");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->runtimes.size(), 3u);
  // Addresses are compared and not values, since two equal copies would pass a comparison of
  // values. Node a ran once and is shared; b ran twice, so each job merges its two outputs into a
  // record of its own.
  EXPECT_EQ(&*first->runtimes[0], &*second->runtimes[0]) << "the stored version's";
  EXPECT_NE(&*first->runtimes[1], &*second->runtimes[1]) << "merged, each job's own";
  EXPECT_EQ(first->runtimes[1]->output.size(), 2u);
  EXPECT_FALSE(first->runtimes[2].has_value());

  base::AppData again = Node("a");
  again.runtime.emplace().status = "error";
  again.runtime->output = List<json::Json>::Of(json::Json("o9"));
  // The write must put a new version in place and leave the old one untouched, as first still
  // points to it: a new reader sees o9, the earlier one goes on seeing o0 and done.
  ASSERT_TRUE(UpdateAppInst("alice", 9, uid, "a", 0, 0, "error", json::Dump(again), 0, "", "fast").ok());
  auto third = GetExecutionForJob("alice", uid, "fast");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->runtimes[0]->output[0], "o9");
  EXPECT_EQ(first->runtimes[0]->output[0], "o0") << "the version replaced, still held";
  EXPECT_EQ(first->runtimes[0]->status, "done");
}

TEST_P(ExecutionStoreTest, CompletionTestKeepsWaitingRunsOpenAndHonoursStop) {
  struct Case {
    std::string engine;
    std::string runtime_status;
    std::string waiting_template;  // a node still "doing"
    std::string cached;            // status cache before the test
    int64_t queued;
    std::string want;
    // A node stored "doing" while this task's records, older than its sibling's, read "todo".
    std::string stored_waiting = "";
  };
  // The rules behind the table: a stop in the cache wins over done but not over error; a node
  // waiting for an approval or a callback keeps the run at doing, while an interval doesn't; a run
  // that was stopped ends even with a callback waiting; a queued instance leaves the run as it
  // was.
  const Case cases[] = {
      {"standard", "done", "", "", 0, "done"},
      {"standard", "done", "approval", "", 0, "doing"},
      {"standard", "done", "interval", "", 0, "done"},
      {"standard", "done", "", "stop", 0, "stop"},
      {"standard", "error", "", "stop", 0, "error"},
      {"standard", "done", "", "", 1, "todo"},
      {"fast", "done", "callback", "", 0, "doing"},
      {"fast", "done", "", "stop", 0, "stop"},
      {"fast", "error", "", "", 0, "error"},
      {"standard", "done", "", "", 0, "doing", "callback"},
      {"standard", "done", "", "", 0, "done", "interval"},
      {"standard", "stop", "", "", 0, "stop", "callback"},
      {"fast", "done", "", "", 0, "doing", "approval"},
      {"fast", "done", "", "", 0, "done", "interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + "/" + c.runtime_status + "/" + c.waiting_template + "/" + c.cached + "/" +
                 c.stored_waiting);
    auto [uid, st] = CreateExecution(NewRun(c.engine, Graph({Node("a"), Node("w")})));
    ASSERT_TRUE(st.ok());
    if (!c.cached.empty()) {
      ASSERT_TRUE(SetExecutionStatusCache(uid, c.engine, c.cached).ok());
    }
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(utils::InQueueAppInstCMapInt64()
                      .Incr(utils::GetExecutionInQueueAppInstCountKey(uid), c.engine)
                      .ok());
    }
    ExecutionRuntime rt = RunRecord(uid, c.engine, c.runtime_status);
    rt.EndAt = "2026-01-01 10:00:00.000";
    if (!c.waiting_template.empty()) {
      base::AppRuntimeData w;
      w.template_ = c.waiting_template;
      w.status = "doing";
      rt.Runtimes["w"] = w;
    }
    if (!c.stored_waiting.empty()) {
      AppInst a = InstanceRow(uid, "w");
      a.Template = c.stored_waiting;
      a.Status = "doing";
      a.Apps = json::Dump(Node("w", c.stored_waiting));
      ASSERT_TRUE(AddAppInst(c.engine, a).ok());
      base::AppRuntimeData w;
      w.template_ = c.stored_waiting;
      // Out of date on purpose: the stored row says doing, and for a node type that waits it is
      // the row that has to decide.
      w.status = "todo";
      rt.Runtimes["w"] = w;
    }
    (void)EndRunIfOver(rt, run_ends_);
    std::string stored;
    if (c.engine == "standard") {
      // A standard run's status is read from its row; a fast run has none, so its record in the
      // fast store is asked.
      stored = db().QueryRow("select status from execution where uid=?", {uid})->Text("status");
    } else {
      stored = GetFastExecution(uid)->record.Status;
    }
    EXPECT_EQ(stored, c.want);
  }
}

// Eight tasks that each find the run over: one stores its end, and the end listeners run once,
// in the order they were added, after the store's own (the parent is woken once).
TEST_P(ExecutionStoreTest, ARunCompletesExactlyOnce) {
  for (std::string engine : {"standard", "fast"}) {
    std::mutex heard_mu;
    std::vector<std::string> heard;
    RunEndListeners ends;
    AddStoreEndListeners(ends);
    auto listen = [&](std::string name) {
      // The name is copied because the parameter is gone once listen returns. The vector and its
      // mutex are held by reference; they are declared before ends and so outlive it.
      ends.Add([&, name](const ExecutionRuntime& run) {
        std::lock_guard lock(heard_mu);
        heard.push_back(name + ":" + run.Status);
        return Status();
      });
    };
    listen("first");
    listen("second");
    auto [uid, st] = CreateExecution(NewRun(engine, Graph({Node("a")})));
    ASSERT_TRUE(st.ok());
    // The child of a parent run waiting at node "p".
    auto [parent, pst] = CreateExecution(NewRun(engine, Graph({Node("p", "workflow-execute")})));
    ASSERT_TRUE(pst.ok());
    // The link ties the child run to node p of its parent. When the child ends, its status is
    // written here and the parent's node is queued to go on.
    SubExecution link;
    link.PWorkflowId = 9;
    link.PUid = parent;
    link.PNodeId = "p";
    link.CUid = uid;
    ASSERT_TRUE(AddSubExecution(link).ok());
    {
      // Each jthread joins when the vector is destroyed at the end of this block, so all eight
      // tasks are over before anything is checked.
      std::vector<std::jthread> tasks;
      for (int i = 0; i < 8; ++i) {
        tasks.emplace_back([&, engine] {
          ExecutionRuntime rt = RunRecord(uid, engine, "done");
          rt.PUid = parent;
          rt.EndAt = "2026-01-01 10:00:00.000";
          (void)EndRunIfOver(rt, ends);
        });
      }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"first:done", "second:done"})) << engine;
    EXPECT_EQ(GetSubExecutionByCUid(uid)->CStatus, "done");
    // The parent's engine is read from its row; a fast parent has none.
    std::string parent_engine = engine;
    auto woken = utils::LPopQueue(kAppInstQueue, parent_engine);
    ASSERT_TRUE(woken.ok() && woken->has_value()) << engine;
    // The element names user, run, node, index and loop index, so this is node p of the parent at
    // its first index.
    EXPECT_EQ(**woken, "appInst#alice#" + parent + "#p#0#0");
    EXPECT_FALSE(utils::LPopQueue(kAppInstQueue, parent_engine)->has_value()) << "woken once";
    // The parent's count of queued instances has to rise along with the push, because it keeps the
    // parent from being taken for finished while its node is waiting. Popping the element above
    // doesn't lower it.
    EXPECT_EQ(*utils::InQueueAppInstCMapInt64().Get(
                  utils::GetExecutionInQueueAppInstCountKey(parent), parent_engine),
              1);
    if (engine == "fast") {
      // With Redis the lookup first asks for the fast workflows; a stand-in row serves.
      ASSERT_TRUE(
          db().Exec("create table if not exists workflow (id bigint, engine varchar(20))").ok());
      ASSERT_TRUE(db().Exec("insert into workflow (id, engine) values (9, 'fast')").ok());
      auto logged = GetFastExecutionLogCache(9, uid);
      ASSERT_TRUE(logged.has_value());
      EXPECT_EQ(GetAllFastExecutionLogCache(9, 10, 0, "done", "", "").rows.size(), 1u);
      // The finished run's graph text is written when first read, alike for the record of
      // recent runs and for the run itself.
      base::WorkflowData graph;
      ASSERT_TRUE(json::Unmarshal(logged->Apps, &graph).ok()) << logged->Apps;
      ASSERT_EQ(graph.apps.size(), 1u);
      EXPECT_EQ(graph.apps[0].inst_id, "a");
      auto read = GetExecutionById("alice", uid, engine);
      ASSERT_TRUE(read.ok());
      // Both readers must give the same text, whichever of them had it written first.
      EXPECT_EQ(read->Apps, logged->Apps);
    }
  }
}

// What follows the end (a synchronous caller's answer among it) hears the first final status
// once: a later status stored, or a second end, tells it nothing.
TEST_P(ExecutionStoreTest, TheEndListenersHearTheFirstFinalStatusOnly) {
  for (std::string engine : {"standard", "fast"}) {
    std::vector<std::string> heard;
    RunEndListeners ends;
    ends.Add([&heard](const ExecutionRuntime& run) {
      heard.push_back(run.Uid + ":" + run.Status);
      return Status();
    });
    auto [uid, st] = CreateExecution(NewRun(engine, Graph({Node("a")})));
    ASSERT_TRUE(st.ok());
    ExecutionRuntime rt = RunRecord(uid, engine, "error");
    ASSERT_TRUE(EndRunIfOver(rt, ends).ok());
    // This call takes no listeners, so it changes the stored status without telling anyone.
    ASSERT_TRUE(UpdateExecutionStatus("alice", uid, "stop", engine, nullptr).ok());
    rt.Status = "done";
    // The run has already ended, so this second end succeeds but stays silent: one entry is heard,
    // with error, neither stop nor done.
    ASSERT_TRUE(EndRunIfOver(rt, ends).ok());
    EXPECT_EQ(heard, std::vector<std::string>{uid + ":error"}) << engine;
  }
}

TEST_P(ExecutionStoreTest, DeletesRunsOlderThanWholeDaysOnly) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(CreateExecution(NewRun("standard", Graph({}))).second.ok());
  }
  // The table is fresh, so id 1 is the first of the three runs; it becomes the only one older than
  // a day.
  ASSERT_TRUE(
      db().Exec("update execution set create_at=? where id=1", {"2000-01-01 00:00:00"}).ok());
  // Empty, letters, zero, negative, fraction and trailing text: only a whole number of at least
  // one day is taken. The count after the loop, still 3, shows that a refused value deletes
  // nothing, not even the run from the year 2000.
  const std::pair<std::string, bool> bad[] = {{"", false},   {"abc", false}, {"0", false},
                                              {"-3", false}, {"1.5", false}, {"7x", false}};
  for (const auto& [days, ok] : bad) {
    auto r = DeleteExecutionByDays("alice", days);
    EXPECT_EQ(r.ok(), ok) << days;
  }
  EXPECT_EQ(db().QueryRow("select count(*) as n from execution")->Int("n"), 3);
  auto r = DeleteExecutionByDays("alice", "1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(db().QueryRow("select count(*) as n from execution")->Int("n"), 2);
  EXPECT_EQ(*DeleteExecutionByDays("bob", "1"), 0);
}

// The rows that belong to one run, one statement per table, both "?" the run's uid.
struct PerRunRow {
  const char* table;
  const char* insert;
};
constexpr PerRunRow kPerRunRows[] = {
    {"delay_appinst_queue", "INSERT INTO delay_appinst_queue (execution_uid, name) VALUES (?, ?)"},
    {"inline_keyboard_app_inst", "INSERT INTO inline_keyboard_app_inst (execution_uid, btn_name) VALUES (?, ?)"},
    {"wait_for_reply_app_inst", "INSERT INTO wait_for_reply_app_inst (execution_uid, receiver) VALUES (?, ?)"},
    {"loop_app_inst", "INSERT INTO loop_app_inst (execution_uid, name) VALUES (?, ?)"},
    {"sub_execution", "INSERT INTO sub_execution (p_uid, c_uid) VALUES (?, ?)"},
};

int64_t CountOf(storage::Database& db, const std::string& sql, const std::vector<storage::Param>& params) {
  // The query has to name its count n. A failed query gives -1, which equals none of the expected
  // counts, so it can't pass for zero rows.
  auto r = db.QueryRow(sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
  return r.ok() ? r->Int("n") : -1;
}

// A run that goes with the retention goes whole: its node instances and its other rows.
TEST_P(ExecutionStoreTest, DeletingOldRunsTakesTheirRowsAlong) {
  std::vector<std::string> uids;
  for (int i = 0; i < 3; ++i) {
    auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("a"), Node("b")})));
    ASSERT_TRUE(st.ok()) << st.message();
    uids.push_back(uid);
    for (const char* node : {"a", "b"}) AddRun("standard", uid, node, 0, 0, "t0", "t1", "o");
    for (const auto& row : kPerRunRows) ASSERT_TRUE(db().Exec(row.insert, {uid, uid}).ok()) << row.table;
  }
  // The first two runs are made old; the third keeps its creation time and must keep every row
  // that belongs to it.
  ASSERT_TRUE(db().Exec("update execution set create_at=? where uid<>?", {"2000-01-01 00:00:00", uids[2]}).ok());
  auto r = DeleteExecutionByDays("alice", "1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, 2);
  for (size_t i = 0; i < uids.size(); ++i) {
    // 1 for the run that stays and 0 for the others. Each run has two node instances, hence twice
    // this number in app_inst.
    const int64_t kept = i == 2 ? 1 : 0;
    EXPECT_EQ(CountOf(db(), "select count(*) as n from execution where uid=?", {uids[i]}), kept);
    EXPECT_EQ(CountOf(db(), "select count(*) as n from app_inst where execution_uid=?", {uids[i]}), 2 * kept);
    for (const auto& row : kPerRunRows) {
      // sub_execution has no execution_uid column. The insert put the run's uid into both p_uid
      // and c_uid, so counting by p_uid is enough.
      const std::string column = std::string(row.table) == "sub_execution" ? "p_uid" : "execution_uid";
      EXPECT_EQ(CountOf(db(), std::string("select count(*) as n from ") + row.table + " where " + column + "=?",
                        {uids[i]}),
                kept)
          << row.table;
    }
  }
}

// SQLite: the space of the deleted runs goes back to the file system, in steps.
TEST_P(ExecutionStoreTest, DeletingOldRunsShrinksTheSqliteFile) {
  if (GetParam().mysql) return;
  const std::string body(4000, 'x');
  {
    // One transaction holds all 1200 runs and 4800 instances, as a commit for each insert would
    // make the set-up very slow. The block ends the borrow before the deletion starts.
    auto s = db().Borrow();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->Begin().ok());
    for (int i = 0; i < 1200; ++i) {
      const std::string uid = "old" + std::to_string(i);
      ASSERT_TRUE(s->Exec("INSERT INTO execution (uid, user, apps, create_at) VALUES (?, 'alice', ?, ?)",
                          {uid, body, "2000-01-01 00:00:00"})
                      .ok());
      for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(s->Exec("INSERT INTO app_inst (uid, user, execution_uid, node_id, apps) VALUES (?, 'alice', ?, ?, ?)",
                            {uid + "-" + std::to_string(n), uid, "n" + std::to_string(n), body})
                        .ok());
      }
    }
    ASSERT_TRUE(s->Commit().ok());
  }
  auto pages = [&] { return db().QueryRow("PRAGMA page_count")->Int("page_count"); };
  const int64_t before = pages();
  // 1200 runs with five bodies each (one of their own, four from instances) make 6000 bodies of
  // 4000 bytes. A body nearly fills a page of 4096 bytes, so there are more than 6000 pages.
  ASSERT_GT(before, 6000);  // about 24 MB
  auto r = DeleteExecutionByDays("alice", "1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, 1200);
  EXPECT_EQ(CountOf(db(), "select count(*) as n from app_inst", {}), 0);
  EXPECT_LT(pages(), before / 10) << "the freed pages stayed in the file";
  // No free pages may remain either: SQLite otherwise keeps the pages of deleted rows in the file
  // for later use, and the file doesn't get smaller.
  EXPECT_EQ(db().QueryRow("PRAGMA freelist_count")->Int("freelist_count"), 0);
  // The file itself once a checkpoint has copied the log in (the pool's own may be running).
  auto file_bytes = [&] {
    struct stat st {};
    return ::stat(db().sqlite_path().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  // In WAL mode the main file shrinks at a checkpoint, and one that meets another at work may
  // achieve nothing, so it is repeated every 20 ms for up to 30 seconds.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        (void)db().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // The earlier size is in pages, so it is multiplied by 4096 for bytes; the file has to
        // fall below a tenth of that.
        return file_bytes() < before * 4096 / 10;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << file_bytes() << " bytes";
}

// A page of the run list and its count read an index whatever the filters, never the whole
// table, and a page needs no sort.
TEST_P(ExecutionStoreTest, ListQueriesReadAnIndex) {
  struct Filter {
    std::string status;
    int64_t workflow_id;
  };
  // An empty status and workflow -1 each mean no filter, so the four entries cover every
  // combination of the two.
  const Filter filters[] = {{"", -1}, {"", 9}, {"done", -1}, {"done", 9}};
  for (const auto& f : filters) {
    auto sql = detail::ExecutionListStatements("execution", "alice", f.status, f.workflow_id, "", "");
    // The page statement takes the count's parameters and then two more, its limit and its offset.
    std::vector<storage::Param> page_params = sql.params;
    page_params.emplace_back(20);
    page_params.emplace_back(0);
    const std::string label = "status '" + f.status + "' workflow " + std::to_string(f.workflow_id);
    if (!GetParam().mysql) {
      // Only the count is expected to be answered from the index alone; a page also shows columns
      // the index doesn't hold and has to visit the rows.
      for (const auto& [text, params, covering] :
           {std::tuple{sql.count, sql.params, true}, std::tuple{sql.rows, page_params, false}}) {
        auto plan = db().Query("EXPLAIN QUERY PLAN " + text, params);
        ASSERT_TRUE(plan.ok()) << plan.status().message();
        std::string all;
        for (const auto& row : *plan) all += row.Text("detail") + "\n";
        // The text searched for is a prefix shared by the names of the list indexes, so whichever
        // of them SQLite picks for the filters is accepted.
        EXPECT_NE(all.find(covering ? "USING COVERING INDEX execution_user" : "USING INDEX execution_user"),
                  std::string::npos)
            << label << ": " << all;
        // TEMP B-TREE is how SQLite's plan reports a sort of its own, and SCAN a walk through a
        // whole table or index. Either would make a page slower as the number of runs grows.
        EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << label << ": " << all;
        EXPECT_EQ(all.find("SCAN"), std::string::npos) << label << ": " << all;
      }
      continue;
    }
    // MySQL's choice also weighs the rows present: the index that fits the filters is offered.
    auto plan = db().Query("EXPLAIN " + sql.rows, page_params);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    ASSERT_FALSE(plan->empty());
    const std::string wanted = f.workflow_id < 0 ? (f.status.empty() ? "execution_user" : "execution_user_status")
                                                 : (f.status.empty() ? "execution_user_workflow_id"
                                                                     : "execution_user_workflow_id_status");
    // With a comma on both sides the search matches whole names only; otherwise execution_user
    // would also be found inside execution_user_status.
    const std::string keys = "," + (*plan)[0].Text("possible_keys") + ",";
    EXPECT_NE(keys.find("," + wanted + ","), std::string::npos) << label << ": " << keys;
  }
}

TEST_P(ExecutionStoreTest, ListsRunsNewestFirst) {
  std::vector<std::string> uids;
  for (int i = 0; i < 3; ++i) uids.push_back(CreateExecution(NewRun("standard", Graph({}))).first);
  // Two of the three runs fit the page, while the total still counts all three.
  auto page = GetExecutionList("alice", "", 2, 0, "", 9, "", "standard");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].Uid, uids[2]);
  EXPECT_EQ(page->rows[1].Uid, uids[1]);
  EXPECT_EQ(page->rows[0].Apps, "") << "only the listed columns";
  // A table name can't be bound as an SQL parameter, so a name that isn't one of the run tables
  // has to be refused.
  EXPECT_FALSE(GetExecutionListByTable("execution; drop", "alice", "", 1, 0, 9, "", "").ok());
}

TEST_P(ExecutionStoreTest, AsyncCallsAreOnlyQueued) {
  for (std::string engine : {"standard", "fast"}) {
    Execution e = NewRun(engine, Graph({}));
    // This trigger makes CreateExecution queue the whole record and store nothing. The record
    // popped later carries the uid the caller already has, which lets the caller ask for the run
    // afterwards.
    e.TriggerApp = "async-api";
    auto [uid, st] = CreateExecution(e);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_FALSE(GetExecutionById("alice", uid, engine).ok()) << "nothing stored yet";
    auto popped = PopAsyncAPIExecutionQueue(engine);
    ASSERT_TRUE(popped.ok()) << popped.status().message();
    EXPECT_EQ(popped->Uid, uid);
    EXPECT_EQ(popped->TriggerData, "{\"k\":1}");
  }
}

TEST_P(ExecutionStoreTest, FastRunDataComesFromTheLogOnceFinished) {
  auto [uid, st] = CreateExecution(NewRun("fast", Graph({Node("a")})));
  ASSERT_TRUE(st.ok());
  // Read with its workflow's id, as the editor reads it, a fast run still running comes from the
  // fast store (the log takes runs as they end); another workflow's id finds nothing.
  auto running = GetExecutionData("alice", 9, uid, "fast");
  ASSERT_TRUE(running.ok()) << running.status().message();
  EXPECT_NE(running->status, "done");
  EXPECT_EQ(GetExecutionData("alice", 8, uid, "fast").status().message(), "not found");
  EXPECT_EQ(GetExecutionData("bob", 9, uid, "fast").status().message(), "not found");
  // Workflow id 0 stands for no particular workflow; the run is then found by its user and uid.
  EXPECT_TRUE(GetExecutionData("alice", 0, uid, "fast").ok());
  ExecutionRuntime rt = RunRecord(uid, "fast", "done");
  ASSERT_TRUE(EndRunIfOver(rt, run_ends_).ok());
  // The same call as before the end, now answered with the final status.
  auto g = GetExecutionData("alice", 9, uid, "fast");
  ASSERT_TRUE(g.ok()) << g.status().message();
  EXPECT_EQ(g->status, "done");
  EXPECT_EQ(g->uid, uid);
}

// Past the bound on either fast in-process queue a fast run is refused and nothing of it is
// stored; once the queue drains, runs are taken again. Standard runs are not bounded.
TEST_P(ExecutionStoreTest, FullFastQueuesRefuseNewFastRunsUntilTheyDrain) {
  // The queues live in a map for the whole process, so whatever earlier cases left on them is
  // thrown away before elements are counted.
  auto drain = [](std::string_view name) {
    while (utils::QueueCMap().Get(utils::QueueId(utils::kEngineFast, name))->TryDequeue()) {
    }
  };
  struct Case {
    std::string_view queue;
  };
  for (Case c : {Case{kExecutionQueue}, Case{kAppInstQueue}}) {
    SCOPED_TRACE(std::string(c.queue));
    drain(kExecutionQueue);
    drain(kAppInstQueue);
    // The bound also holds for the whole process; the call returns the earlier one, which is put
    // back at the end of the round.
    const size_t before = SetFastQueueBound(2);
    ASSERT_TRUE(utils::RPush("alice#x1", c.queue, utils::kEngineFast).ok());
    auto [accepted, ast] = CreateExecution(NewRun("fast", Graph({Node("a")})));
    ASSERT_TRUE(ast.ok()) << ast.message();
    // The queue has to hold exactly 2 elements. On the execution queue the accepted run is itself
    // the second; on the instance queue a second push is needed, because creating a run adds
    // nothing there.
    if (c.queue != kExecutionQueue) {
      ASSERT_TRUE(utils::RPush("alice#x2", c.queue, utils::kEngineFast).ok());
    }
    auto run = NewRun("fast", Graph({Node("a")}));
    run.TriggerApp = "sync-api";
    auto [refused, rst] = CreateExecution(run);
    EXPECT_EQ(rst.message(), kServerBusy);
    // A uid comes back even for the refused run, but no record may exist under it, and the queue
    // must still have its 2 elements.
    EXPECT_FALSE(detail::FastRecord(refused).ok());
    EXPECT_EQ(utils::QueueCMap().Get(utils::QueueId(utils::kEngineFast, c.queue))->Len(), 2u);
    EXPECT_TRUE(CreateExecution(NewRun("standard", Graph({Node("a")}))).second.ok());

    // One pop takes the queue from 2 to 1, below the bound, so the next fast run is accepted. The
    // run accepted earlier must still be there.
    ASSERT_TRUE(utils::LPopQueue(c.queue, utils::kEngineFast).ok());
    auto [again, gst] = CreateExecution(NewRun("fast", Graph({Node("a")})));
    EXPECT_TRUE(gst.ok()) << gst.message();
    EXPECT_TRUE(detail::FastRecord(again).ok());
    EXPECT_TRUE(detail::FastRecord(accepted).ok());
    SetFastQueueBound(before);
    drain(kExecutionQueue);
    drain(kAppInstQueue);
  }
}

TEST_P(ExecutionStoreTest, AnEndedChatNodeFreesItsReplyWait) {
  for (std::string engine : {"standard", "fast"}) {
    auto [uid, st] = CreateExecution(NewRun(engine, Graph({Node("tg", "send-telegram-message")})));
    ASSERT_TRUE(st.ok());
    AddRun(engine, uid, "tg", 0, 0, "", "", "");
    WaitForReplyAppInst w{0, uid, "tg", 0, std::string(32, 'b'), engine, "", "", "", "alice"};
    ASSERT_TRUE(AddWaitForReplyAppInst(w).ok());
    // The run itself goes on; only its chat node has ended, and that alone has to release the
    // wait.
    ExecutionRuntime rt = RunRecord(uid, engine, "doing");
    base::AppRuntimeData r;
    r.template_ = "send-telegram-message";
    r.status = "done";
    rt.Runtimes["tg"] = r;
    base::AppData node = Node("tg", "send-telegram-message");
    ASSERT_TRUE(StoreNodeResult(rt, node).ok());
    EXPECT_EQ(GetAppInst("alice", uid, "tg", 0, 0, engine)->Status, "done");
    // Adding an equal wait a second time is the proof that storing the node's result removed the
    // first.
    EXPECT_TRUE(AddWaitForReplyAppInst(w).ok()) << engine;
  }
}

TEST_P(ExecutionStoreTest, ShutdownResetFindsTodaysRunsOfThisNode) {
  if (!GetParam().redis) {
    // Without Redis the reset is expected to report an error, and there is nothing further to
    // check.
    EXPECT_FALSE(ResetUnFinishedExecutionByExecuteIp("vireon").ok());
    return;
  }
  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("a")})));
  ASSERT_TRUE(st.ok());
  AppInst a;
  a.User = "alice";
  a.ExecutionUid = uid;
  a.NodeId = "a";
  // The instance carries this node's address, which is how the reset finds the run it belongs to.
  a.ExecuteIp = global::LocalIp;
  ASSERT_TRUE(AddAppInst("standard", a).ok());
  // The run's list of temporary files is emptied once the run is found.
  const std::string files = utils::QueueId(utils::kEngineStandard, utils::GetFilesQueueKey(uid));
  ASSERT_TRUE(pool_->Borrow().Command({"RPUSH", files, "tmp-file"}).ok());
  Status reset = ResetUnFinishedExecutionByExecuteIp("vireon");
  EXPECT_TRUE(reset.ok()) << reset.message();
  EXPECT_EQ(pool_->Borrow().Command({"LLEN", files})->integer, 0) << "today's run is found on either database";
  EXPECT_EQ(db().QueryRow("select status from execution where uid=?", {uid})->Text("status"),
            "todo");
}

// The start-up clean-up after this node's process ended: only this node's unfinished
// standard runs end, each "error" with its end time and the text on what was unfinished.
TEST_P(ExecutionStoreTest, StartUpEndsOnlyThisNodesUnfinishedRuns) {
  const std::string saved_ip = global::LocalIp;
  // A fixed address tells this node's rows from the other node's whatever the machine's real
  // address is. It is global, so the saved one is put back at the end.
  global::LocalIp = "10.0.0.1";
  const std::string other = "10.0.0.2";
  struct Instance {
    std::string node, status, ip;
  };
  struct Case {
    const char* what;
    std::string run_ip, status;
    std::vector<Instance> instances;
    bool still_queued;   // its element stays on the execution queue
    std::string after;   // the run's status afterwards
    std::string told;    // the node that carries the text ("" none; "s" the start node's graph)
  };
  const bool redis = GetParam().redis;
  const Case cases[] = {
      {"waiting here", "10.0.0.1", "doing", {{"s", "done", "10.0.0.1"}, {"w", "doing", "10.0.0.1"}}, false,
       "error", "w"},
      {"delayed here", "10.0.0.1", "doing", {{"s", "done", "10.0.0.1"}, {"w", "todo", ""}}, false, "error", "w"},
      {"made here, never taken", "10.0.0.1", "todo", {}, true, redis ? "todo" : "error", redis ? "" : "s"},
      {"made here, popped", "10.0.0.1", "todo", {}, false, "error", "s"},
      {"taken elsewhere, a node running here", other, "doing", {{"w", "doing", "10.0.0.1"}}, false, "error", "w"},
      {"taken elsewhere, a node done here", other, "doing", {{"s", "done", "10.0.0.1"}, {"w", "doing", other}},
       false, "doing", ""},
      {"finished here", "10.0.0.1", "done", {{"s", "done", "10.0.0.1"}}, false, "done", ""},
  };
  std::vector<std::string> uids;
  int64_t expected_ended = 0;
  for (const Case& c : cases) {
    Execution e = NewRun("standard", Graph({Node("s", "start-trigger"), Node("w", "callback")}));
    e.ExecuteIp = c.run_ip;
    auto [uid, st] = CreateExecution(e);
    ASSERT_TRUE(st.ok()) << st.message();
    uids.push_back(uid);
    // A Redis element stays until someone takes it, so it is removed by hand for the cases in
    // which a worker had already popped the run.
    if (redis && !c.still_queued) {
      ASSERT_TRUE(pool_->Borrow().Command({"LREM", "standard/execution#queue", "0", "alice#" + uid}).ok());
    }
    if (c.status != "todo") {
      ASSERT_TRUE(UpdateExecutionStatus("alice", uid, c.status, "standard", nullptr).ok());
    }
    for (const Instance& i : c.instances) {
      AppInst a = InstanceRow(uid, i.node, i.status);
      a.ExecuteIp = i.ip;
      ASSERT_TRUE(AddAppInst("standard", a).ok());
    }
    // Every run gets a delay, a count of queued instances and, with Redis, a queued element, so
    // that the checks can tell what is cleared for an ended run from what must stay for the
    // others.
    DelayAppinstQueue delay;
    delay.Engine = "standard";
    delay.ExecutionUid = uid;
    delay.WorkflowId = 9;
    delay.WorkflowUser = "alice";
    delay.AppInstId = "w";
    delay.Ts = 4102444800;
    ASSERT_TRUE(AddDelayAppinstQueue(delay).ok());
    ASSERT_TRUE(utils::InQueueAppInstCMapInt64().Incr(utils::GetExecutionInQueueAppInstCountKey(uid), "standard").ok());
    if (redis) {
      ASSERT_TRUE(utils::RPush(FormatAppInstElement({"alice", uid, "n", 0, 0}), kAppInstQueue, "standard").ok());
    }
    // The comparison adds 1 for each run that has to end, which gives the number the clean-up must
    // report.
    expected_ended += c.after == "error";
  }
  auto ended = EndUnFinishedExecutionByExecuteIp("vireon");
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  EXPECT_EQ(*ended, expected_ended);
  for (size_t k = 0; k < uids.size(); ++k) {
    const Case& c = cases[k];
    const std::string& uid = uids[k];
    auto row = db().QueryRow("select status, end_at from execution where uid=?", {uid});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Text("status"), c.after) << c.what;
    const bool ended_now = c.after == "error";
    EXPECT_EQ(row->Text("end_at").empty(), !ended_now) << c.what;
    auto run = GetExecutionById("alice", uid, "standard");
    ASSERT_TRUE(run.ok());
    base::WorkflowData g;
    ASSERT_TRUE(json::Unmarshal(run->Apps, &g).ok());
    for (const auto& app : g.apps) {
      const bool told = app.inst_id == c.told || (c.told == "s" && app.inst_id == "s");
      const std::string error = app.runtime ? app.runtime->error : "";
      // The text belongs on one node at most. Every other node must have an empty error, so that a
      // reader sees where the run was cut off.
      EXPECT_EQ(error, told ? std::string(kProcessEndedError) : "") << c.what << " node " << app.inst_id;
      if (told) {
        EXPECT_EQ(app.runtime->status, "error") << c.what;
      }
    }
    auto delays = db().QueryRow("select count(*) as cnt from delay_appinst_queue where execution_uid=?", {uid});
    EXPECT_EQ(delays->Int("cnt"), ended_now && !c.instances.empty() ? 0 : 1) << c.what << ": delays go with the run";
    auto counted = utils::InQueueAppInstCMapInt64().Has(utils::GetExecutionInQueueAppInstCountKey(uid), "standard");
    if (redis) {
      EXPECT_EQ(*counted, !ended_now) << c.what;
      // LPOS answers nil when the element isn't in the list, so this tells whether the run's
      // queued instance is still there.
      auto left = pool_->Borrow().Command({"LPOS", "standard/appInst#queue", FormatAppInstElement({"alice", uid, "n", 0, 0})});
      EXPECT_EQ(left.ok() && !left->IsNil(), !ended_now) << c.what << ": a queued instance of an ended run goes";
    }
  }
  // A second pass over the same rows must find nothing to do, as the first left its runs with a
  // final status.
  auto again = EndUnFinishedExecutionByExecuteIp("vireon");
  EXPECT_EQ(again.ok() ? *again : -1, 0) << "an ended run is not ended twice";
  global::LocalIp = saved_ip;
}

// The repair's end of a noted run: the run's row and its instances' rows go in together. A
// store that refuses the instances' writes leaves the run unended (the next pass tries again),
// and a run whose own end was stored while a node's row was not has that instance ended too.
TEST_P(ExecutionStoreTest, TheRepairEndsARunAndItsInstancesTogether) {
  const bool mysql = GetParam().mysql;
  auto add_instance = [&](const std::string& uid) {
    ASSERT_TRUE(AddAppInst("standard", InstanceRow(uid, "w", "doing")).ok());
  };
  auto status_of = [&](const std::string& table, const std::string& uid) {
    // The run's own table is keyed by uid, the instance table by execution_uid. A failed query
    // gives "?", which equals no status a check asks for.
    auto r = db().QueryRow("select status from " + table + (table == "execution" ? " where uid=?" : " where execution_uid=?"), {uid});
    return r.ok() ? r->Text("status") : std::string("?");
  };
  const std::string text = std::string(kRunNotStoredError) + "disk full";

  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("s", "start-trigger"), Node("w")})));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(UpdateExecutionStatus("alice", uid, "doing", "standard", nullptr).ok());
  add_instance(uid);
  // The trigger refuses each update of app_inst as a full disk would, while the run's row can
  // still be written. The run stays at doing only if both writes belong to one transaction.
  ASSERT_TRUE(db().Exec(mysql ? "CREATE TRIGGER refuse_inst BEFORE UPDATE ON app_inst FOR EACH ROW "
                                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disk full'"
                              : "CREATE TRIGGER refuse_inst BEFORE UPDATE ON app_inst BEGIN "
                                "SELECT RAISE(ABORT, 'disk full'); END")
                  .ok());
  auto refused = EndUnfinishedRun("alice", uid, text);
  // The trigger goes before the checks, so that the second attempt meets a store that works again.
  ASSERT_TRUE(db().Exec("DROP TRIGGER refuse_inst").ok());
  EXPECT_FALSE(refused.ok()) << "a half-stored end is an error";
  EXPECT_EQ(status_of("execution", uid), "doing") << "the run's row is not ended without its instances";
  auto ended = EndUnfinishedRun("alice", uid, text);
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(status_of("execution", uid), "error");
  EXPECT_EQ(status_of("app_inst", uid), "error");

  // Its end stored, one node's row not: the instance ends with the cause, the run keeps "done".
  auto [done_uid, done_st] = CreateExecution(NewRun("standard", Graph({Node("s", "start-trigger"), Node("w")})));
  ASSERT_TRUE(done_st.ok()) << done_st.message();
  ASSERT_TRUE(UpdateExecutionStatus("alice", done_uid, "done", "standard", nullptr).ok());
  add_instance(done_uid);
  auto repaired = EndUnfinishedRun("alice", done_uid, text);
  ASSERT_TRUE(repaired.ok()) << repaired.status().message();
  // True even though the run keeps its status: the instance was still open and has been ended. The
  // call after it finds nothing left and returns false.
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(status_of("execution", done_uid), "done");
  auto inst = db().QueryRow("select status, apps from app_inst where execution_uid=?", {done_uid});
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->Text("status"), "error");
  EXPECT_NE(inst->Text("apps").find(text), std::string::npos);
  auto again = EndUnfinishedRun("alice", done_uid, text);
  EXPECT_EQ(again.ok() && *again, false) << "a run ended whole is left alone";
}

// With weekly tables a run left unfinished before the week turned is in last week's pair.
TEST_P(ExecutionStoreTest, StartUpEndsUnfinishedRunsOfThisAndLastWeek) {
  if (!GetParam().mysql) return;  // SQLite has no weekly tables
  const std::string saved_ip = global::LocalIp;
  global::LocalIp = "10.0.0.1";
  // The flag is switched on after the fixture has opened the store, so the case creates the tables
  // of both weeks itself.
  env::RunTimeCmdFlag.EnableSplitTable = true;
  // Seven days back is always in the ISO week before this one, also across the turn of the year.
  const std::string week = utils::IsoWeekSuffix(utils::Now() - std::chrono::hours(24 * 7));
  for (const std::string& w : {utils::IsoWeekSuffix(utils::Now()), week}) {
    ASSERT_TRUE(db().Exec(storage::WeekExecutionTableSql(w, 0)).ok());
    ASSERT_TRUE(db().Exec(storage::WeekAppInstTableSql(w, 0)).ok());
  }
  base::AppData w = Node("w", "callback");
  w.runtime = base::AppRuntimeData{};
  w.runtime->status = "doing";
  // Written by SQL because a run made by CreateExecution goes into the current week's table. The
  // run's row names another node and its instance below names this one, so it is the instance that
  // makes the run this node's to end.
  ASSERT_TRUE(db().Exec("insert into execution_" + week +
                            " (uid, name, user, status, engine, execute_ip, apps) values "
                            "('last-week', 'wf', 'alice', 'doing', 'standard', '10.0.0.2', ?)",
                        {Graph({Node("s", "start-trigger"), w})})
                  .ok());
  ASSERT_TRUE(db().Exec("insert into app_inst_" + week +
                            " (uid, user, execution_uid, node_id, status, execute_ip, apps) values "
                            "('i1', 'alice', 'last-week', 'w', 'doing', '10.0.0.1', ?)",
                        {json::Dump(w)})
                  .ok());
  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("s", "start-trigger")})));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(UpdateExecutionStatus("alice", uid, "doing", "standard", nullptr).ok());
  auto ended = EndUnFinishedExecutionByExecuteIp("vireon");
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  // One run from each week: the one inserted above and the one just created.
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(db().QueryRow("select status from " + utils::GetExecutionTable() + " where uid=?", {uid})->Text("status"),
            "error");
  EXPECT_EQ(db().QueryRow("select status from execution_" + week + " where uid='last-week'")->Text("status"), "error");
  auto inst = db().QueryRow("select status, apps from app_inst_" + week + " where uid='i1'");
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->Text("status"), "error");
  EXPECT_NE(inst->Text("apps").find(std::string(kProcessEndedError)), std::string::npos);
  env::RunTimeCmdFlag.EnableSplitTable = false;
  global::LocalIp = saved_ip;
}

// With weekly tables the old runs are in the old weeks' tables: the retention finds them there,
// with their node runs in the same week's node-instance table.
TEST_P(ExecutionStoreTest, DeletingOldRunsReachesTheWeeklyTables) {
  if (!GetParam().mysql) return;  // SQLite has no weekly tables
  env::RunTimeCmdFlag.EnableSplitTable = true;
  const auto last_week = utils::Now() - std::chrono::hours(24 * 7);
  const std::string week = utils::IsoWeekSuffix(last_week);
  const std::string this_week = utils::IsoWeekSuffix(utils::Now());
  for (const std::string& w : {this_week, week}) {
    ASSERT_TRUE(db().Exec(storage::WeekExecutionTableSql(w, 0)).ok());
    ASSERT_TRUE(db().Exec(storage::WeekAppInstTableSql(w, 0)).ok());
  }
  const int64_t last_week_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_week.time_since_epoch()).count();
  // A Snowflake id carries the time it was made. This generator's clock stands at last week, so
  // the old uid fits the week of the table it is put into.
  utils::Snowflake ids(1, [&] { return last_week_ms; });
  const std::string old_uid = std::to_string(ids.Next());
  const std::string new_uid = utils::GenerateUid();
  const std::pair<std::string, std::string> runs[] = {{week, old_uid}, {this_week, new_uid}};
  for (const auto& [w, uid] : runs) {
    ASSERT_TRUE(db().Exec("insert into execution_" + w + " (uid, name, user, status, create_at) values (?, 'wf', 'alice', 'done', ?)",
                          {uid, uid == old_uid ? "2000-01-01 00:00:00" : utils::FormatLocalTime(utils::Now())})
                    .ok());
    for (const char* node : {"a", "b"}) {
      ASSERT_TRUE(db().Exec("insert into app_inst_" + w + " (uid, user, execution_uid, node_id) values (?, 'alice', ?, ?)",
                            {uid + node, uid, node})
                      .ok());
    }
  }
  auto r = DeleteExecutionByDays("alice", "1");
  // Switched off before the first assertion that could return early, since the flag is global and
  // later cases expect it off.
  env::RunTimeCmdFlag.EnableSplitTable = false;
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, 1);
  for (const auto& [w, uid] : runs) {
    const int64_t kept = uid == new_uid ? 1 : 0;
    // The tables are named outright here, so the counts don't depend on the flag, which is already
    // off.
    EXPECT_EQ(CountOf(db(), "select count(*) as n from execution_" + w + " where uid=?", {uid}), kept);
    EXPECT_EQ(CountOf(db(), "select count(*) as n from app_inst_" + w + " where execution_uid=?", {uid}), 2 * kept);
  }
}

// A weekly table made before the run list's indexes gets them at start-up.
TEST_P(ExecutionStoreTest, WeeklyTablesGetTheListIndexes) {
  if (!GetParam().mysql) return;  // SQLite has no weekly tables
  const std::string week = utils::IsoWeekSuffix(utils::Now());
  ASSERT_TRUE(db().Exec(storage::WeekExecutionTableSql(week, 0)).ok());
  for (const char* ix : {"user_workflow_id", "user_status", "user_workflow_id_status"}) {
    // The table has just been created with these indexes, so they are dropped to bring it to the
    // state of an older one.
    ASSERT_TRUE(db().Exec("ALTER TABLE execution_" + week + " DROP INDEX " + ix).ok()) << ix;
  }
  env::RunTimeCmdFlag.EnableSplitTable = true;
  Status st = storage::AddWeekExecutionIndexes(db());
  env::RunTimeCmdFlag.EnableSplitTable = false;
  ASSERT_TRUE(st.ok()) << st.message();
  // information_schema lists an index once for each of its columns, so the names are counted as
  // distinct; otherwise an index on two columns would count twice.
  EXPECT_EQ(CountOf(db(),
                    "select count(distinct INDEX_NAME) as n from information_schema.STATISTICS where TABLE_SCHEMA = "
                    "DATABASE() and TABLE_NAME = ? and INDEX_NAME in ('user_workflow_id', 'user_status', "
                    "'user_workflow_id_status')",
                    {"execution_" + week}),
            3);
}

TEST_P(ExecutionStoreTest, CronTicksSkipWhileARunIsDoingUnlessRepeatsAreAllowed) {
  struct Case {
    std::string params;  // the crontab node's parameters
    bool skipped;
  };
  // Only an explicit false holds a tick back, be it a boolean or the text "false". A missing
  // parameter allows repeats just as true does.
  const Case cases[] = {{"{}", false},
                        {"{\"allow_repeated\":false}", true},
                        {"{\"allow_repeated\":\"false\"}", true},
                        {"{\"allow_repeated\":true}", false}};
  int64_t id = 100;
  // The id is raised before use, so the four cases get 101 to 104. With a workflow each, an
  // unfinished run of one case can't hold back the tick of the next.
  CronRows({101, 102, 103, 104});  // the scheduler's runs are logged
  for (const auto& c : cases) {
    base::AppData cron = Node("c", "crontab");
    cron.parameters = json::Json::parse(c.params);
    TaskWorkflow wf{++id, "cron wf", "alice", "standard", "crontab", Graph({cron})};
    auto first = CreateExecutionTask(wf, "tick");
    ASSERT_TRUE(first.second.ok()) << first.second.message();
    // The first run has to be doing when the second tick comes, as that is the state that can hold
    // a tick back.
    ASSERT_TRUE(UpdateExecutionStatus("alice", first.first, "doing", "standard", nullptr).ok());
    auto second = CreateExecutionTask(wf, "tick");
    EXPECT_TRUE(second.second.ok());
    // A skipped tick is no error: the status is ok and the empty uid alone tells that no run was
    // made.
    EXPECT_EQ(second.first.empty(), c.skipped) << c.params;
  }
}

TEST_P(ExecutionStoreTest, AFinishedStandardRunDropsItsTemporaryFiles) {
  if (!GetParam().redis) GTEST_SKIP() << "temporary files live in Redis";
  auto [uid, st] = CreateExecution(NewRun("standard", Graph({Node("a")})));
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(utils::SaveFileBytesToRedis(uid, "/tmp/x.txt", "bytes").ok());
  ASSERT_TRUE(utils::GetFileFromRedis(uid, "/tmp/x.txt").ok());
  ExecutionRuntime rt = RunRecord(uid, "standard", "error");
  // A failed branch while another still runs: the run is not over, its files stay.
  const std::string running = utils::GetExecutionRunningAppInstCountKey(uid);
  // The count of 1 stands for a branch still at work, so the first EndRunIfOver succeeds without
  // ending the run. Once the count is back at 0, the same call ends it and the files go.
  ASSERT_TRUE(utils::RunningAppInstCMapInt64().Incr(running, "standard").ok());
  ASSERT_TRUE(EndRunIfOver(rt, run_ends_).ok());
  EXPECT_TRUE(utils::GetFileFromRedis(uid, "/tmp/x.txt").ok());
  ASSERT_TRUE(utils::RunningAppInstCMapInt64().Decr(running, "standard").ok());
  ASSERT_TRUE(EndRunIfOver(rt, run_ends_).ok());
  EXPECT_FALSE(utils::GetFileFromRedis(uid, "/tmp/x.txt").ok());
}

VIREON_STORE_SIDES(ExecutionStoreTest);

}  // namespace
}  // namespace vireon::models
