/*
 * Checks how the engine takes a stored graph to its final status: which successors run, and what
 * failures, retries, loops, delays, stops and event gateways do to the outcome. A typical test
 * builds a graph of test nodes, stores it with Start(), runs the queued jobs with Drain() and
 * compares Result(), Runs() and the run's counters. Where jobs have to overlap, a test runs the
 * execution job, pops instances itself and calls the node job in the order it needs, sometimes
 * from inside an overridden constructor. Pauses go to the fake clock, so retries and lock waits
 * are checked as milliseconds.
 */
#include "engine/executor.h"

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/run_state.h"
#include "engine/stop.h"
#include "models/delay.h"
#include "models/run_end.h"
#include "models/run_repair.h"
#include "pkg/lock/lock.h"
#include "storage/database.h"
#include "tasks/jobs.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vireon::engine::testing {
namespace {

using base::Json;

// Adds a graph without an end to the engine fixture. Drain() would run into its limit of 200
// instances on it, so the tests using it call DrainInstances() with a limit and then stop the run.
class ExecutorTest : public EngineTest {
 protected:
  // start -> A -> B -> A, with A and B marked as in a loop, as saving marks them.
  base::WorkflowData BackEdgeGraph() {
    auto a = Node("A", "do-nothing", {"B"});
    auto b = Node("B", "do-nothing", {"A"});
    a.is_in_loop = b.is_in_loop = true;
    return Graph({Node("start", "start-trigger", {"A"}), a, b});
  }
};

// What node objects read of the graph is made at their first read, from the graph and the
// call's records (those it read, and those it showed since); once made, a record shown is seen
// at once. The run's graph itself is left as it is.
TEST(NodeGraphTest, ShowsTheCallsRecordsFromTheFirstRead) {
  // Three nodes for three cases: "a" has a record before the view is built, "b" is recorded but
  // not shown, "c" is shown before the first read. The status text tells which source was used.
  base::WorkflowData graph;
  for (const char* id : {"a", "b", "c"}) {
    base::AppData& node = graph.apps.emplace_back(Node(id, "do-nothing"));
    node.runtime.emplace().status = "saved";
  }
  std::map<std::string, models::NodeRecord> runtimes;
  runtimes["a"].Edit().status = "read";
  // Built when the graph has its nodes and "a" has its record; the later edits of "b" and "c" test
  // what reaches the view afterwards.
  detail::NodeGraph seen(graph, runtimes);
  runtimes["b"].Edit().status = "queued";  // recorded, not shown
  runtimes["c"].Edit().status = "done";
  seen.Show("c");
  const base::ExecutionGraph ref(&seen);
  ASSERT_TRUE(ref);
  // The first read, which makes the copy. From here on the pointer must stay the same, since node
  // objects may hold on to it.
  const base::WorkflowData* made = ref.get();
  EXPECT_EQ(made->apps[0].runtime->status, "read");
  // The record of "b" already says "queued", but without Show() the saved status is what a node
  // sees.
  EXPECT_EQ(made->apps[1].runtime->status, "saved");
  EXPECT_EQ(made->apps[2].runtime->status, "done");
  runtimes["b"].Edit().status = "done";
  // After the copy exists, Show() changes it in place: same address, new status.
  seen.Show("b");
  EXPECT_EQ(ref.get(), made) << "made once";
  EXPECT_EQ(ref->apps[1].runtime->status, "done");
  // Of() leads from a node of the run's graph to its counterpart in the copy, here the second one.
  EXPECT_EQ(&seen.Of(graph.apps[1]), &made->apps[1]);
  for (const base::AppData& node : graph.apps) EXPECT_EQ(node.runtime->status, "saved");
}

TEST_P(ExecutorTest, RunsALinearWorkflowToItsEndNode) {
  // start -> A -> B (end node) -> C; an error trigger that never fires.
  auto g = Graph({Node("start", "start-trigger", {"A"}, {{"answer", {{"greet", "hello"}}}}),
                  Node("A", "do-nothing", {"B"}, {{"answer", "{{start.output.0.greet}} world"}}),
                  Node("B", "do-nothing", {"C"}, {{"answer", "[{{A.output.-1}}]"}}),
                  Node("C", "do-nothing"), Node("ET", "error-trigger")},
                 "B");
  std::string uid = Start(g);
  // start, A and B. B is the end node, so its successor C is not queued although it is listed in
  // B's next.
  EXPECT_EQ(Drain(), 3);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.nodes["start"].status, "done");
  EXPECT_EQ(out.nodes["A"].status, "done");
  // "{{start.output.0.greet}}" takes the first output of start, "hello". B then reads A's last
  // output with index -1 and puts brackets around it, which gives "[hello world]".
  EXPECT_EQ(out.nodes["A"].output, List<Json>{"hello world"});
  EXPECT_EQ(out.nodes["B"].output, List<Json>{"[hello world]"});
  // The record holds the parameters after resolving, not the template text of the graph.
  EXPECT_EQ(out.nodes["B"].parameters["answer"], "[hello world]");
  EXPECT_EQ(out.nodes["C"].status, "todo");
  EXPECT_EQ(Runs(uid, "C"), 0u);
  ExpectCountersGone(uid);
  EXPECT_EQ(slots_.released, 4);  // the execution job and three node-instance jobs
}

