// The example workflows shipped in examples/, imported from their files and run by the real
// nodes through the queues, store and jobs, on both engines, in process and with Redis.
// The scripts run for real (their pauses shortened a hundredfold), and so does the approval of
// "Event gateway", which waits until someone decides or the gateway cancels it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "apps/script/frame.h"
#include "engine/executor.h"
#include "engine/workflow_fixture.h"
#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "models/api.h"
#include "models/approval.h"
#include "models/credential.h"
#include "models/delay.h"
#include "models/workflow.h"
#include "pkg/crontab/scheduler.h"
#include "tasks/chatbot/telegram_updates.h"
#include "tasks/async_job.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "utils/thread_group.h"
#include "utils/timefmt.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// The engine fixture with the real node constructors, a fixed date and a script root of its own.
// Load() reads an example, and Start(), Drain() and Result() carry it through the store. Where an
// example waits, the test advances time_ and ReleaseDue() puts the delayed instance back on the
// queue for DrainInstances().
class ExampleWorkflowsTest : public WorkflowEngineTest {
 protected:
  // nodes_ is filled while EngineTest is constructed, so it can be emptied here, before a run
  // builds its first node. Left in place, the test nodes would answer instead of the scripts and
  // waits these tests want to see at work.
  ExampleWorkflowsTest() { nodes_.reset(); }

  void SetUp() override {
    // Set before the base SetUp() makes time_ the process's clock. The crontab test counts on this
    // moment: from 05:06:07 the next multiple of five minutes is 05:10.
    time_.Set(*utils::ParseLocalTime("2026-03-04 05:06:07"));
    WorkflowEngineTest::SetUp();  // every model's tables; empties the asynchronous API queues too
    apps::script::SetScriptRoot(scripts_.path());
  }
  void TearDown() override {
    // Unset while scripts_ still exists: members are destroyed after TearDown(), so the root does
    // not point at a removed directory.
    apps::script::SetScriptRoot("");
    EngineTest::TearDown();
  }

