/*
 * Tests the jobs that start a run and execute its node instances, and the building of a run's
 * record from its graph. Most job tests store a run with Start, pop it as a consumer would, call
 * the job directly and then check the stored result, the queued count and the released slots; one
 * test lets the real consumers do the popping on two threads. The failure tests break one step
 * between the pop and the job, and expect the count to go back and the slot to be released
 * whatever the step. Order matters there: the injected fault must be removed before anything is
 * drained or the next run is started.
 */
#include "tasks/jobs.h"

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/lock/lock.h"
#include "tasks/consumers.h"
#include "storage/database.h"
#include "testing/log_capture.h"
#include "utils/queue.h"

namespace vireon::tasks {
namespace {

using engine::testing::EngineTest;
using engine::testing::Node;
using engine::testing::Side;
using engine::testing::SideName;

// Dereferences the node's runtime, so the node passed in must have one.
base::AppData WithRuntime(base::AppData a, const std::string& status, const std::string& error = "",
                          int64_t cost = 0) {
  a.runtime->status = status;
  a.runtime->error = error;
  a.runtime->cost = cost;
  return a;
}

TEST(BuildExecutionRuntimeTest, TakesTheRunsStateFromItsGraph) {
  models::Execution e;
  e.Uid = "u";
  e.PUid = "p";
  e.WorkflowId = 3;
  e.User = "alice";
  e.Executor = "bob";
  e.Status = "doing";
  e.Engine = "fast";
  struct Case {
    std::vector<base::AppData> nodes;
    std::string error;
    bool error_trigger_ran;
    int64_t cost;
  };
  auto op = [](base::AppData a, const char* operation) {
    a.error_handler.operation = operation;
    return a;
  };
  const Case cases[] = {
      {{op(WithRuntime(Node("a", "x"), "error", "e1"), "ignore"), op(WithRuntime(Node("b", "x"), "error", "e2"), "catch")},
       "", false, 0},
      {{op(WithRuntime(Node("a", "x"), "error", "e1"), "throw"), op(WithRuntime(Node("b", "x"), "error", "e2"), "retry")},
       "e2", false, 0},
      {{WithRuntime(Node("t", "error-trigger"), "todo")}, "", false, 0},
      {{WithRuntime(Node("t", "error-trigger"), "done")}, "", true, 0},
      {{WithRuntime(Node("a", "x"), "done", "", 40000), WithRuntime(Node("b", "x"), "done", "", 20001)}, "", false,
       60001},
  };
  for (const Case& c : cases) {
    auto g = std::make_shared<base::WorkflowData>();
    for (const auto& n : c.nodes) g->apps.push_back(n);
    // A node without a runtime must be passed over: it adds no entry to Runtimes, which is why the
    // size below is compared with c.nodes and not with the graph.
    base::AppData bare = Node("none", "error-trigger");
    bare.runtime.reset();
    g->apps.push_back(bare);
    // Starts at -1 so that an expected cost of 0 proves the function wrote it.
    int64_t cost = -1;
    models::ExecutionRuntime rt = BuildExecutionRuntime(e, g, &cost);
    EXPECT_EQ(rt.Error, c.error);
    EXPECT_EQ(rt.ErrorTriggerRan, c.error_trigger_ran);
    EXPECT_EQ(cost, c.cost);
    EXPECT_EQ(rt.Runtimes.size(), c.nodes.size());
    EXPECT_EQ(rt.Runtimes.begin()->second->template_, c.nodes.front().template_);
    EXPECT_EQ(rt.Runtimes.begin()->second->name, c.nodes.front().name);
  }
  // With no graph and no cost pointer the call still works, and the status comes from the
  // execution.
  EXPECT_EQ(BuildExecutionRuntime(e, {}, nullptr).Status, "doing");
}

// The record reads each node's runtime where the graph or the merge holds it: a runtime that
// names its node as the graph does is shared, not copied, until the record writes to it; one
// that does not (a node queued, not yet run) is the record's own, named, and the graph keeps
// its own as it was.
TEST(BuildExecutionRuntimeTest, SharesTheRuntimesItDoesNotChange) {
  models::Execution e;
  e.Engine = "fast";
  auto g = std::make_shared<base::WorkflowData>();
  g->apps = {WithRuntime(Node("ran", "x"), "done"), WithRuntime(Node("queued", "x"), "todo"),
             WithRuntime(Node("merged", "x"), "done")};
  // Template and name now match the graph's node, which is the condition for sharing. The "queued"
  // node is left without a template, so its record must be a separate one.
  g->apps[0].runtime->template_ = "x";
  g->apps[0].runtime->name = g->apps[0].name;
  base::AppRuntimeData stored = *g->apps[0].runtime;
  stored.name = g->apps[2].name;
  stored.output = List<json::Json>::Of(json::Json("stored"));
  auto version = std::make_shared<const base::AppRuntimeData>(stored);
  // Slots line up with g->apps by index. Only slot 2 is filled, so the first two nodes fall back
  // to the runtime in the graph.
  std::vector<models::NodeRecord> merged(3);
  merged[2] = models::NodeRecord(version);
  models::ExecutionRuntime rt = BuildExecutionRuntime(e, g, nullptr, &merged);
  ASSERT_EQ(rt.Runtimes.size(), 3u);
  // Comparing addresses is what tells sharing from an equal copy.
  EXPECT_EQ(&*rt.Runtimes["ran"], &*g->apps[0].runtime) << "shared with the graph";
  EXPECT_EQ(&*rt.Runtimes["merged"], version.get()) << "shared with the merge";
  EXPECT_NE(&*rt.Runtimes["queued"], &*g->apps[1].runtime);
  EXPECT_EQ(rt.Runtimes["queued"]->template_, "x");
  EXPECT_TRUE(g->apps[1].runtime->template_.empty());

  // Taken before the write, so three holders share the merged record: rt, copy and version. Edit
  // must detach only rt's entry.
  models::ExecutionRuntime copy = rt;
  base::AppRuntimeData& written = rt.Runtimes["merged"].Edit();
  written.status = "error";
  EXPECT_NE(&written, version.get());
  EXPECT_EQ(version->status, "done") << "a write copies the shared record";
  // The detached record still carries the stored output; only the status differs.
  EXPECT_EQ(json::Dump(rt.Runtimes["merged"]->output), R"(["stored"])");
  EXPECT_EQ(copy.Runtimes["merged"]->status, "done");
  EXPECT_EQ(&*copy.Runtimes["merged"], version.get());
}

class JobsTest : public EngineTest {};

TEST_P(JobsTest, ExecutionJobQueuesTheStartNode) {
  // The start node is second in the graph, so a job that simply took the first node would fail
  // here.
  auto g = Graph({Node("x", "do-nothing"), Node("start", "start-trigger", {"x"})});
  std::string uid = Start(g);
  auto popped = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(popped.ok());
  ASSERT_TRUE(executionJob(run_ends_, *popped, engine(), slots_).ok());
  EXPECT_EQ(slots_.released, 1);
  // One instance, the start node's, is counted as queued before anything has run.
  EXPECT_EQ(*utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid), engine()), 1);
  EXPECT_EQ(Result(uid).status, "doing");
  EXPECT_EQ(Runs(uid, "start"), 1u);
  // The start node and then x, which the start node's instance leads to.
  EXPECT_EQ(DrainInstances(), 2);
  EXPECT_EQ(Result(uid).status, "done");
}