TEST_P(ExecutorTest, PlainJoinRunsOnce) {
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"X", "Y"}),
                  Node("X", "do-nothing", {"J"}), Node("Y", "do-nothing", {"J"}),
                  Node("J", "do-nothing", {"Z"}, {{"answer", "joined"}}), Node("Z", "do-nothing")});
  std::string uid = Start(g);
  // One instance per node. If X and Y each started J, J and Z would both run twice and the count
  // would be 8.
  EXPECT_EQ(Drain(), 6);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(Runs(uid, "J"), 1u);
  EXPECT_EQ(Runs(uid, "Z"), 1u);
  EXPECT_EQ(out.nodes["J"].output, List<Json>{"joined"});
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AggregationJoinWaitsForAllWithoutSavedRuntimes) {
  // The branches differ in length: X leads straight to AG, while Y comes after Y1. X therefore
  // ends first, and AG must not run until Y has ended too.
  std::vector<base::AppData> nodes = {
      Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"X", "Y1"}),
      Node("X", "do-nothing", {"AG"}), Node("Y1", "do-nothing", {"Y"}), Node("Y", "do-nothing", {"AG"}),
      Node("AG", "aggregation-condition", {"Z"}, {{"need", {"X", "Y"}}}), Node("Z", "do-nothing")};
  for (auto& n : nodes) n.runtime.reset();  // a graph saved without runtime records
  std::string uid = Start(Graph(nodes));
  // All seven nodes once; an aggregation queued by X as well as by Y would add runs of AG and Z.
  EXPECT_EQ(Drain(), 7);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(Runs(uid, "AG"), 1u);
  EXPECT_EQ(out.nodes["AG"].output, List<Json>{true});  // run after both branches
  EXPECT_EQ(Runs(uid, "Z"), 1u);
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, ConditionTakesItsBranch) {
  struct Case {
    Json answer;
    bool ignore;
    const char* taken;
    const char* other;
  };
  // The boolean true and the text "true" take the true branch. "True" and null take the false one,
  // and so does an ignored condition, even though its answer is true.
  const Case cases[] = {{true, false, "T", "F"},
                        {"true", false, "T", "F"},
                        {"True", false, "F", "T"},
                        {nullptr, false, "F", "T"},
                        {true, true, "F", "T"}};
  for (const Case& c : cases) {
    // The branches are named twice: next lists both as successors, and the parameters say which of
    // them stands for which answer.
    auto cond = Node("if", "IF", {"T", "F"}, {{"answer", c.answer}, {"true", "T"}, {"false", "F"}});
    cond.is_ignore = c.ignore;
    std::string uid = Start(Graph({Node("start", "start-trigger", {"if"}), cond, Node("T", "do-nothing"),
                                   Node("F", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done") << c.answer;
    EXPECT_EQ(out.nodes["if"].status, c.ignore ? "ignore" : "done");
    EXPECT_EQ(Runs(uid, c.taken), 1u) << c.answer;
    EXPECT_EQ(Runs(uid, c.other), 0u) << c.answer;
    ExpectCountersGone(uid);
  }
}

TEST_P(ExecutorTest, BranchingTemplatesChooseBySuccessOutput) {
  struct Case {
    const char* tmpl;
    Json answer;
    bool ignore;
    const char* taken;  // "" : no successor runs
  };
  // For an approval 1 leads to "true", -1 to "false" and -99 to the timeout branch; for an email
  // approval 0 leads to "terminate". Ignored nodes have no answer and take the timeout or
  // terminate branch. A stop node ends its branch, and so does a de-duplicate node that answers
  // true.
  const Case cases[] = {
      {"approval", {{"approval", {{"status", 1}}}}, false, "T"},
      {"approval", {{"approval", {{"status", -1}}}}, false, "F"},
      {"approval", {{"approval", {{"status", -99}}}}, false, "TO"},
      {"approval", nullptr, true, "TO"},
      {"email-approval", {{"Status", 1}}, false, "T"},
      {"email-approval", {{"Status", -1}}, false, "F"},
      {"email-approval", {{"Status", 0}}, false, "TE"},
      {"email-approval", nullptr, true, "TE"},
      {"stop", "x", false, ""},
      {"de-duplicate", true, false, ""},
      {"de-duplicate", false, false, "T"},
  };
  for (const Case& c : cases) {
    // Just T is in next. F, TO and TE are reached through the parameters alone, so a branch does
    // not have to be listed as a successor.
    auto b = Node("b", c.tmpl, {"T"},
                  {{"answer", c.answer}, {"true", "T"}, {"false", "F"}, {"timeout_branch", "TO"}, {"terminate", "TE"}});
    b.is_ignore = c.ignore;
    std::string uid = Start(Graph({Node("start", "start-trigger", {"b"}), b, Node("T", "do-nothing"),
                                   Node("F", "do-nothing"), Node("TO", "do-nothing"), Node("TE", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    SCOPED_TRACE(std::string(c.tmpl) + " " + c.answer.dump());
    EXPECT_EQ(out.status, "done");
    EXPECT_EQ(out.nodes["b"].status, c.ignore ? "ignore" : "done");
    // An empty taken equals none of the four names, so in that case the loop expects zero runs for
    // each of them.
    for (const char* n : {"T", "F", "TO", "TE"}) EXPECT_EQ(Runs(uid, n), std::string(n) == c.taken ? 1u : 0u) << n;
    ExpectCountersGone(uid);
  }
}

TEST_P(ExecutorTest, AppliesTheErrorOperationOfAFailedNode) {
  struct Case {
    const char* operation;
    int64_t fail_times;
    const char* run_status;
    const char* node_status;
    bool next_runs;
    bool handler_runs;
    int64_t slept_ms;
  };
  // The last column follows from the handler's pause of 3 s. A node that fails twice and then
  // succeeds pauses once, 3000 ms; one that keeps failing pauses twice, 6000 ms. The other
  // operations do not pause. "catch" lets the run end "done" through H, although F itself stays
  // "error".
  const Case cases[] = {
      {"ignore", -1, "done", "error", true, false, 0},
      {"retry", 2, "done", "done", true, false, 3000},
      {"retry", -1, "error", "error", false, false, 6000},
      {"throw", -1, "error", "error", false, false, 0},
      {"stop", -1, "error", "error", false, false, 0},
      {"catch", -1, "done", "error", false, true, 0},
  };
  for (const Case& c : cases) {
    // The slept time adds up over the cases, so it is cleared before each one.
    time_.ClearSleeps();
    // H is named as exception_branch only, not in next, so it can run only through "catch".
    auto f = Node("F", "do-nothing", {"N"},
                  {{"fail_times", c.fail_times}, {"answer", "fine"}, {"exception_branch", "H"}});
    f.error_handler = {c.operation, 2, 3};
    std::string uid =
        Start(Graph({Node("start", "start-trigger", {"F"}), f, Node("N", "do-nothing"), Node("H", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.fail_times));
    EXPECT_EQ(out.status, c.run_status);
    EXPECT_EQ(out.nodes["F"].status, c.node_status);
    EXPECT_EQ(Runs(uid, "N"), c.next_runs ? 1u : 0u);
    EXPECT_EQ(Runs(uid, "H"), c.handler_runs ? 1u : 0u);
    EXPECT_EQ(time_.SleptMs(), c.slept_ms);
    // An ignored failure is left out, because its error is not stored as ErrorData. In the other
    // cases the JSON names the failing node, and the output the node had made before failing is
    // kept.
    if (std::string(c.node_status) == "error" && std::string(c.operation) != "ignore") {
      base::ErrorData data;
      ASSERT_TRUE(json::Unmarshal(out.nodes["F"].error, &data).ok()) << out.nodes["F"].error;
      EXPECT_EQ(data.error, "boom");
      EXPECT_EQ(data.error_app_inst_id, "F");
      EXPECT_EQ(out.nodes["F"].output, List<Json>{"partial"});
    }
    ExpectCountersGone(uid);
  }
}

TEST_P(ExecutorTest, AFailedBranchMakesTheRunFailWhateverLaterBranchesDo) {
  // F fails first; the other branch runs two more instances afterwards.
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"F", "G"}),
                  Node("F", "do-nothing", {}, {{"fail_times", -1}}), Node("G", "do-nothing", {"G2"}),
                  Node("G2", "do-nothing")});
  std::string uid = Start(g);
  // start, P, F, G and G2: the failure of F does not keep the other branch from running to its
  // end.
  EXPECT_EQ(Drain(), 5);
  Outcome out = Result(uid);
  // G2 ends last and successfully, yet the status comes from the whole run and not from its last
  // instance.
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["G2"].status, "done");
  ExpectCountersGone(uid);
}

// Whatever number of instances end a run, its end is stored once and the end listeners run once
// per run, in the order added, with the final status.
TEST_P(ExecutorTest, TheEndListenersRunOncePerRunInOrder) {
  std::mutex mu;
  std::vector<std::string> heard;
  // name is copied into the listener, which outlives this call; mu and heard are taken by
  // reference and have to live as long as runs can end.
  auto listen = [&](std::string name) {
    run_ends_.Add([&, name](const models::ExecutionRuntime& run) {
      std::lock_guard lock(mu);
      heard.push_back(name + ":" + run.Uid + ":" + run.Status);
      return Status();
    });
  };
  listen("first");
  listen("second");
  struct Case {
    int64_t fail_times;
    std::string want;
  };
  // With fail_times 0 node F succeeds, with -1 it keeps failing, so both final statuses are heard.
  for (const Case& c : {Case{0, "done"}, Case{-1, "error"}}) {
    heard.clear();
    auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"F", "G"}),
                    Node("F", "do-nothing", {}, {{"fail_times", c.fail_times}}), Node("G", "do-nothing", {"G2"}),
                    Node("G2", "do-nothing")});
    std::string uid = Start(g);
    EXPECT_EQ(Drain(), 5);
    EXPECT_EQ(Result(uid).status, c.want);
    // The exact list proves three things at once: two entries mean one call per listener, their
    // order is that of adding, and the status is the final one.
    EXPECT_EQ(heard, (std::vector<std::string>{"first:" + uid + ":" + c.want, "second:" + uid + ":" + c.want}));
  }
}

TEST_P(ExecutorTest, ARunEndsErrorWhenTheLastTaskMissedASiblingsFailure) {
  // G's task reads the run, then F fails and ends while G still runs: G's task, the last to
  // end, never saw F's failure in its own records.
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"F", "G"}),
                  Node("F", "do-nothing", {}, {{"fail_times", -1}}), Node("G", "do-nothing")});
  std::string uid = Start(g);
  auto graph = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(graph.ok()) << graph.status().message();
  ASSERT_TRUE(tasks::executionJob(run_ends_, *graph, engine(), slots_).ok());
  // Runs start and P, which leaves F and G on the queue to be popped by hand.
  ASSERT_EQ(DrainInstances(2), 2);
  auto pop = [&] {
    auto popped = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
    EXPECT_TRUE(popped.ok());
    auto d = models::GetAppData(popped->User, popped->ExecutionUid, popped->NodeId, popped->Index,
                                popped->LoopIndex, engine());
    EXPECT_TRUE(d.status.ok()) << d.status.message();
    return std::make_pair(*popped, std::move(d.app));
  };
  // Both are popped, with their data read, before either runs. G's copy of the run therefore knows
  // nothing of F's failure.
  auto f = pop();
  auto gee = pop();
  // The rest depends on this order, which is that of P's next list.
  ASSERT_EQ(f.first.NodeId, "F");
  ASSERT_EQ(gee.first.NodeId, "G");
  // A constructor is a plain function: it reaches F's job through a static.
  static std::function<void()> run_f;
  // Takes f by reference and moves its node out, so it may be called once.
  run_f = [&] {
    (void)tasks::appInstJob(run_ends_, f.first.User, f.first.ExecutionUid, engine(), std::move(f.second), slots_);
  };
  // Building G runs the whole of F's job first, so F fails and ends while G is between its start
  // and its end. std::exchange empties run_f before the call, so a later build of G would not run
  // F's job again.
  auto guard = OverrideConstructor("do-nothing", [](const base::AppData* n, base::BaseApp b) {
    if (n->inst_id == "G" && run_f) std::exchange(run_f, nullptr)();
    return NewTestNode(n, std::move(b));
  });
  (void)tasks::appInstJob(run_ends_, gee.first.User, gee.first.ExecutionUid, engine(), std::move(gee.second), slots_);
  // An empty run_f shows that F's job did run inside G's; otherwise the checks below would prove
  // nothing.
  ASSERT_FALSE(run_f);
  Outcome out = Result(uid);
  EXPECT_EQ(out.nodes["F"].status, "error");
  EXPECT_EQ(out.nodes["G"].status, "done");
  // G ends last and did not see the failure, so the final status has to take in what the store
  // knows about F.
  EXPECT_EQ(out.status, "error");
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AConstructionFailureIsRecordedOnTheNode) {
  for (const char* op : {"throw", "retry", "stop"}) {
    auto bad = Node("X", "no-such-template", {"N"});
    // One retry cannot help, as the template does not exist; "retry" has to end like "throw" and
    // "stop".
    bad.error_handler = {op, 1, 1};
    std::string uid = Start(Graph({Node("start", "start-trigger", {"X"}), bad, Node("N", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "error") << op;
    EXPECT_EQ(out.nodes["X"].status, "error") << op;
    // Searched for as a part of the text, since the stored error may wrap the message in more
    // data.
    EXPECT_NE(out.nodes["X"].error.find("invalid app template:no-such-template"), std::string::npos) << op;
    EXPECT_EQ(Runs(uid, "N"), 0u) << op;
    ExpectCountersGone(uid);
  }
  // Under "ignore" the failure stays on the node and the branch goes on.
  auto bad = Node("X", "no-such-template", {"N"});
  // The node still ends "error", but the run ends "done" and N gets its turn.
  bad.error_handler.operation = "ignore";
  std::string uid = Start(Graph({Node("start", "start-trigger", {"X"}), bad, Node("N", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.nodes["X"].status, "error");
  EXPECT_EQ(Runs(uid, "N"), 1u);
  ExpectCountersGone(uid);
}

// Built after a number of failed attempts, counted per test.
std::atomic<int> flaky_failures_left{0};
Result<std::unique_ptr<base::IApp>> NewFlaky(const base::AppData* d, base::BaseApp b) {
  // fetch_sub gives the value before the subtraction: starting from 2 it sees 2 and 1, which fail,
  // then 0, which builds the node. Further calls go below zero and keep succeeding until the next
  // case sets the counter.
  if (flaky_failures_left.fetch_sub(1) > 0) return Status::Error("not yet");
  return NewTestNode(d, std::move(b));
}

TEST_P(ExecutorTest, AConstructionIsRetriedAsOftenAsItsHandlerSays) {
  auto guard = OverrideConstructor("flaky", &NewFlaky);
  struct Case {
    int failures;
    const char* run_status;
    size_t next_runs;
    int64_t slept_ms;  // between the retries, none after the last
  } cases[] = {{2, "done", 1, 2000}, {100, "error", 0, 4000}};
  // The handler allows 3 retries with a pause of 2 s. Two failures cost one pause, 2000 ms,
  // because the first retry follows at once. With 100 failures the three retries have two pauses
  // between them, 4000 ms, and then the node fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // Set anew for each case: the first one leaves the counter at or below zero.
    flaky_failures_left = c.failures;
    time_.ClearSleeps();
    auto x = Node("X", "flaky", {"N"});
    x.error_handler = {"retry", 3, 2};
    std::string uid = Start(Graph({Node("start", "start-trigger", {"X"}), x, Node("N", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, c.run_status);
    EXPECT_EQ(Runs(uid, "N"), c.next_runs);
    EXPECT_EQ(time_.SleptMs(), c.slept_ms);
    ExpectCountersGone(uid);
  }
}

TEST_P(ExecutorTest, ASuccessorWhoseRowCannotBeWrittenFailsTheRun) {
  if (engine() != "standard") GTEST_SKIP() << "the fast store keeps its rows in memory";
  // The store refuses A's row unless it is written as failed; the other branch ends last.
  ASSERT_TRUE(storage::DefaultDatabase()
                  ->Exec("create trigger refuse_a before insert on app_inst "
                         "when new.node_id = 'A' and new.status <> 'error' "
                         "begin select raise(abort, 'disk full'); end")
                  .ok());
  // B and B2 give the run more to do after A was refused, so the failure has to last until the
  // run's real end.
  std::string uid = Start(Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"A", "B"}),
                                 Node("A", "do-nothing"), Node("B", "do-nothing", {"B2"}),
                                 Node("B2", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  // B2 ends "done" after A's failure, and the run must still not be reported as done.
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["A"].status, "error");
  // The message raised by the trigger reaches the node's error, so the cause of the failure can be
  // read from the run.
  EXPECT_NE(out.nodes["A"].error.find("disk full"), std::string::npos) << out.nodes["A"].error;
  EXPECT_EQ(out.nodes["B2"].status, "done");
  EXPECT_EQ(Runs(uid, "A"), 1u);  // the failed row, never run
  ExpectCountersGone(uid);
}

// A node job does not wait for the writes of its instance one by one: one that fails is found
// when the job's writes settle, and its run is noted for the repair, which ends it once the
// database takes writes again.
TEST_P(ExecutorTest, ANodeResultThatCannotBeStoredNotesTheRunForTheRepair) {
  if (engine() != "standard") GTEST_SKIP() << "the fast store keeps its rows in memory";
  auto& db = *storage::DefaultDatabase();
  // Refuses one write only, the change of A to "done". Its row and its "doing" still go through,
  // so the failure comes at the very end of A's job.
  ASSERT_TRUE(db.Exec("create trigger refuse_a before update on app_inst "
                      "when new.node_id = 'A' and new.status = 'done' "
                      "begin select raise(abort, 'disk full'); end")
                  .ok());
  // The count belongs to the process, so the test compares with what was there before instead of
  // with zero.
  const size_t noted = models::UnstoredRunCount();
  std::string uid = Start(Graph({Node("start", "start-trigger", {"A"}), Node("A", "do-nothing", {"N"}),
                                 Node("N", "do-nothing")}));
  Drain();
  EXPECT_EQ(models::UnstoredRunCount(), noted + 1);
  auto a = db.QueryRow("select status from app_inst where execution_uid=? and node_id='A'", {uid});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Text("status"), "doing") << "its start stored, its result not";
  // N ran all the same: the job did not wait for the refused write before it queued the successor.
  EXPECT_EQ(Runs(uid, "N"), 1u);
  ASSERT_TRUE(db.Exec("drop trigger refuse_a").ok());
  // At least one, because the return value may include runs noted elsewhere; the count going back
  // to noted is the exact check.
  EXPECT_GE(models::RepairUnstoredRuns(), 1);
  EXPECT_EQ(models::UnstoredRunCount(), noted);
  a = db.QueryRow("select status, apps from app_inst where execution_uid=? and node_id='A'", {uid});
  ASSERT_TRUE(a.ok());
  // The repair does not claim a success it cannot prove: A goes from "doing" to "error", with the
  // database's message in its data.
  EXPECT_EQ(a->Text("status"), "error");
  EXPECT_NE(a->Text("apps").find("disk full"), std::string::npos);
}

TEST_P(ExecutorTest, ANodeLockHeldElsewhereFailsTheNodeAfterItsAttempts) {
  // The lock's name is made of the workflow id, 7 as set by Start(), and the node id. Held under
  // this name by another owner, it keeps S from starting.
  auto holder = lock::NewDistributedLock(lock::DefaultLockKind(), "rdl#7#S", "elsewhere", 0, false);
  ASSERT_TRUE(holder && holder->TryLock().held);
  // Released long after the job should have given up, so a job that waits on cannot hang.
  int sleeps = 0;
  // The callback uses sleeps and holder by reference, so it is taken off again once the run is
  // over.
  time_.OnSleep([&](std::chrono::nanoseconds) {
    if (++sleeps == 2 * tasks::kNodeLockAttempts) (void)holder->UnLock();
  });
  // A test node takes the place of the script, so getting the lock is the one thing that can fail
  // here.
  auto guard = OverrideConstructor("script-task", &NewTestNode);
  auto node = Node("S", "script-task", {"N"});
  node.enable_distributed_lock = true;
  std::string uid = Start(Graph({Node("start", "start-trigger", {"S"}), node, Node("N", "do-nothing")}));
  Drain();
  time_.OnSleep(nullptr);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["S"].status, "error");
  EXPECT_NE(out.nodes["S"].error.find("rdl#7#S not had after 600 attempts"), std::string::npos)
      << out.nodes["S"].error;
  // There is a pause between two attempts but none after the last: 600 attempts make 599 pauses.
  EXPECT_EQ(time_.SleptMs(), (tasks::kNodeLockAttempts - 1) * tasks::kNodeLockPollMs);
  EXPECT_EQ(Runs(uid, "N"), 0u);
  ExpectCountersGone(uid);
  (void)holder->UnLock();
}

TEST_P(ExecutorTest, AParameterThatCannotBeResolvedFailsTheNodeAndTheRun) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"X"}),
                                 Node("X", "do-nothing", {"N"}, {{"list", {"a", 1}}}), Node("N", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["X"].status, "error");
  // A list is not a kind of value the resolver accepts. The error is stored as plain text, not as
  // ErrorData.
  EXPECT_EQ(out.nodes["X"].error, "[a 1]+not support type：[]interface {}");
  EXPECT_EQ(Runs(uid, "N"), 0u);
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AFailureStartsTheErrorTrigger) {
  // Two failures: only the first starts the error trigger.
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"F", "F2"}),
                  Node("F", "do-nothing", {}, {{"fail_times", -1}}), Node("F2", "do-nothing", {}, {{"fail_times", -1}}),
                  Node("ET", "error-trigger", {"R"}), Node("R", "do-nothing", {}, {{"answer", "reported"}})});
  std::string uid = Start(g);
  // start, P, F, F2, ET and R. If the second failure started the trigger too, ET and R would run
  // again and make it 8.
  EXPECT_EQ(Drain(), 6);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.nodes["R"].output, List<Json>{"reported"});
  // The trigger's row carries the failure as its trigger data. It names F, the first of P's
  // branches, and the workflow it happened in.
  auto rows = models::GetAppInstList("alice", uid, "ET", engine());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  base::ErrorData data;
  ASSERT_TRUE(json::Unmarshal(rows->front().TriggerData, &data).ok());
  EXPECT_EQ(data.error_app_inst_id, "F");
  EXPECT_EQ(data.workflow_name, "wf");
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, ForLoopRunsItsIterationsThenGoesOn) {
  auto loop = Node("L", "do-nothing", {"N"}, {{"answer", 1}});
  loop.loop_handler.loop_type = "for";
  loop.loop_handler.max_iteration = 3;
  std::string uid = Start(Graph({Node("start", "start-trigger", {"L"}), loop, Node("N", "do-nothing")}));
  // start, three iterations of L, and N once after the last of them.
  EXPECT_EQ(Drain(), 5);
  EXPECT_EQ(Result(uid).status, "done");
  // Iterations are separate rows told apart by the loop index, counted from 0. With max_iteration
  // 3 there are rows 0, 1 and 2, and no row 3.
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(models::GetAppInst("alice", uid, "L", 0, i, engine()).ok()) << i;
  }
  EXPECT_FALSE(models::GetAppInst("alice", uid, "L", 0, 3, engine()).ok());
  EXPECT_EQ(Runs(uid, "N"), 1u);
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AWaitingNodeKeepsTheRunOpen) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"W"}),
                                 Node("W", "callback", {"N"}, {{"wait", true}}), Node("N", "do-nothing")}));
  // W's job is over, but its instance is still waiting, so N is not queued and the run stays open
  // with nothing left on the queue.
  EXPECT_EQ(Drain(), 2);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "doing");
  EXPECT_EQ(out.nodes["W"].status, "doing");
  EXPECT_EQ(out.nodes["W"].output, List<Json>{"waiting"});
  EXPECT_EQ(Runs(uid, "N"), 0u);
}