  // The example as the import stores it, for this side's engine and the test's user.
  base::WorkflowData Load(const std::string& file) {
    // Without the variable the path is relative: examples/ under the working directory.
    const char* root = std::getenv("VIREON_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "") / "examples" / file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    base::WorkflowData g;
    // A file that cannot be read gives empty text and is reported here by name. The expectation
    // does not end the test, so later checks may fail as well.
    EXPECT_TRUE(json::Unmarshal(text.str(), &g).ok()) << file;
    // Both fields replace what the file says. The execution and its queues are addressed by
    // engine(), and Result() looks the run up as alice, so the graph has to agree with them.
    g.engine = engine();
    g.user = "alice";
    // Pauses of seconds become hundredths: the order of the branches stays, the waiting goes.
    static const std::regex sleep(R"(sleep (\d+))");
    // "sleep 2" becomes "sleep 0.02" and "sleep 3" becomes "sleep 0.03", so the longer pause still
    // ends later. Nodes whose code is absent or not a string are passed over, because
    // get<std::string>() needs a string.
    for (base::AppData& a : g.apps) {
      if (a.parameters.is_object() && a.parameters.contains("code") && a.parameters["code"].is_string()) {
        a.parameters["code"] = std::regex_replace(a.parameters["code"].get<std::string>(), sleep, "sleep 0.0$1");
      }
    }
    return g;
  }

  // Puts every delayed instance that is due at the clock's time on the node-instance queue,
  // as the release loops do; answers how many.
  int ReleaseDue() {
    // Whole seconds of the fake clock, so a wait falls due when a test advances time_, however
    // long the test itself takes.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(time_.Now().time_since_epoch()).count();
    int released = 0;
    // Goes round until a round releases nothing. The result counts rounds, not calls: with a pool
    // both calls may succeed in one round and together add one. A failed call counts as nothing
    // released, so an error lets the loop end.
    for (bool more = true; more;) {
      more = false;
      if (pool_) {
        auto m = models::ReleaseExpiredDelayMember(now);
        if (m.ok() && *m) more = true;
      }
      auto r = models::ReleaseExpiredDelayAppInst(now);
      if (r.ok() && *r) more = true;
      if (more) ++released;
    }
    return released;
  }

  // Every node named has run and ended with the status given.
  static void ExpectStatuses(const Outcome& out, const std::map<std::string, std::string>& want) {
    // Nodes missing from want are not looked at; unwanted runs have to be checked with Runs(). The
    // ASSERT leaves this helper alone, and the calling test goes on.
    for (const auto& [id, status] : want) {
      auto it = out.nodes.find(id);
      ASSERT_NE(it, out.nodes.end()) << id;
      EXPECT_EQ(it->second.status, status) << id;
    }
  }

  vireon::testing::TempDir scripts_;
};

TEST_P(ExampleWorkflowsTest, IfElsePicksTheBranchOfTheNumber) {
  // The script picks the number, so the branch can differ between runs; what is expected is worked
  // out from the number seen.
  for (int run = 0; run < 3; ++run) {
    std::string uid = Start(Load("IF-ELSE.json"));
    // start, pick, check and one branch. If both branches were queued there would be five.
    EXPECT_EQ(Drain(), 4);
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done");
    ASSERT_EQ(out.nodes["pick"].output.size(), 1u);
    // The default 0 lies outside 1 to 10, so an output without a number fails the range check
    // instead of passing as "not above".
    const int number = out.nodes["pick"].output[0].value("number", 0);
    ASSERT_TRUE(number >= 1 && number <= 10) << number;
    // The comparison is strict: 5 goes to not_above, 6 goes to above.
    const char* taken = number > 5 ? "above" : "not_above";
    const char* other = number > 5 ? "not_above" : "above";
    ExpectStatuses(out, {{"start", "done"}, {"pick", "done"}, {"check", "done"}, {taken, "done"}});
    EXPECT_EQ(out.nodes["check"].output, List<Json>{number > 5});
    EXPECT_EQ(Runs(uid, other), 0u);
    ExpectCountersGone(uid);
  }
}

TEST_P(ExampleWorkflowsTest, VariableExpressionResolvesTheScriptsOutput) {
  std::string uid = Start(Load("Variable Expression.json"));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  ExpectStatuses(out, {{"produce", "done"}, {"check", "done"}, {"matched", "done"}, {"report", "done"}});
  EXPECT_EQ(Runs(uid, "not_matched"), 0u);
  // The script's arguments, resolved from the earlier node's output, and what it made of them.
  EXPECT_EQ(out.nodes["report"].parameters["params"], (Json{"vireon", "3", "8"}));
  // The arguments went in as the texts "3" and "8" and come back as numbers, which shows that the
  // script itself worked on them.
  EXPECT_EQ(out.nodes["report"].output, (List<Json>{Json{{"name", "vireon"}, {"count", 3}, {"last", 8}}}));
  ExpectCountersGone(uid);
}

TEST_P(ExampleWorkflowsTest, ParallelRunsEachTaskOnce) {
  std::string uid = Start(Load("Parallel.json"));
  EXPECT_EQ(Drain(), 5);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  for (const char* t : {"a", "b", "c"}) {
    std::string id = std::string("slow_") + t;
    EXPECT_EQ(out.nodes[id].status, "done") << id;
    // For 'a' the expected output is task "A" on node slow_a, so an output stored on the wrong
    // node is noticed, not just a missing one.
    EXPECT_EQ(out.nodes[id].output, (List<Json>{Json{{"task", std::string(1, char(std::toupper(*t)))}}})) << id;
    EXPECT_EQ(Runs(uid, id), 1u) << id;
  }
  ExpectCountersGone(uid);
}

TEST_P(ExampleWorkflowsTest, ParallelAndAggregationJoinsOnceEach) {
  std::string uid = Start(Load("Parallel And Aggregation.json"));
  // Ten instances in the whole run. A join started once per incoming branch would run again, with
  // whatever follows it, and raise the count.
  EXPECT_EQ(Drain(), 10);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  for (const char* id : {"join_all", "fork_2", "join_given", "done"}) EXPECT_EQ(Runs(uid, id), 1u) << id;
  EXPECT_EQ(out.nodes["join_all"].output, List<Json>{true});
  EXPECT_EQ(out.nodes["join_given"].output, List<Json>{true});
  ExpectStatuses(out, {{"task_a", "done"}, {"task_d", "done"}, {"done", "done"}});
  ExpectCountersGone(uid);
}

TEST_P(ExampleWorkflowsTest, DelayReleasesEachWaitWhenItIsDue) {
  std::string uid = Start(Load("Delay.json"));
  EXPECT_EQ(Drain(), 3);  // start, fork, at_once; both waits scheduled
  // The clock has not moved since the waits were scheduled, so nothing is due; the pending waits
  // alone keep the run at "doing".
  EXPECT_EQ(ReleaseDue(), 0);
  EXPECT_EQ(Result(uid).status, "doing");

  // One second makes wait_1s due and leaves wait_2s a second short, so exactly one release is
  // expected.
  time_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ReleaseDue(), 1);
  EXPECT_EQ(DrainInstances(), 1);  // wait_1s, the end of its branch
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "doing");
  EXPECT_EQ(Runs(uid, "after_wait"), 0u);

  time_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ReleaseDue(), 1);
  EXPECT_EQ(DrainInstances(), 2);  // wait_2s, after_wait
  // Result() is a snapshot; it has to be read again after more instances have run.
  out = Result(uid);
  EXPECT_EQ(out.status, "done");
  ExpectStatuses(out, {{"wait_1s", "done"}, {"wait_2s", "done"}, {"after_wait", "done"}});
  for (const char* id : {"at_once", "after_wait"}) {
    ASSERT_EQ(out.nodes[id].output.size(), 1u) << id;
    EXPECT_EQ(out.nodes[id].output[0]["ran_at"].get<std::string>().size(), 8u) << "hh:mm:ss";
  }
  // The waits went through the delay store. A node that paused inside its job would show up here
  // as slept milliseconds.
  EXPECT_EQ(time_.SleptMs(), 0);
  ExpectCountersGone(uid);
}