// The debug lines of a run's start and of its end decision, written from their parts.
TEST_P(JobsTest, StartAndEndWriteTheirDebugLines) {
  auto g = Graph({Node("x", "do-nothing"), Node("start", "start-trigger", {"x"})});
  std::string uid = Start(g);
  auto popped = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(popped.ok());
  const base::AppData& start = popped->apps[1];
  vireon::testing::LogCapture capture;
  // Debug lines are needed only while the jobs run; the level goes back to error before the
  // captured lines are read.
  log::SetLevel(log::Level::kDebug);
  ASSERT_TRUE(executionJob(run_ends_, *popped, engine(), slots_).ok());
  EXPECT_EQ(DrainInstances(), 2);
  log::SetLevel(log::Level::kError);
  const std::string lines = [&] {
    std::string all;
    for (const std::string& line : capture.lines()) all += line + "\n";
    return all;
  }();
  for (const std::string& text :
       {"Get start app, name:" + g.name + ", template:" + start.name + "(start-trigger)",
        std::string("INCR inqueue appinst, after:1, <nil>"),
        "update execution status:doing, engine:" + engine() + ", <nil>",
        "add start app([0] start-trigger-" + start.name + "), err:<nil>",
        uid + " inqueue app_inst:0, running app_inst:0, e1:, e2:"}) {
    // The surrounding brackets are part of the search, so each text must be a whole message under
    // this run's uid and not a fragment of a longer one.
    EXPECT_NE(lines.find(" - [" + uid + "] [" + text + "] ## "), std::string::npos) << text << "\n" << lines;
  }
}