// Nothing of the run is queued or running: the stop itself queues the waiting instance once,
// which does not run, and the run ends "stop".
TEST_P(ExecutorTest, AStoppedRunWhoseOnlyInstanceWaitsEndsStop) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"W"}),
                                 Node("W", "callback", {"N"}, {{"wait", true}}), Node("N", "do-nothing")}));
  EXPECT_EQ(Drain(), 2);
  ASSERT_EQ(Result(uid).status, "doing");
  ASSERT_TRUE(StopExecution("alice", uid, engine()).ok());
  // DrainInstances() counts what it pops, so the waiting instance counts as one although its job
  // only ends the run.
  EXPECT_EQ(DrainInstances(), 1);
  EXPECT_EQ(Result(uid).status, "stop");
  EXPECT_EQ(Runs(uid, "N"), 0u);
  ExpectCountersGone(uid);
  // A second stop of the ended run queues nothing.
  ASSERT_TRUE(StopExecution("alice", uid, engine()).ok());
  EXPECT_EQ(DrainInstances(), 0);
}

TEST_P(ExecutorTest, ADelayedNodeThatCannotBeScheduledFailsItsBranch) {
  std::vector<const char*> flags = {"unbuildable"};
  if (engine() == "standard") flags.push_back("unschedulable");  // the fast engine writes the row itself
  for (const char* flag : flags) {
    std::string uid = Start(Graph({Node("start", "start-trigger", {"D"}),
                                   Node("D", "interval", {"N"}, {{flag, true}}), Node("N", "do-nothing")}));
    Drain();
    Outcome out = Result(uid);
    // The delayed node does not reach the instance queue, so the scheduling step itself has to
    // record the failure and end the run; otherwise it would stay open for good.
    EXPECT_EQ(out.status, "error") << flag;
    EXPECT_EQ(out.nodes["D"].status, "error") << flag;
    EXPECT_EQ(Runs(uid, "N"), 0u) << flag;
    ExpectCountersGone(uid);
  }
}