TEST_P(ExampleWorkflowsTest, ErrorHandlerIgnoresTheScriptAndReportsTheException) {
  std::string uid = Start(Load("Error Handler.json"));
  EXPECT_EQ(Drain(), 7);
  Outcome out = Result(uid);
  // The error trigger's branch runs to its end, but that does not turn the failed run into a
  // successful one.
  EXPECT_EQ(out.status, "error");
  ExpectStatuses(out, {{"try_script", "error"}, {"go_on", "done"}, {"fail", "error"}, {"on_error", "done"},
                       {"report", "done"}, {"handled", "done"}});
  ASSERT_EQ(out.nodes["on_error"].output.size(), 1u);
  EXPECT_EQ(out.nodes["on_error"].output[0].value("ErrorAppInstId", ""), "fail");
  // A reference into out.nodes. It stays good while out lives, since looking up or adding other
  // keys does not move the elements of a std::map.
  const Json& args = out.nodes["report"].parameters["params"];
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "Throw exception");
  EXPECT_NE(args[1].get<std::string>().find("this error starts the error trigger"), std::string::npos) << args;
  // An ignored failure keeps its plain text: the script's message, a line break, then the exit
  // status.
  EXPECT_EQ(out.nodes["try_script"].error, "this failure is ignored\nexit status 1");
  ASSERT_EQ(out.nodes["report"].output.size(), 1u);
  EXPECT_EQ(out.nodes["report"].output[0], (Json{{"failed_node", args[0]}, {"error", args[1]}}));
  ExpectCountersGone(uid);
}