TEST_P(JobsTest, ExecutionJobRefusesAStartNodeThatIsNotThere) {
  auto g = Graph({Node("start", "start-trigger")});
  // Changed after the graph is built, so the run is stored and popped normally and only the lookup
  // in the job fails.
  g.start_app_inst_id = "missing";
  std::string uid = Start(g);
  auto popped = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(popped.ok());
  Status st = executionJob(run_ends_, *popped, engine(), slots_);
  EXPECT_EQ(st.message(), "can not find start app");
  EXPECT_EQ(slots_.released, 1);
  EXPECT_EQ(Result(uid).status, "error") << "a run nobody can start must not stay \"todo\"";
  EXPECT_EQ(Runs(uid, "start"), 0u);
  ExpectCountersGone(uid);
}

// The job fails because the run cannot be found, yet it must still give its slot back, or the
// consumer would lose capacity with each stray instance.
TEST_P(JobsTest, AppInstJobDropsAnInstanceOfAnUnknownRun) {
  base::AppData node = Node("start", "start-trigger");
  EXPECT_FALSE(appInstJob(run_ends_, "alice", "no-such-run", engine(), node, slots_).ok());
  EXPECT_EQ(slots_.released, 1);
}

TEST_P(JobsTest, TheFastBudgetDropsAnInstancePastOneMinute) {
  for (int64_t cost : {60000, 60001}) {
    auto g = Graph({Node("start", "start-trigger"), WithRuntime(Node("a", "do-nothing"), "done", "", cost)});
    std::string uid = Start(g);
    Drain();
    const bool dropped = engine() == "fast" && cost > kFastBudgetMs;
    EXPECT_EQ(Runs(uid, "start"), 1u);
    EXPECT_EQ(Result(uid).nodes["start"].status, dropped ? "todo" : "done") << cost;
    EXPECT_EQ(Result(uid).status, dropped ? "error" : "done") << cost;
    ExpectCountersGone(uid);
  }
}

TEST_P(JobsTest, ALockedScriptNodeWaitsForItsLockAndReleasesIt) {
  auto script = engine::OverrideConstructor("script-task", &engine::testing::NewTestNode);
  auto s = Node("S", "script-task", {}, {{"answer", "ran"}});
  s.enable_distributed_lock = true;
  std::string uid = Start(Graph({Node("start", "start-trigger", {"S"}), s}));
  // The same key the job locks for node S, held under a different token, so the job has to wait.
  auto held_elsewhere = lock::NewDistributedLock(lock::DefaultLockKind(), "rdl#7#S", lock::NewLockToken(), 5, false);
  ASSERT_TRUE(held_elsewhere->TryLock().held);
  int polls = 0;
  time_.OnSleep([&](std::chrono::nanoseconds) {
    // The lock is freed during the second sleep. The job's tries go: refused, sleep, refused,
    // sleep, held; hence two polls and a slept time of twice the poll interval.
    if (++polls == 2) (void)held_elsewhere->UnLock();
  });
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(time_.SleptMs(), 2 * kNodeLockPollMs);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  // The answer set on the node comes back as its output, which shows the overridden script node
  // really ran after the wait.
  EXPECT_EQ(out.nodes["S"].output, List<base::Json>{"ran"});
  // A new token cannot take over a lock still held under another, so success here means the job
  // unlocked it.
  auto after = lock::NewDistributedLock(lock::DefaultLockKind(), "rdl#7#S", lock::NewLockToken(), 5, false);
  EXPECT_TRUE(after->TryLock().held) << "the job left its lock behind";
  (void)after->UnLock();
}

// Both conditions are needed for locking: the script type and the flag. Each node here meets just
// one, and keeps the name S so that its key would be the held one. If either tried the lock it
// would have to wait, and the slept time would not be 0.
TEST_P(JobsTest, OnlyLockedScriptNodesTakeTheLock) {
  auto script = engine::OverrideConstructor("script-task", &engine::testing::NewTestNode);
  auto held_elsewhere = lock::NewDistributedLock(lock::DefaultLockKind(), "rdl#7#S", lock::NewLockToken(), 5, false);
  ASSERT_TRUE(held_elsewhere->TryLock().held);
  auto unlocked = Node("S", "script-task");
  auto other = Node("S", "do-nothing");
  other.enable_distributed_lock = true;
  for (const auto& n : {unlocked, other}) {
    std::string uid = Start(Graph({Node("start", "start-trigger", {"S"}), n}));
    EXPECT_EQ(Drain(), 2);
    EXPECT_EQ(Result(uid).status, "done");
  }
  EXPECT_EQ(time_.SleptMs(), 0);
  (void)held_elsewhere->UnLock();
}