TEST_P(ExecutorTest, ADelayedNodeRunsWhenReleased) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"D"}), Node("D", "interval", {"N"}),
                                 Node("N", "do-nothing")}));
  // Just start: D was put in the delay store and is not on the queue.
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Result(uid).status, "doing");
  // The time passed in is far in the future, so D is due whatever its interval, and the clock need
  // not move.
  auto released = models::ReleaseExpiredDelayAppInst(std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(released.ok()) << released.status().message();
  EXPECT_TRUE(*released);
  // D, now released, and then N.
  EXPECT_EQ(DrainInstances(), 2);
  EXPECT_EQ(Result(uid).status, "done");
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AStoppedRunWithABackEdgeStartsAndQueuesNothingMore) {
  // No loop node ends it: only a stop does.
  std::string uid = Start(BackEdgeGraph());
  auto graph = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(graph.ok()) << graph.status().message();
  ASSERT_TRUE(tasks::executionJob(run_ends_, *graph, engine(), slots_).ok());
  ASSERT_EQ(DrainInstances(9), 9);  // start and four rounds of A and B
  // The rows include the instance that is already queued, which is why the counts are taken before
  // the stop and must not grow after it.
  const size_t a = Runs(uid, "A"), b = Runs(uid, "B");
  EXPECT_GE(a + b, 8u);
  // Unlike StopExecution(), this only asks for the stop; the next instance popped finds the
  // request and ends the run.
  ASSERT_TRUE(models::RequestExecutionStop(uid, engine()).ok());
  EXPECT_EQ(DrainInstances(), 1);  // the instance queued before the stop, which does not run
  EXPECT_EQ(Runs(uid, "A"), a);
  EXPECT_EQ(Runs(uid, "B"), b);
  // Read directly, because Outcome does not carry the end time.
  auto e = models::GetExecutionById("alice", uid, engine());
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->Status, "stop");
  EXPECT_FALSE(e->EndAt.empty());
  ExpectCountersGone(uid);
}