TEST_P(ExampleWorkflowsTest, StopExecutionStopsTheRun) {
  std::string uid = Start(Load("Stop execution.json"));
  Drain();
  Outcome out = Result(uid);
  // Drain() keeps popping after the stop node has run, and the instances that end as "done" do not
  // replace the run's "stop".
  EXPECT_EQ(out.status, "stop");
  // The stop cancels nothing: the other branch still runs to its end.
  ExpectStatuses(out, {{"short_task", "done"}, {"stop", "done"}, {"long_task", "done"}});
  EXPECT_EQ(out.nodes["long_task"].output, (List<Json>{Json{{"task", "long"}}}));
  ExpectCountersGone(uid);
}

// Every language: the process scripts, node.js, and the interpreters after the fork.
TEST_P(ExampleWorkflowsTest, ProgramLanguageRunsAllItsLanguages) {
  std::string uid = Start(Load("Program Language.json"));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  ExpectStatuses(out, {{"python", "done"}, {"shell", "done"}, {"php", "done"}, {"javascript", "done"},
                       {"javascript_vm", "done"}, {"lua_vm", "done"}, {"go_vm", "done"}});
  EXPECT_EQ(out.nodes["python"].output[0].value("language", ""), "python3");
  // "previous" holds the python node's language, so this also checks that one script's output
  // reaches the next.
  EXPECT_EQ(out.nodes["shell"].output, (List<Json>{Json{{"language", "shell"}, {"previous", "python3"}}}));
  EXPECT_EQ(out.nodes["php"].output[0].value("language", ""), "php");
  EXPECT_EQ(out.nodes["javascript"].output[0].value("language", ""), "javascript");
  const Json greeting = {{"language", "javascript_vm"}, {"greeting", "hello vireon"}};
  EXPECT_EQ(out.nodes["javascript_vm"].output, List<Json>{greeting});
  EXPECT_EQ(out.nodes["lua_vm"].output, (List<Json>{Json{{"language", "lua_vm"}, {"greeting", "hello vireon"}}}));
  EXPECT_EQ(out.nodes["go_vm"].output, (List<Json>{Json{{"language", "go_vm"}}}));
  ExpectCountersGone(uid);
}

// Started as the published endpoints start them, with the request as trigger data; the
// asynchronous call goes through its own queue and job first.
TEST_P(ExampleWorkflowsTest, PublishedApisRunToTheWorkflowsOutput) {
  struct Case {
    const char* file;
    const char* trigger;
    const char* message;
  };
  // Goes in as the trigger data's text and has to come out unchanged as the output of the api
  // node.
  const Json request = {{"Method", "GET"}, {"Query", {{"name", "vireon"}}}};
  std::map<std::string, std::string> heard;  // by the runs' end listeners, the sync API's among them
  // One listener serves both runs and is added before the first one starts. It writes to heard by
  // reference, which holds because both runs take place inside this test body.
  run_ends_.Add([&heard](const models::ExecutionRuntime& run) {
    heard[run.Uid] = run.Status;
    return Status();
  });
  for (const Case& c : {Case{"Sync API.json", "sync-api", "hello from the synchronous API"},
                        Case{"Async API.json", "async-api", "hello from the asynchronous API"}}) {
    SCOPED_TRACE(c.file);
    // Compared as a std::string, since comparing two char pointers would compare addresses.
    const bool async = std::string(c.trigger) == "async-api";
    std::string uid = Start(Load(c.file), c.trigger, json::Dump(request));
    if (async) {
      auto call = models::PopAsyncAPIExecutionQueue(engine());
      ASSERT_TRUE(call.ok()) << call.status().message();
      // The popped call has to belong to the run just started; a call left over from another run
      // would be caught here.
      EXPECT_EQ(call->Uid, uid);
      ASSERT_TRUE(tasks::asyncExecutionJob(engine(), *call, tasks::Slot()).ok());
    }
    EXPECT_EQ(Drain(), 2);
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done");
    EXPECT_EQ(out.nodes["api"].output, List<Json>{request});
    auto output = models::GetExecutionOutput("alice", uid, engine());
    ASSERT_TRUE(output.ok()) << output.status().message();
    // The output is stored as text, so it is compared with the dumped JSON and not with an object.
    EXPECT_EQ(*output, json::Dump(Json{{"message", c.message}}));
    EXPECT_EQ(heard[uid], "done") << "what follows the end, a waiting caller's answer too, hears the final status";
    ExpectCountersGone(uid);
  }
}