// The whole road: the real consumers pop the run and its instances and start these jobs.
TEST_P(JobsTest, TheConsumersRunAWorkflowToItsEnd) {
  // P fans out to A and B, and both lead to J, so J becomes ready through two paths but must be
  // stored and run once.
  auto g = Graph({Node("start", "start-trigger", {"P"}), Node("P", "parallel", {"A", "B"}),
                  Node("A", "do-nothing", {"J"}), Node("B", "do-nothing", {"J"}), Node("J", "do-nothing")});
  // Counts the jobs between entry and return. The status can read "done" while the job that set it
  // is still finishing, so the test waits for zero before it stops the consumers and checks the
  // counters.
  std::atomic<int> in_flight{0};
  std::jthread executions([&](std::stop_token stop) {
    consumeExecution(
        engine(),
        [&](base::WorkflowData d, std::string e, Slot slot) {
          ++in_flight;
          // The slot is moved into the job, which from then on is responsible for releasing it.
          Status st = RunExecutionJob(run_ends_, std::move(d), std::move(e), std::move(slot));
          --in_flight;
          return st;
        },
        ConsumerOptions{stop});
  });
  std::jthread instances([&](std::stop_token stop) {
    consumeAppInst(
        engine(),
        [&](std::string u, std::string uid, std::string e, base::AppData app, models::RunInstanceRows* rows,
            Slot slot) {
          ++in_flight;
          Status st = RunAppInstJob(run_ends_, std::move(u), std::move(uid), std::move(e), std::move(app), rows,
                                    std::move(slot));
          --in_flight;
          return st;
        },
        ConsumerOptions{stop});
  });
  std::string uid = Start(g);
  std::string status;
  // Bounded polling on the real clock: up to 5000 naps of a millisecond. A run that hangs leaves
  // the loop with another status and fails the check below.
  for (int i = 0; i < 5000 && status != "done" && status != "error"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto cached = models::GetExecutionCacheStatus(uid, engine());
    // A failed cache read counts as "not finished yet" and the polling continues.
    status = cached.ok() ? *cached : "";
  }
  while (in_flight > 0) std::this_thread::yield();
  // The stop wakes both from their blocking pops.
  executions.request_stop();
  instances.request_stop();
  executions.join();
  instances.join();
  EXPECT_EQ(status, "done");
  EXPECT_EQ(Runs(uid, "J"), 1u);
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(JobsTest);

// Each step of the execution job failing in turn (the store or a queue refusing): the queued
// count goes back and the run ends "error" with its end time, heard once by the run's end
// listeners (a synchronous caller's answer); nothing is left queued.
class ExecutionJobFailureTest : public EngineTest {
 protected:
  // ASSERT_TRUE in a helper returns only from the helper: the failure is recorded, but the calling
  // test carries on.
  void Sql(const std::string& q) {
    auto r = storage::DefaultDatabase()->Exec(q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.status().message();
  }
  // Puts text where a counter or a list is expected, so the job's next Redis command on that key
  // fails. Needs a pool, which is why the cases using it are marked redis_only.
  void RedisSet(const std::string& key) { ASSERT_TRUE(pool_->Borrow().Command({"SET", key, "x"}).ok()); }
  int64_t Queued(const std::string& uid) {
    auto n = utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid), engine());
    // -1 keeps a failed read apart from a count that really went back to 0.
    return n.ok() ? *n : -1;
  }
  // The stored row as it is (the status cache may say otherwise when the store refused).
  std::pair<std::string, std::string> Row(const std::string& uid) {
    auto r = storage::DefaultDatabase()->QueryRow("select status, end_at from execution where uid=?", {uid});
    return r.ok() ? std::pair{r->Text("status"), r->Text("end_at")} : std::pair<std::string, std::string>{};
  }
};