TEST_P(ExecutorTest, AnInstanceRunningWhenItsRunIsStoppedQueuesNoSuccessor) {
  // The stop arrives while an instance of A runs (its construction sets it).
  std::string uid = Start(BackEdgeGraph());
  auto graph = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(graph.ok()) << graph.status().message();
  ASSERT_TRUE(tasks::executionJob(run_ends_, *graph, engine(), slots_).ok());
  // start, A and B, so the next instance popped is A in its second round.
  ASSERT_EQ(DrainInstances(3), 3);
  // A's instance is popped and running when the stop arrives.
  auto popped = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
  ASSERT_TRUE(popped.ok());
  auto d = models::GetAppData(popped->User, popped->ExecutionUid, popped->NodeId, popped->Index,
                              popped->LoopIndex, engine());
  ASSERT_TRUE(d.status.ok()) << d.status.message();
  // Taken while A's second instance has its row; a successor queued after the stop would add one
  // more.
  const size_t before = Runs(uid, "A") + Runs(uid, "B");
  // Runs inside A's job, after the job has started and before the node does its work. A's end must
  // then notice the stop, or B would be queued and the loop would go on.
  auto guard = OverrideConstructor("do-nothing", [](const base::AppData* n, base::BaseApp b) {
    (void)models::RequestExecutionStop(b.ExecutionUid, b.Engine);
    return NewTestNode(n, std::move(b));
  });
  (void)tasks::appInstJob(run_ends_, popped->User, popped->ExecutionUid, engine(), std::move(d.app), slots_);
  EXPECT_EQ(DrainInstances(), 0);
  EXPECT_EQ(Runs(uid, "A") + Runs(uid, "B"), before);
  EXPECT_EQ(Result(uid).status, "stop");
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(ExecutorTest);

// The event gateway exists on the standard engine only.
// The fast engine's budget adds up the nodes' costs: a chain that takes no time at all stays
// within it, wherever in its second the clock stands.
class FastBudgetTest : public EngineTest {};

TEST_P(FastBudgetTest, AChainThatTakesNoTimeStaysWithinTheBudget) {
  // Long enough to show a rounding mistake: an error of 999 ms per node would add up to 69.93 s,
  // over a minute.
  constexpr int kChain = 70;  // 70 x 999 ms would be over a minute
  std::vector<std::string> ids(kChain);
  for (int i = 0; i < kChain; ++i) ids[i] = std::string("N").append(std::to_string(i));
  std::vector<base::AppData> nodes{Node("start", "start-trigger", {ids[0]})};
  for (int i = 0; i < kChain; ++i) {
    std::vector<std::string> next;
    // The last node gets no successor, which ends the chain.
    if (i + 1 < kChain) next.push_back(ids[i + 1]);
    nodes.push_back(Node(ids[i], "do-nothing", std::move(next)));
  }
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The last millisecond of a second is the worst place to drop the fraction of a time. The clock
  // then stands still, so a node's start and end are the same moment.
  time_.Set(second + std::chrono::milliseconds(999));
  std::string uid = Start(Graph(std::move(nodes)));
  // The 70 nodes of the chain and start.
  EXPECT_EQ(Drain(), kChain + 1);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.error;
  EXPECT_EQ(out.nodes[ids.back()].status, "done");
  for (const auto& [id, rt] : out.nodes) {
    if (rt.status != "done") continue;
    // Checked per node, so a failure shows which start and end gave the wrong cost.
    EXPECT_EQ(rt.cost, 0) << id << " " << rt.start_at << " " << rt.end_at;
  }
  ExpectCountersGone(uid);
}

INSTANTIATE_TEST_SUITE_P(Sides, FastBudgetTest, ::testing::Values(Side{"fast", false}, Side{"fast", true}),
                         SideName);

// A gateway of two branches, A1 then N1 and A2 then N2: the first branch to run wins.
class EventGatewayTest : public EngineTest {
 protected:
  base::WorkflowData TwoBranches() {
    return Graph({Node("start", "start-trigger", {"EG"}), Node("EG", "event-gateway", {"A1", "A2"}),
                  Node("A1", "do-nothing", {"N1"}), Node("A2", "do-nothing", {"N2"}), Node("N1", "do-nothing"),
                  Node("N2", "do-nothing")});
  }
  // A1 is first in the gateway's next list and so is run first. The rival's own successor N2 must
  // have no row, and the cancelled instance must not leave a counter behind.
  void ExpectA1WonAndA2Cancelled(const std::string& uid) {
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done");
    EXPECT_EQ(out.nodes["A1"].status, "done");
    EXPECT_EQ(out.nodes["A2"].status, "cancel");
    EXPECT_EQ(Runs(uid, "N1"), 1u);
    EXPECT_EQ(Runs(uid, "N2"), 0u);
    ExpectCountersGone(uid);
  }
};

TEST_P(EventGatewayTest, TheFirstBranchCancelsItsRival) {
  std::string uid = Start(TwoBranches());
  Drain();
  ExpectA1WonAndA2Cancelled(uid);
}

// The rival's job took its instance, still "todo", just before the first branch cancelled it:
// its start must not undo the cancel, or the rival runs (a waiting one would keep its run open).
TEST_P(EventGatewayTest, ARivalTakenBeforeItsCancelDoesNotRun) {
  std::string uid = Start(TwoBranches());
  auto graph = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(graph.ok()) << graph.status().message();
  (void)tasks::executionJob(run_ends_, *graph, engine(), slots_);
  ASSERT_EQ(DrainInstances(2), 2);  // start, then the gateway, which queues both branches
  std::map<std::string, base::AppData> taken;
  // Does by hand what DrainInstances() does before it runs a job, but for both branches at once,
  // so both copies were read while neither had run.
  for (int i = 0; i < 2; ++i) {
    auto e = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
    ASSERT_TRUE(e.ok()) << e.status().message();
    auto d = models::GetAppData(e->User, e->ExecutionUid, e->NodeId, e->Index, e->LoopIndex, engine());
    ASSERT_TRUE(d.status.ok()) << d.status.message();
    d.app.loop_index = e->LoopIndex;
    // Tells the job which gateway the instance belongs to; without it the first branch would have
    // no rival to cancel.
    d.app.event_gateway = d.event_gateway_inst_id;
    taken[e->NodeId] = std::move(d.app);
  }
  ASSERT_EQ(taken.size(), 2u);
  (void)tasks::appInstJob(run_ends_, "alice", uid, engine(), std::move(taken["A1"]), slots_);
  (void)tasks::appInstJob(run_ends_, "alice", uid, engine(), std::move(taken["A2"]), slots_);
  // What is left is the winner's successor N1.
  DrainInstances();
  ExpectA1WonAndA2Cancelled(uid);
}

INSTANTIATE_TEST_SUITE_P(Sides, EventGatewayTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

// Many runs at once, their instances taken by four workers in any order: every
// run ends "done" with its join run once and its counters gone.
class ConcurrentRunsTest : public EngineTest {};

TEST_P(ConcurrentRunsTest, EveryRunFinishesOnce) {
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"X", "Y", "Z"}),
                  Node("X", "do-nothing", {"J"}), Node("Y", "do-nothing", {"J"}), Node("Z", "do-nothing", {"J"}),
                  Node("J", "do-nothing")});
  std::vector<std::string> uids;
  // The 40 runs are started before the first worker exists, so instances of many runs lie on the
  // queue side by side.
  for (int i = 0; i < 40; ++i) {
    uids.push_back(Start(g));
    auto popped = models::GetTodoExecutionData(engine());
    ASSERT_TRUE(popped.ok());
    ASSERT_TRUE(tasks::executionJob(run_ends_, *popped, engine(), slots_).ok());
  }
  // Counts the workers that may hold an instance and so may still queue its successors.
  std::atomic<int> busy{0};
  auto worker = [&] {
    // Each worker has its own, since released is a plain int and sharing slots_ would be a data
    // race.
    CountingSlots mine;
    while (true) {
      // Raised before the pop. Raised after it, a worker could hold an instance that the others do
      // not see, and they might leave too early.
      ++busy;
      auto e = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
      if (!e.ok()) {
        // A worker leaves when nobody is busy and the queue is empty. The length is asked after
        // the decrement, to catch an instance queued between the failed pop and this moment.
        if (--busy == 0 && utils::QueueCMap().Get(utils::QueueId(engine(), models::kAppInstQueue))->Len() == 0) return;
        std::this_thread::yield();
        continue;
      }
      auto d = models::GetAppData(e->User, e->ExecutionUid, e->NodeId, e->Index, e->LoopIndex, engine());
      base::AppData node = std::move(d.app);
      node.loop_index = e->LoopIndex;
      (void)tasks::appInstJob(run_ends_, e->User, e->ExecutionUid, engine(), std::move(node), mine);
      // Lowered after the job, when the successors are already on the queue.
      --busy;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  for (const std::string& uid : uids) {
    EXPECT_EQ(Result(uid).status, "done") << uid;
    // X, Y and Z may end at the same time on different threads, and still just one of them may
    // start J.
    EXPECT_EQ(Runs(uid, "J"), 1u) << uid;
    ExpectCountersGone(uid);
  }
}

// Both sides run without Redis, which fits the workers' idle check: it reads the length of the
// queue held in the process.
INSTANTIATE_TEST_SUITE_P(Sides, ConcurrentRunsTest, ::testing::Values(Side{"fast", false}, Side{"standard", false}), SideName);

// Redis that cannot hand out a connection: the instance waits and goes back on its queue
// with its counters untouched, instead of being lost.
class RedisOutageTest : public EngineTest {};

TEST_P(RedisOutageTest, AnInstanceGoesBackOnItsQueue) {
  std::string uid = Start(Graph({Node("start", "start-trigger", {"A"}), Node("A", "do-nothing")}));
  auto popped = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(popped.ok());
  ASSERT_TRUE(tasks::executionJob(run_ends_, *popped, engine(), slots_).ok());
  // The pool's connect function fails at each call, so nobody gets a connection from it.
  auto broken = std::make_shared<utils::RedisPool>(
      utils::RedisPoolOptions{}, [] { return vireon::Result<std::unique_ptr<utils::RedisConnection>>(Status::Error("down")); });
  utils::SetRdsPool(broken);
  auto e = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
  ASSERT_TRUE(e.ok());
  auto d = models::GetAppData(e->User, e->ExecutionUid, e->NodeId, e->Index, e->LoopIndex, engine());
  ASSERT_TRUE(d.status.ok());
  (void)tasks::appInstJob(run_ends_, e->User, e->ExecutionUid, engine(), d.app, slots_);
  // One pause of a second before the instance goes back, so an outage does not turn into a busy
  // loop.
  EXPECT_EQ(time_.SleptMs(), 1000);
  // Ends the outage; the instance put back can now run normally.
  utils::ClearRdsPool();
  // Still 1 for the start instance: going back on the queue neither loses the count nor adds to
  // it, so the run can end later.
  EXPECT_EQ(*utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid), engine()), 1);
  // start, popped for the second time, and A.
  EXPECT_EQ(DrainInstances(), 2);
  EXPECT_EQ(Result(uid).status, "done");
  ExpectCountersGone(uid);
}

// Fast queues and counters live in the process, so the outage is the executor's alone.
INSTANTIATE_TEST_SUITE_P(Sides, RedisOutageTest, ::testing::Values(Side{"fast", false}), SideName);

}  // namespace
}  // namespace vireon::engine::testing