// Imported and enabled as a save stores it; the scheduler on the test's clock starts the run
// through the execution store, which logs it, and the queues run it.
TEST_P(ExampleWorkflowsTest, CrontabFiresOnTheClockAndLogsItsRun) {
  base::WorkflowData g = Load("Crontab.json");
  models::Workflow w;
  w.Name = g.name;
  w.User = "alice";
  w.Enabled = true;
  w.TriggerApp = "crontab";
  w.Engine = engine();
  w.Apps = json::Dump(g);
  {
    auto tx = storage::DefaultDatabase()->Borrow();
    // The workflow row comes first because the crontab row is made from w and needs its new Id.
    // Both are committed together, and the end of the scope gives up the borrowed connection
    // before the scheduler comes to use the database.
    ASSERT_TRUE(tx->Begin().ok());
    auto id = models::CreateWorkflow(*tx, &w);
    ASSERT_TRUE(id.ok()) << id.status().message();
    w.Id = *id;
    ASSERT_TRUE(models::InsertCrontabRow(*tx, w).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  // Declared before subsystems, which keeps a reference to it, and therefore destroyed after it.
  crontab::Scheduler scheduler;
  // The test's scheduler in the place of the process's.
  struct TestScheduler : models::WorkflowSubsystems {
    explicit TestScheduler(crontab::Scheduler& s) : scheduler(s) {}
    Status AddTimerTask(const std::string& name, const std::string& expr, int64_t id,
                        std::function<Status(int64_t)> fn) const override {
      auto task = crontab::NewTask(name, expr, std::move(fn), id);
      // A task is added only if NewTask accepted the expression; otherwise the caller gets the
      // error and the scheduler stays as it was.
      if (task.ok()) scheduler.AddTask(name, *task);
      return task.status();
    }
    crontab::Scheduler& scheduler;
  } subsystems{scheduler};
  models::CreateOrUpdateTimerWorkflow(subsystems, w);
  auto task = scheduler.GetTask(std::to_string(w.Id));
  ASSERT_NE(task, nullptr);
  const std::string cron = std::to_string(w.Id % 60) + " */5 * * * *";
  EXPECT_EQ(task->GetSpec(), cron);
  EXPECT_EQ(utils::FormatLocalTime(task->GetNext()).substr(0, 16), "2026-03-04 05:10");

  scheduler.StartTask();
  // The clock is moved only once the scheduler has settled on it, so that the jump to the due time
  // meets a waiting scheduler.
  ASSERT_TRUE(vireon::testing::Eventually([&] { return time_.Settled(1); }));
  // Read before the clock moves: the cron node's output is compared with it at the end, when the
  // task may already have a later next time.
  const utils::TimePoint due = task->GetNext();
  time_.Set(due);
  auto logged = [&] {
    // A failed query counts as no rows yet, so the wait below simply asks again.
    auto rows = storage::DefaultDatabase()->Query("select * from crontab_log");
    return rows.ok() ? *rows : std::vector<storage::Row>{};
  };
  ASSERT_TRUE(vireon::testing::Eventually([&] { return logged().size() == 1; }));
  scheduler.StopTask();
  // Copied, because logged() returns a temporary vector.
  const storage::Row row = logged()[0];
  EXPECT_EQ(row.Int("workflow_id"), w.Id);
  EXPECT_EQ(row.Text("cron"), cron);
  const std::string uid = row.Text("execution_uid");
  EXPECT_EQ(Drain(), 1);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.nodes["cron"].output, List<Json>{utils::FormatLocalTime(due)});
  ExpectCountersGone(uid);
}

VIREON_ENGINE_SIDES(ExampleWorkflowsTest);

// The event gateway exists on the standard engine only.
class EventGatewayExampleTest : public ExampleWorkflowsTest {};

TEST_P(EventGatewayExampleTest, TheTimerWinsAndCancelsTheWaits) {
  std::string uid = Start(Load("Event gateway.json"));
  EXPECT_EQ(Drain(), 4);  // start, gateway, the callback and the approval, both waiting; the timer is due later
  EXPECT_EQ(Result(uid).status, "doing");
  auto approval = models::GetApproval(uid, "wait_approval", 0);
  ASSERT_TRUE(approval.ok()) << approval.status().message();
  EXPECT_EQ(approval->Status, models::kApprovalPending);
  EXPECT_EQ(approval->Users, "vireon");
  // The timer's whole wait. The callback and the approval have no answer by then, so the timer's
  // branch reaches the gateway's decision first.
  time_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(ReleaseDue(), 1);
  // The cancelled waits are not among the four: they get their status without being queued again.
  EXPECT_EQ(DrainInstances(), 4);  // wait_3s, timer_fired, join, done
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  ExpectStatuses(out, {{"wait_3s", "done"}, {"timer_fired", "done"}, {"join", "done"}, {"done", "done"},
                       {"wait_callback", "cancel"}, {"wait_approval", "cancel"}});
  for (const char* id : {"callback_called", "approval_decided"}) EXPECT_EQ(Runs(uid, id), 0u) << id;
  ExpectCountersGone(uid);
  // The losing approval is cancelled: -100, and its approver can no longer decide it.
  approval = models::GetApproval(uid, "wait_approval", 0);
  ASSERT_TRUE(approval.ok());
  EXPECT_EQ(approval->Status, models::kApprovalCancel);
  // The approver's operation row survives the cancel, so the late decision below is made with an
  // id that exists and is refused because of the approval's state.
  auto ops = models::GetApprovalOperationListByApprovalId(approval->Id);
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_FALSE(models::SubmitApproval((*ops)[0].Id, "vireon", models::kApprovalAgree, "").ok());
  EXPECT_EQ(DrainInstances(), 0) << "nothing resumed";
  EXPECT_EQ(Runs(uid, "approval_decided"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, EventGatewayExampleTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

// "Approval": the script's item and amount fill the request, its approver gets the Telegram
// buttons, and a press of "Approve" by the poll loop continues the run at "approved".
class ApprovalExampleTest : public ExampleWorkflowsTest {
 protected:
  static constexpr const char* kToken = "808:SECRET-approval-example";
  // Stored as the approver's telegram_id, expected as the chat of the request and used as the
  // sender of the press. The three have to agree for the press to count as the approver's.
  static constexpr int64_t kApprover = 4711;

  void SetUp() override {
    // Comes first, because the user and credential rows below need the open store.
    ExampleWorkflowsTest::SetUp();
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kToken, 808, "approval_bot");
    // The offsets belong to the process. One kept from an earlier test could make the poller take
    // update 1 as already handled.
    tasks::chatbot::ClearTelegramOffsets();
    ASSERT_TRUE(db_->Exec("INSERT INTO user (name, telegram_id, enabled) VALUES (?,?,1)",
                          {"vireon", std::to_string(kApprover)})
                    .ok());
    models::Credential c;
    c.User = "alice";
    c.Name = "approvals";
    c.Template = "telegram";
    c.Default = true;
    c.Parameters = json::Dump(Json{{"access_token", kToken}, {"receive_message", "pull"}});
    ASSERT_GT(models::AddCred(c).value, 0);
    // Lets background work finish first, so that it cannot mix with the messages the test counts.
    utils::Background().WaitIdle();
  }
  void TearDown() override {
    // Background work may still use the endpoint, so it has to end before the endpoint is changed
    // back and fake_ is destroyed.
    utils::Background().WaitIdle();
    tasks::chatbot::ClearTelegramOffsets();
    env::RunTimeCmdFlag.TelegramApiEndpoint = std::string(env::kDefaultTelegramApiEndpoint);
    ExampleWorkflowsTest::TearDown();
  }

  vireon::testing::FakeTelegram fake_;
};

TEST_P(ApprovalExampleTest, AnApproversPressContinuesAtApproved) {
  std::string uid = Start(Load("Approval.json"));
  EXPECT_EQ(Drain(), 3);  // start, prepare, the approval, which waits
  ASSERT_EQ(Result(uid).status, "doing");
  auto approval = models::GetApproval(uid, "approve", 0);
  ASSERT_TRUE(approval.ok()) << approval.status().message();
  EXPECT_EQ(approval->Name, "Purchase request: Laptop");
  EXPECT_EQ(approval->Content, "Please approve the purchase of Laptop for 1200 EUR.");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(time_.Now().time_since_epoch()).count();
  EXPECT_EQ(approval->ExpireAt, now + 600);

  auto sent = fake_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params.value("chat_id", int64_t{0}), kApprover);
  EXPECT_EQ(sent[0].params.value("text", ""),
            "【<b>Purchase request: Laptop</b>】\n\nPlease approve the purchase of Laptop for 1200 EUR.");
  const Json buttons = sent[0].params["reply_markup"]["inline_keyboard"][0];
  ASSERT_EQ(buttons.size(), 2u) << sent[0].params.dump();
  EXPECT_EQ(buttons[0].value("text", ""), "Approve");
  EXPECT_EQ(buttons[1].value("text", ""), "Reject");

  // The approver presses "Approve"; the poll loop takes the press (a credential without chatbots).
  const Json chat = {{"id", kApprover}, {"type", "private"}};
  // The press is built from what the bot really sent, its message id and the first button's
  // callback data, so it also proves that the poller understands the buttons sent out.
  fake_.QueueUpdate(kToken, {{"update_id", 1},
                             {"callback_query",
                              {{"id", "q-approve"},
                               {"from", {{"id", kApprover}, {"is_bot", false}}},
                               {"message",
                                {{"message_id", sent[0].result["message_id"]},
                                 {"date", now},
                                 {"chat", chat}}},
                               {"data", buttons[0].value("callback_data", "")}}}});
  tasks::chatbot::PollOptions o;
  // Holds the poller at the second in which the request was made, 600 seconds before the approval
  // expires.
  o.now = [now] { return now; };
  o.long_poll_seconds = 0;
  tasks::chatbot::TelegramPoller(std::move(o)).Pass();
  // The fake keeps the earlier calls, so the request is still at 0 and the answer to the press is
  // at 1.
  sent = fake_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].params.value("text", ""), "You submit:yes");

  EXPECT_EQ(DrainInstances(), 2);  // the approval again, then "approved"
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.error;
  ExpectStatuses(out, {{"approve", "done"}, {"approved", "done"}});
  for (const char* id : {"rejected", "timed_out"}) EXPECT_EQ(Runs(uid, id), 0u) << id;
  ASSERT_EQ(out.nodes["approve"].output.size(), 1u);
  EXPECT_EQ(out.nodes["approve"].output[0]["approval"]["status"], models::kApprovalAgree);
  ExpectCountersGone(uid);
}

INSTANTIATE_TEST_SUITE_P(Sides, ApprovalExampleTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

}  // namespace
}  // namespace vireon::engine::testing