// The cases follow the job's steps in order, so the expected rows show how far it got: a start
// instance is stored only once the failure comes as late as the push. Two of the six cases need
// Redis; the in-process side runs the other four.
TEST_P(ExecutionJobFailureTest, EveryFailedStepMovesTheCountBackAndEndsTheRun) {
  const std::string app_inst_queue = utils::QueueId(engine(), models::kAppInstQueue);
  struct Case {
    const char* step;
    bool redis_only;  // the in-process counter and queue cannot fail
    std::function<void(const std::string& uid, base::WorkflowData& popped)> inject;
    std::string status;  // of the stored row afterwards
    size_t start_rows;   // start instances stored
  } cases[] = {
      {"start node", false, [](const std::string&, base::WorkflowData& g) { g.start_app_inst_id = "missing"; },
       "error", 0},
      {"queued count", true,
       [&](const std::string& uid, base::WorkflowData&) { RedisSet(utils::GetExecutionInQueueAppInstCountKey(uid)); },
       "error", 0},
      {"doing", false,
       [&](const std::string&, base::WorkflowData&) {
         // Refuses only the change to "doing", so the later change to "error" can still be stored
         // and the run ends.
         Sql("create trigger refuse before update on execution when new.status='doing' "
             "begin select raise(fail, 'refused'); end");
       },
       "error", 0},
      {"start instance", false,
       [&](const std::string&, base::WorkflowData&) {
         Sql("create trigger refuse before insert on app_inst begin select raise(fail, 'refused'); end");
       },
       "error", 0},
      {"push", true, [&](const std::string&, base::WorkflowData&) { RedisSet(app_inst_queue); }, "error", 1},
      // The store refuses the "error" too: the run cannot be ended, but the count still goes back.
      {"every change", false,
       [&](const std::string&, base::WorkflowData&) {
         Sql("create trigger refuse before update on execution begin select raise(fail, 'refused'); end");
       },
       "todo", 0},
  };
  std::map<std::string, std::vector<std::string>> heard;  // uid: the statuses its listeners heard
  run_ends_.Add([&](const models::ExecutionRuntime& run) {
    // Keyed by uid because the listener stays registered across the cases, each of which starts
    // its own run.
    heard[run.Uid].push_back(run.Status);
    return Status();
  });
  int released = 0;
  for (const Case& c : cases) {
    if (c.redis_only && !GetParam().redis) continue;
    std::string uid = Start(Graph({Node("start", "start-trigger", {"x"}), Node("x", "do-nothing")}));
    auto popped = models::GetTodoExecutionData(engine());
    ASSERT_TRUE(popped.ok()) << c.step;
    // Injected after the pop, so storing and popping the run succeed and the fault meets only the
    // job.
    c.inject(uid, *popped);
    EXPECT_FALSE(executionJob(run_ends_, *popped, engine(), slots_).ok()) << c.step;
    // The slot counter is shared by all cases and never reset, so it must grow by exactly one each
    // time.
    EXPECT_EQ(slots_.released, ++released) << c.step;
    // Must go before the next case, whose Start writes to these tables. Not every case creates the
    // trigger, hence "if exists".
    Sql("drop trigger if exists refuse");
    if (pool_) {
      // Removes the text left by the "push" case; otherwise the drain below and the next case's
      // push would fail on it.
      ASSERT_TRUE(pool_->Borrow().Command({"DEL", app_inst_queue}).ok());
    }
    EXPECT_EQ(Queued(uid), 0) << c.step;
    auto [status, end_at] = Row(uid);
    EXPECT_EQ(status, c.status) << c.step;
    EXPECT_EQ(end_at.empty(), c.status != "error") << c.step << " end time: " << end_at;
    EXPECT_EQ(Runs(uid, "start"), c.start_rows) << c.step;
    EXPECT_EQ(DrainInstances(), 0) << c.step << ": nothing of the run may be queued";
    EXPECT_EQ(heard[uid], c.status == "error" ? std::vector<std::string>{"error"} : std::vector<std::string>{})
        << c.step;
  }
}

TEST_P(ExecutionJobFailureTest, ARunThatEndedWhileQueuedIsNotStarted) {
  std::string uid = Start(Graph({Node("start", "start-trigger")}));
  auto popped = models::GetTodoExecutionData(engine());
  ASSERT_TRUE(popped.ok());
  // Ends the run in the store after it was popped, so the popped copy is out of date and the job
  // has to consult the stored row.
  Sql("update execution set status='error', end_at='2026-01-01 00:00:00' where uid='" + uid + "'");
  EXPECT_EQ(executionJob(run_ends_, *popped, engine(), slots_).message(), "execution has already ended");
  EXPECT_EQ(slots_.released, 1);
  // The fixed end time must survive: the refusal may not end the run a second time with a new
  // time.
  EXPECT_EQ(Row(uid), (std::pair<std::string, std::string>{"error", "2026-01-01 00:00:00"}));
  EXPECT_EQ(Queued(uid), 0);
  EXPECT_EQ(Runs(uid, "start"), 0u);
  EXPECT_EQ(DrainInstances(), 0);
}

// The "standard" engine only, once in process and once with Redis.
INSTANTIATE_TEST_SUITE_P(Sides, ExecutionJobFailureTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

}  // namespace
}  // namespace vireon::tasks
