// What saving, enabling and deleting a workflow registers for its trigger, observed through
// the subsystems the trigger kinds and the handlers are wired with, on a real SQLite store.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/api_wiring.h"
#include "controllers/daemon_controller.h"
#include "controllers/sync_api_calls.h"
#include "controllers/trigger_kind.h"
#include "controllers/workflow_controller.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/db_util.h"
#include "models/models.h"
#include "models/workflow.h"
#include "pkg/socket/socket.h"
#include "testing/process.h"
#include "testing/databases.h"
#include "testing/temp_dir.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

using json::Json;

// The subsystems of a test: each call recorded, the socket row's store failing when told to.
class RecordingSubsystems : public models::WorkflowSubsystems {
 public:
  using Record = std::function<void(const std::string& what, int64_t id)>;
  explicit RecordingSubsystems(Record record) : record_(std::move(record)) {}

  // The task name is parsed as a number, so it has to be the workflow id in decimal; std::stoll
  // throws on text that does not begin with a number. The expression becomes part of the recorded
  // text, which lets a test check the exact schedule. The callback is dropped, so no task fires
  // during a test.
  Status AddTimerTask(const std::string& name, const std::string& expr, int64_t, std::function<Status(int64_t)>) const override {
    record_("timer+" + expr, std::stoll(name));
    return Status();
  }
  void DeleteTimerTask(const std::string& name) const override { record_("timer-", std::stoll(name)); }
  // The call is recorded before socket_error is answered, so a failing store still appears in the
  // list. With the default Status it succeeds, and a test sets the member to make this step fail.
  Status StoreSocketListener(int64_t id) const override {
    record_("socket-add", id);
    return socket_error;
  }
  Status StartSocketListener(int64_t id) const override {
    record_("socket-start", id);
    return Status();
  }
  void StopSocketListener(int64_t id) const override { record_("socket-stop", id); }
  // Because the restart runs inline, the socket-start it leads to is already recorded when the
  // handler returns, and a test can compare the list right after Call.
  void RestartSocketListenerLater(std::function<void()> restart) const override { restart(); }  // no waiting here
  void EnableOrDisableDaemon(int64_t id, bool on) const override { record_(on ? "daemon-on" : "daemon-off", id); }
  void CreateOrUpdateDaemonList(int64_t id, int64_t n) const override { record_("daemons-" + std::to_string(n), id); }
  Status StopDaemonByWorkflowId(int64_t id) const override {
    record_("daemon-stop", id);
    return Status();
  }
  void StartRedisListListener(const models::Workflow& w) const override { record_("redis-on", w.Id); }
  void StopRedisListListener(int64_t id) const override { record_("redis-off", id); }
  Status RegisterOrUpdateGoPlugin(const std::string& user, int64_t id, const std::string& node, const std::string& file,
                                  const std::string& md5) const override {
    // An unset std::function throws when called, so it is tested first. Tests that do not care
    // about plug-ins leave go_plugin empty and get success.
    return go_plugin ? go_plugin(user, id, node, file, md5) : Status();
  }

  Status socket_error;
  std::function<Status(const std::string&, int64_t, const std::string&, const std::string&, const std::string&)>
      go_plugin;

 private:
  Record record_;
};

class WorkflowTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Databases and models sit in process-wide registries, so both are emptied before this test
    // fills them. The order below matters: the schema is created from the registered models, so
    // RegisterModels has to come before CreateRegisteredSchema.
    storage::ResetDatabases();
    storage::Models().Clear();
    ASSERT_TRUE(models::RegisterModels().ok());
    auto db = storage::testing::OpenTestSqlite(dir_);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    // The raw pointer is taken before ownership moves into the registry under "default". It stays
    // usable until TearDown resets the databases, so tests can query the same store the handlers
    // write to.
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());

    // As start-up registers the kinds, with this test's subsystems.
    RegisterBuiltinTriggerKinds(subsystems_);
  }
  void TearDown() override {
    // Background work may still use the trigger kinds or the store, so it has to finish before
    // either is taken away. The kinds are reset next because they hold on to subsystems_, a member
    // of this fixture.
    utils::Background().WaitIdle();
    ResetTriggerKinds();
    models::SetPluginRoot("");
    storage::ResetDatabases();
    storage::Models().Clear();
  }

  void Record(const std::string& what, int64_t id) {
    // Calls can arrive from background threads as well as from the test's own, so the list is
    // changed under the lock.
    std::lock_guard lock(mu_);
    calls_.push_back(what + " " + std::to_string(id));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    // Taking the list also empties it, so each comparison sees just the calls made since the
    // previous TakeCalls. A bare TakeCalls() in a test drops what its preparation recorded.
    return std::exchange(calls_, {});
  }

  // Calls a handler as the user, wired with the test's subsystems; answers the reply body.
  std::string Call(void (*handler)(BaseController&), const std::string& user, const std::string& body) {
    // Each call gets a fresh context and session, so nothing carries over between requests except
    // the store, the registries and the wiring. The user is set directly on the controller, with
    // no login step, which makes acting as "bob" a matter of one argument.
    http::Context ctx;
    ctx.request.body = body;
    ctx.request.remote_ip = "127.0.0.1";
    http::Session session(nullptr, "", {}, true);
    BaseController c(ctx, session);
    c.User = user;
    c.wiring = &wiring_;
    handler(c);
    return ctx.response.body;
  }
  int64_t Create(const std::string& user, const std::string& body) {
    // This uses EXPECT because ASSERT cannot be used in a function that returns a value. An
    // unparsable body or an error reply gives 0, so the test runs on with an id that matches no
    // workflow.
    auto j = json::Parse(Call(WorkflowController::Create, user, body));
    EXPECT_TRUE(j.ok() && (*j)["response"].contains("id")) << body;
    return j.ok() ? (*j)["response"].value("id", int64_t{0}) : 0;
  }
  static std::string Graph(const std::string& templ, const std::string& params = "{}", int64_t id = 0,
                           const std::string& name = "w") {
    // The graph has a single app node, whose template is therefore the trigger. An id of 0 is what
    // the creating calls send, while Modify passes the id of a stored workflow. Template, name and
    // parameters are pasted in unescaped, so params must itself be valid JSON.
    return R"({"workflowId":)" + std::to_string(id) + R"(,"name":")" + name +
           R"(","desc":"","engine":"standard","apps":[{"instId":"t","name":"t","positions":[1,2],"template":")" + templ +
           R"(","parameters":)" + params + "}]}";
  }
  static std::string Id(int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }
  int64_t Count(const std::string& sql) {
    // The query has to name its count "cnt". A failed query gives -1, so it cannot pass for a
    // table with no matching rows.
    auto r = db_->QueryRow(sql);
    return r.ok() ? r->Int("cnt") : -1;
  }

  // Replies are compared byte for byte. A success ends in a newline, while the error replies
  // spelled out in the tests have none.
  static constexpr const char* kOk = "{\"response\":{}}\n";
  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> calls_;
  // The lambda reaches mu_ and calls_ through this, and wiring_ refers to subsystems_. Members are
  // built in declaration order and destroyed in reverse, so what is referred to must stay above
  // what refers to it.
  RecordingSubsystems subsystems_{[this](const std::string& what, int64_t id) { Record(what, id); }};
  SyncApiCalls sync_calls_;
  const ApiWiring wiring_{subsystems_, sync_calls_};
};

using Calls = std::vector<std::string>;

TEST_F(WorkflowTriggers, CronTasksFollowTheEnabledFlagAndTheTrigger) {
  const int64_t id = Create("alice", Graph("crontab", R"({"expr":"*/5 * * * *"})"));
  ASSERT_GT(id, 0);
  const std::string s = std::to_string(id % 60) + " ";
  EXPECT_EQ(TakeCalls(), Calls{}) << "stored disabled: no cron task";
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=0 and cron='" + s + "*/5 * * * *'"), 1);

  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/7 * * * *"})", id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{}) << "a disabled workflow registers none";

  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{"timer+" + s + "*/7 * * * * " + std::to_string(id)});

  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/9 * * * *"})", id)), kOk);
  // Saving an enabled workflow registers the task again under the same name, with no timer- in
  // between. The added parentheses keep commas inside the braces from splitting the macro's
  // arguments; a list with one entry does without them.
  EXPECT_EQ(TakeCalls(), (Calls{"timer+" + s + "*/9 * * * * " + std::to_string(id)}));

  // crontab -> socket: the cron task goes, the listener is (re)started under the enabled flag.
  const std::string n = " " + std::to_string(id);
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("socket", "{}", id)), kOk);
  // The old trigger lets go of its task before the new one acts. The socket side then stops,
  // stores and starts, and the stop is recorded even though this workflow had no listener yet.
  EXPECT_EQ(TakeCalls(), (Calls{"timer-" + n, "socket-stop" + n, "socket-add" + n, "socket-start" + n}));
  EXPECT_EQ(Count("select count(*) as cnt from crontab"), 0);

  // socket -> crontab: the listener stops, the cron task comes back.
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/5 * * * *"})", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"socket-stop" + n, "timer+" + s + "*/5 * * * *" + n}));
  // The crontab row was deleted by the switch to socket, so this is a new row. It is created with
  // enabled=1 because the workflow kept its flag through both trigger changes.
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=1"), 1);

  // Enabling twice returns every derived row to the first state.
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{"timer-" + n});
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=0"), 1);
}

TEST_F(WorkflowTriggers, ExpressionsTheSchedulerCannotRunAreRefused) {
  auto refused = [](const std::string& message) {
    // The message is pasted into the JSON without escaping, so a case can use only texts free of
    // quotes and backslashes.
    return R"({"response":{"error":{"code":"requestError.invalidParams","message":")" + message + R"("}}})";
  };
  struct Case {
    const char* trigger;
    const char* expr;
    std::string error;
  };
  // The two triggers report errors in different words, so each case pins the trigger as well as
  // the text. In a five-field crontab expression the first field is the minute: "0 60 * * *" is
  // minute 0 and hour 60, hence the hour error. With six fields the first is the second, so "0
  // 30-10 * * * *" fails on its minute range. "@daily" counts as one field for crontab.
  const Case cases[] = {
      {"crontab", "*/5 * * *", "Expected 5/6 fields(second minute hour day month week), found 4: */5 * * *"},
      {"crontab", "@daily", "Expected 5/6 fields(second minute hour day month week), found 1: @daily"},
      {"crontab", "0 60 * * *", "hour field(60) invalid"},
      {"crontab", "*/0 * * * *", "minute field(*/0) invalid"},
      {"crontab", "0 30-10 * * * *", "Beginning of range (30) beyond end of range (10): 30-10"},
      {"rss-trigger", "*/0 * * * * *", "Step of range (0) must be positive: */0"},
      {"rss-trigger", "@every 5s", "Unrecognized descriptor: @every 5s"},
      {"rss-trigger", "* * * *", "Expected 5 or 6 fields, found 4: * * * *"},
  };
  for (const Case& c : cases) {
    const std::string params = R"({"expr":")" + std::string(c.expr) + R"("})";
    EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph(c.trigger, params, 0, "bad")), refused(c.error))
        << c.trigger << " " << c.expr;
  }
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='bad'"), 0);
  EXPECT_TRUE(Call(WorkflowController::Create, "alice", Graph("rss-trigger", R"({"expr":"@hourly"})")).find("error") ==
              std::string::npos) << "the scheduler's descriptors serve the feed trigger";

  // A save of an enabled workflow keeps what was stored.
  const int64_t id = Create("alice", Graph("crontab", R"({"expr":"*/5 * * * *"})"));
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  TakeCalls();
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"0 24 * * *"})", id)),
            refused("hour field(24) invalid"));
  // The expression is refused before anything is released or registered, so the task already
  // running keeps its old schedule. An empty list proves that no timer- slipped out ahead of the
  // error.
  EXPECT_EQ(TakeCalls(), Calls{});
  // The pattern starts with a wildcard because the seconds field in front depends on the workflow
  // id.
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=1 and cron like '% */5 * * * *'"), 1);

  // A definition stored before the check existed is not enabled.
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  TakeCalls();
  ASSERT_TRUE(db_->Exec("update workflow set apps=? where id=?",
                        {models::GetWorkflowById(id)->Apps.replace(models::GetWorkflowById(id)->Apps.find("*/5"), 3, "*/0"), id})
                  .ok());
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), refused("minute field(*/0) invalid"));
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_FALSE(*models::GetWorkflowEnabled(id));
}

TEST_F(WorkflowTriggers, EnableStartsAndStopsListenersAndDaemons) {
  const int64_t daemon = Create("alice", Graph("daemon"));
  const int64_t redis = Create("alice", Graph("redis-trigger"));
  const int64_t socket = Create("alice", Graph("socket"));
  // Creating a socket workflow already stores its listener row, so the calls recorded so far are
  // dropped before the toggles are compared.
  TakeCalls();
  // Each id occurs twice: the first round switches the three workflows on, the second switches
  // them off again in the same order. For the socket this is a plain start and stop, without the
  // socket-add that a save makes.
  for (int64_t id : {daemon, redis, socket, daemon, redis, socket})
    EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-on " + std::to_string(daemon), "redis-on " + std::to_string(redis),
                                "socket-start " + std::to_string(socket), "daemon-off " + std::to_string(daemon),
                                "redis-off " + std::to_string(redis), "socket-stop " + std::to_string(socket)}));
  // The lookup is bound to the user, so another user's id reads as a missing row. It fails before
  // the daemon is touched, as the empty list afterwards shows.
  EXPECT_EQ(Call(WorkflowController::Enable, "bob", Id(daemon)), R"({"response":{"error":{"code":"internalError","message":"no row found"}}})");
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(WorkflowTriggers, DeleteCleansUpOnlyTheCallersWorkflows) {
  const int64_t own = Create("alice", Graph("redis-trigger"));
  const int64_t foreign = Create("bob", Graph("redis-trigger"));
  TakeCalls();
  // One request names a workflow of the caller and one of somebody else. The foreign id is passed
  // over without an error: the reply is still a success, its row stays, and its listener gets no
  // redis-off.
  EXPECT_EQ(Call(WorkflowController::Delete, "alice", R"({"ids":[)" + std::to_string(own) + "," + std::to_string(foreign) + "]}"), kOk);
  const std::string n = " " + std::to_string(own);
  EXPECT_EQ(TakeCalls(), (Calls{"redis-off" + n}));
  EXPECT_EQ(Count("select count(*) as cnt from workflow"), 1);
  EXPECT_TRUE(models::GetWorkflowByUser(foreign, "bob").ok());
}

TEST_F(WorkflowTriggers, FailuresBeforeAndAfterTheCommit) {
  // The socket row is stored after the commit. An error there reaches the caller but can no longer
  // undo the workflow row, unlike the chatbot failure further down, which happens inside the
  // transaction.
  subsystems_.socket_error = Status::Error("port busy");
  EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph("socket", "{}", 0, "sock")),
            R"({"response":{"error":{"code":"internalError","message":"port busy"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='sock' and enabled=0"), 1) << "stored before the failure";

  // The chatbot rows are written inside the transaction: a bot that cannot be stored (here: no
  // Telegram credential to bind it to) rolls the save back.
  EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph("telegram-bot-trigger", "{}", 0, "bot")),
            R"({"response":{"error":{"code":"internalError","message":"no default telegram credential found!"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='bot'"), 0) << "rolled back";
}

TEST_F(WorkflowTriggers, ChatCommandsAreRegisteredWithTheSave) {
  const int64_t id = Create("alice", Graph("rpa-cmd-trigger", R"({"keyword":"^go"})", 0, "rpa"));
  EXPECT_EQ(Count("select count(*) as cnt from chatbot where bot='rpa-cmd' and keyword='^go' and workflow_id=" +
                  std::to_string(id)),
            1);
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("rpa-cmd-trigger", R"({"keyword":"^stop"})", id, "rpa")),
            kOk);
  // One row after the modify means that the old command was replaced. If it had been kept beside
  // the new one, the count would be 2 and "^go" would still be registered.
  EXPECT_EQ(Count("select count(*) as cnt from chatbot where workflow_id=" + std::to_string(id)), 1);
  EXPECT_EQ(Count("select count(*) as cnt from chatbot where keyword='^stop'"), 1);

  EXPECT_EQ(Call(WorkflowController::Create, "alice",
                 Graph("telegram-bot-trigger", R"({"command":"/demo"})", 0, "tg")),
            R"({"response":{"error":{"code":"internalError","message":"no default telegram credential found!"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='tg'"), 0) << "rolled back";
}

// A kind that records its steps, with the stored enabled flag where it matters, and fails
// the steps it is told to.
class RecordingKind : public TriggerKind {
 public:
  // The list and its mutex are borrowed from the fixture, so two kinds can write into one sequence
  // and their relative order can be checked. The fixture has to outlive the kind's use.
  RecordingKind(std::string name, std::vector<std::string>* calls, std::mutex* mu) : name_(std::move(name)), calls_(calls), mu_(mu) {}
  // The previous trigger is empty when a workflow is created, so the entry is then "prepare " with
  // a trailing space. The expected lists have to keep that space.
  Status Prepare(TriggerSave& s) override { return Note("prepare " + s.previous_trigger); }
  Status Store(storage::Session& tx, TriggerSave& s) override {
    // Its own row on the save's session: it must vanish with a rollback.
    auto r = tx.Exec("INSERT INTO voice_assistant_cmd (workflow_id, user, pattern, cmd) VALUES (?,?,?,?)",
                     {s.row.Id, s.user, "", name_});
    // The insert comes before Note, so a "store" told to fail has already written its row. That
    // gives the rollback something to remove, which Rows then checks.
    if (!r.ok()) return r.status();
    return Note("store");
  }
  // The row already carries the new trigger at this point, so the entry names where the workflow
  // is going. On a change from socket to redis-trigger it reads "release for redis-trigger".
  Status Release(storage::Session&, TriggerSave& s) override { return Note("release for " + s.row.TriggerApp); }
  void Left(const TriggerSave&) override { Note("left"); }
  Status Saved(const TriggerSave& s) override { return Note("saved " + std::string(s.row.Enabled ? "on" : "off")); }
  // The flag is read back from the store, not from w, because the question is whether it was
  // already written when this step ran. Switched, in contrast, notes the value it is handed.
  Status Enable(const models::Workflow& w) override { return Note("enable stored=" + Flag(w.Id)); }
  void Disable(const models::Workflow& w) override { Note("disable stored=" + Flag(w.Id)); }
  void Switched(const models::Workflow& w) override { Note("switched " + std::string(w.Enabled ? "on" : "off")); }
  void Deleted(const models::Workflow& w) override { Note("deleted " + Flag(w.Id)); }

  std::string fail;  // the step that answers an error

 private:
  static std::string Flag(int64_t id) {
    auto e = models::GetWorkflowEnabled(id);
    // Any failed read counts as "gone", which is how a step that runs after the row's deletion is
    // told apart from one that runs before it.
    return !e.ok() ? "gone" : *e ? "1" : "0";
  }
  Status Note(const std::string& what) {
    // The first word is the step's name: "saved on" gives "saved", and "store", having no space,
    // is kept whole. It is compared with fail, and since a step's name is not empty, an empty fail
    // makes nothing fail.
    const std::string step = what.substr(0, what.find(' '));
    {
      std::lock_guard lock(*mu_);
      // The entry is added before the result is decided, so a failing step is still listed as
      // having been reached.
      calls_->push_back(name_ + ":" + what);
    }
    return step == fail ? Status::Error(name_ + " " + step + " failed") : Status();
  }
  std::string name_;
  std::vector<std::string>* calls_;
  std::mutex* mu_;
};

class WorkflowTriggerKinds : public WorkflowTriggers {
 protected:
  void SetUp() override {
    // The base registers the built-in kinds first, and the registrations below then take over
    // three template names. Reversing the order would put the built-in kinds back in their place.
    WorkflowTriggers::SetUp();
    a_ = std::make_shared<RecordingKind>("A", &calls_, &mu_);
    b_ = std::make_shared<RecordingKind>("B", &calls_, &mu_);
    // One object serves two names, so a change from daemon to socket stays within the kind, while
    // a change to redis-trigger crosses from A to B.
    RegisterTriggerKind({"daemon", "socket"}, a_);
    RegisterTriggerKind({"redis-trigger"}, b_);
  }
  int64_t Rows(const std::string& cmd) {
    return Count("select count(*) as cnt from voice_assistant_cmd where cmd='" + cmd + "'");
  }
  std::shared_ptr<RecordingKind> a_, b_;
};

TEST_F(WorkflowTriggerKinds, EachEndpointCallsTheKindsStepsInOrder) {
  const int64_t id = Create("alice", Graph("daemon"));
  EXPECT_EQ(TakeCalls(), (Calls{"A:prepare ", "A:store", "A:saved off"}));
  EXPECT_EQ(Rows("A"), 1);

  // Within the kind (one kind under two names) nothing is released.
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("socket", "{}", id)), kOk);
  // Both names lead to the same kind, so neither "release" nor "left" appears, although the
  // trigger's name did change.
  EXPECT_EQ(TakeCalls(), (Calls{"A:prepare daemon", "A:store", "A:saved off"}));

  // To another kind: the old one lets go inside the transaction and after the commit.
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("redis-trigger", "{}", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"B:prepare socket", "A:release for redis-trigger", "B:store", "A:left", "B:saved off"}));

  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"B:enable stored=0", "B:switched on"})) << "started before the flag is stored";
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("redis-trigger", "{}", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"B:prepare redis-trigger", "B:store", "B:saved on"}));
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  // The kind sees stored=0 both when starting and when stopping. Starting comes before the flag is
  // written and stopping comes after, so a failed start leaves nothing to take back in the store.
  EXPECT_EQ(TakeCalls(), (Calls{"B:disable stored=0", "B:switched off"})) << "stopped after the flag is stored";

  EXPECT_EQ(Call(WorkflowController::Delete, "alice", R"({"ids":[)" + std::to_string(id) + "]}"), kOk);
  // The step runs once the row is gone, so a kind has to work from the workflow it is handed and
  // cannot look it up again.
  EXPECT_EQ(TakeCalls(), (Calls{"B:deleted gone"}));

  // A template no kind registered: the defaults, and the save works.
  ResetTriggerKinds();
  EXPECT_GT(Create("alice", Graph("start-trigger")), 0);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(WorkflowTriggerKinds, AFailingStepInsideTheTransactionRollsTheSaveBack) {
  a_->fail = "store";
  EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph("daemon", "{}", 0, "first")),
            R"({"response":{"error":{"code":"internalError","message":"A store failed"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow"), 0);
  EXPECT_EQ(Rows("A"), 0) << "the kind's row went with the rollback";

  a_->fail = "";
  const int64_t id = Create("alice", Graph("daemon", "{}", 0, "first"));
  b_->fail = "store";
  TakeCalls();
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("redis-trigger", "{}", id, "second")),
            R"({"response":{"error":{"code":"internalError","message":"B store failed"}}})");
  // Release and store ran inside the transaction, so their changes could be undone. The missing
  // "left" and "saved" show that steps acting outside the store wait for a commit that did not
  // happen.
  EXPECT_EQ(TakeCalls(), (Calls{"B:prepare daemon", "A:release for redis-trigger", "B:store"})) << "nothing after the commit";
  EXPECT_EQ(models::GetWorkflow(id)->Name, "first");
  EXPECT_EQ(models::GetWorkflow(id)->TriggerApp, "daemon");
  EXPECT_EQ(Rows("B"), 0);

  b_->fail = "prepare";
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("redis-trigger", "{}", id, "second")),
            R"({"response":{"error":{"code":"requestError.invalidParams","message":"B prepare failed"}}})");
  EXPECT_EQ(TakeCalls(), (Calls{"B:prepare daemon"}));
}

// Enabling publishes and stores the flag only once the plug-ins are built and the trigger is
// started; either failing leaves the workflow disabled.
TEST_F(WorkflowTriggerKinds, EnablingWaitsForThePlugInsAndTheTrigger) {
  const int64_t id = Create("alice", Graph("daemon"));
  auto apps = json::Parse(models::GetWorkflow(id)->Apps);
  ASSERT_TRUE(apps.ok());
  (*apps)["apps"].push_back({{"instId", "p"}, {"name", "p"}, {"positions", {1, 2}}, {"template", "go-plugin"}, {"parameters", {{"code", "package main"}}}});
  // The plug-in node is written straight into the table, past Modify and the trigger steps a save
  // would run. Enable then finds it in the stored definition.
  ASSERT_TRUE(db_->Exec("update workflow set apps=? where id=?", {json::Dump(*apps), id}).ok());
  models::SetPluginRoot(dir_.path());
  Status build = Status::Error("build failed");
  // The lambda holds build by reference, so assigning to build later changes what the next compile
  // answers without installing the function again.
  subsystems_.go_plugin = [&](const std::string&, int64_t wid, const std::string&, const std::string&,
                              const std::string&) {
    // The stored flag is read in the middle of the build. An entry with stored=0 shows that the
    // workflow was not yet marked enabled while its plug-in was being compiled.
    Record("compile stored=" + std::to_string(*models::GetWorkflowEnabled(wid) ? 1 : 0), wid);
    return build;
  };
  TakeCalls();
  const std::string n = " " + std::to_string(id);

  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)),
            R"({"response":{"error":{"code":"internalError","message":"build failed"}}})");
  EXPECT_EQ(TakeCalls(), Calls{"compile stored=0" + n});
  EXPECT_FALSE(*models::GetWorkflowEnabled(id));

  build = Status();
  a_->fail = "enable";
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)),
            R"({"response":{"error":{"code":"internalError","message":"A enable failed"}}})");
  // The plug-in is built again on this second attempt, and the trigger's start follows it. When
  // that start fails, neither "switched" nor "disable" is recorded and the flag stays 0, so the
  // next Enable is again an attempt to switch on.
  EXPECT_EQ(TakeCalls(), (Calls{"compile stored=0" + n, "A:enable stored=0"}));
  EXPECT_FALSE(*models::GetWorkflowEnabled(id));

  a_->fail = "";
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"compile stored=0" + n, "A:enable stored=0", "A:switched on"}));
  EXPECT_TRUE(*models::GetWorkflowEnabled(id));
}

// By default the restart waits on the process's runner, and a shutdown ends the wait.
TEST_F(WorkflowTriggers, TheDelayedSocketRestartEndsWithTheShutdown) {
  std::atomic<bool> ran{false};
  models::NoWorkflowSubsystems().RestartSocketListenerLater([&] { ran = true; });
  // One running task shows that the restart is waiting in the background. Without this check the
  // test would also pass if the restart had simply been dropped.
  EXPECT_EQ(utils::Background().Running(), 1u);
  utils::Background().StopAndJoin();
  // The runner belongs to the whole process and TearDown uses it as well, so it has to accept work
  // again after being stopped here.
  utils::Background().Reopen();
  EXPECT_FALSE(ran.load());
}

TEST_F(WorkflowTriggers, ARefusedTokenLeavesBothCacheEntriesForgotten) {
  auto api = [](const std::string& function, int64_t id) {
    // A token is built from the upper-case method, the user, the module and the function. For
    // "one" that is "GET /v1/api/alice/m/one".
    return Graph("sync-api", R"({"method":"get","module":"m","function":")" + function + R"("})", id);
  };
  const int64_t first = Create("alice", api("one", 0));
  const int64_t second = Create("alice", api("two", 0));
  ASSERT_GT(second, 0);
  EXPECT_TRUE(models::Endpoints().HasToken("GET /v1/api/alice/m/one"));
  EXPECT_TRUE(models::Endpoints().HasToken("GET /v1/api/alice/m/two"));
  // The second workflow asks for the token that the first one holds. The save is refused, yet the
  // cache forgets both the wanted token and the second one's own, while the stored rows keep
  // theirs.
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", api("one", second)),
            R"({"response":{"error":{"code":"requestError.invalidParams","message":"GET /v1/api/alice/m/one is existed, use another"}}})");
  EXPECT_FALSE(models::Endpoints().HasToken("GET /v1/api/alice/m/one"));
  EXPECT_FALSE(models::Endpoints().HasToken("GET /v1/api/alice/m/two"));
  EXPECT_EQ(models::GetWorkflow(second)->TriggerToken, "GET /v1/api/alice/m/two") << "the row is unchanged";
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", api("one", first)), kOk) << "its own token is no conflict";
}

TEST_F(WorkflowTriggers, ListTimesAreLocalTimesOfTheStoredUtcTexts) {
  const int64_t id = Create("alice", Graph("start-trigger"));
  ASSERT_TRUE(db_->Exec("update workflow set create_at='2026-01-02 03:04:05', update_at='2026-01-02 23:30:00' "
                        "where id=?", {id})
                  .ok());
  const char* old = std::getenv("TZ");
  // The value is copied because the text getenv points to may change once setenv is called.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-3", 1);
  ::tzset();
  std::string body = Call(WorkflowController::List, "alice", "{}");
  // The zone is restored before any assertion can leave the test, and a variable that was unset is
  // removed, not set to an empty text. The tzset after it makes the C library take up the change.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  auto j = json::Parse(body);
  ASSERT_TRUE(j.ok()) << body;
  const Json& item = (*j)["response"]["list"][0];
  // In a POSIX zone the sign is reversed, so "UTC-3" lies three hours east of UTC. 03:04:05
  // becomes 06:04:05, and 23:30 in the next check moves on to 02:30 of the following day.
  EXPECT_EQ(item["createAt"], "2026-01-02T06:04:05+03:00");
  EXPECT_EQ(item["updateAt"], "2026-01-03T02:30:00+03:00");
}

TEST_F(WorkflowTriggers, TriggerAddressesInTheList) {
  // The host ends in a slash and the token's path begins with one, so this setting checks how the
  // two are joined. It is global, so it is set back before the first assertion.
  env::RunTimeCmdFlag.PublicHost = "http://h:1/";
  Create("alice", Graph("sync-api", R"({"method":"get","module":"m","function":"f"})", 0, "api"));
  Create("alice", Graph("crontab", R"({"expr":"* * * * *"})", 0, "cron"));
  // A limit of 0 and a negative offset still list both workflows, so these values neither fail nor
  // cut the result short.
  std::string body = Call(WorkflowController::List, "alice", R"({"limit":0,"offset":-5})");
  env::RunTimeCmdFlag.PublicHost = "http://localhost";
  auto j = json::Parse(body);
  ASSERT_TRUE(j.ok()) << body;
  const Json& list = (*j)["response"]["list"];
  ASSERT_EQ(list.size(), 2u) << body;
  // The list runs from newest to oldest: the crontab workflow was created second and comes first.
  // It has no address, so its token stays empty and does not become the bare host.
  EXPECT_EQ(list[0]["name"], "cron");
  EXPECT_EQ(list[0]["triggerToken"], "");
  EXPECT_EQ(list[1]["triggerToken"], "http://h:1/v1/api/alice/m/f") << "no doubled slash";
}


TEST_F(WorkflowTriggers, DaemonStartAndStopActOnTheCallersWorkflowOnly) {
  const int64_t id = Create("alice", Graph("daemon"));
  TakeCalls();
  const std::string body = R"({"workflowId":)" + std::to_string(id) + "}";
  EXPECT_EQ(Call(DaemonController::Stop, "bob", body),
            R"({"response":{"error":{"code":"permissionDenied","message":"No Permission"}}})");
  EXPECT_EQ(Call(DaemonController::Start, "bob", body),
            R"({"response":{"error":{"code":"permissionDenied","message":"No Permission"}}})");
  EXPECT_EQ(Call(DaemonController::Start, "alice", R"({"workflowId":"x"})").find("requestError.invalidParams") !=
                std::string::npos,
            true);
  EXPECT_EQ(Call(DaemonController::Start, "alice", R"({"workflowId":999999})").find("internalError") !=
                std::string::npos,
            true);
  // Four calls were turned down: two for the wrong user, one for an id that is not a number and
  // one for an id that does not exist. None of them reached the daemons or changed the flag.
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_FALSE(*models::GetWorkflowEnabled(id));

  const std::string n = " " + std::to_string(id);
  EXPECT_EQ(Call(DaemonController::Start, "alice", body), kOk);
  EXPECT_TRUE(*models::GetWorkflowEnabled(id));
  EXPECT_EQ(Call(DaemonController::Stop, "alice", body), kOk);
  EXPECT_FALSE(*models::GetWorkflowEnabled(id));
  // Starting makes one call, while stopping makes two: the running daemon is stopped first and
  // then switched off.
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-on" + n, "daemon-stop" + n, "daemon-off" + n}));
}

// The real rows and listeners behind the socket kind: a modify moves the port, a trigger
// change drops the row that start-up would open again.
TEST_F(WorkflowTriggers, SocketWorkflowsMoveTheirPortAndLoseTheirRowWithTheirTrigger) {
  socket::ListenerOptions options;
  options.trigger = [](const socket::Event&, int64_t) { return socket::Delivery{}; };
  socket::Listeners listeners(options);
  utils::ThreadGroup group;
  listeners.Start(group);
  // The listeners of this test behind the socket kind, the rows the store's.
  struct Sockets : RecordingSubsystems {
    // The base gets a function that ignores what it is told, because this test looks at real
    // listeners and rows instead of a call list.
    explicit Sockets(socket::Listeners& l) : RecordingSubsystems([](const std::string&, int64_t) {}), listeners(l) {}
    Status StoreSocketListener(int64_t id) const override { return models::AddOrUpdateSocket(id); }
    Status StartSocketListener(int64_t id) const override {
      listeners.StartOrStop(id);
      return Status();
    }
    void StopSocketListener(int64_t id) const override { listeners.Close(id); }
    socket::Listeners& listeners;
  } sockets{listeners};
  // This replaces the kinds that SetUp registered, so trigger steps now go to the local sockets
  // object. That object ends with the test body, before TearDown runs, which is why the kinds are
  // reset by hand at the end.
  RegisterBuiltinTriggerKinds(sockets);
  auto params = [](int port) {
    // The port travels as a JSON string, not as a number, and the stored Port is likewise compared
    // as text.
    return R"({"type":"tcp","host":"127.0.0.1","port":")" + std::to_string(port) + R"(","events":["Data"]})";
  };
  const int first = vireon::testing::FreePort(), second = vireon::testing::FreePort();
  const int64_t id = Create("alice", Graph("socket", params(first)));
  EXPECT_FALSE(vireon::testing::WaitForPort(first, 50)) << "stored disabled: no listener";
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_TRUE(listeners.IsOpen(id));
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("socket", params(second), id)), kOk);
  EXPECT_TRUE(listeners.IsOpen(id));
  EXPECT_EQ(models::GetSocket(id)->Port, std::to_string(second));
  // IsOpen alone would not tell which port is in use. Connecting to both shows that the listener
  // moved: the second port answers and the first no longer does.
  EXPECT_TRUE(vireon::testing::WaitForPort(second, 1000));
  EXPECT_FALSE(vireon::testing::WaitForPort(first, 50));
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/5 * * * *"})", id)), kOk);
  EXPECT_FALSE(listeners.IsOpen(id));
  EXPECT_EQ(Count("select count(*) as cnt from `socket`"), 0);
  ResetTriggerKinds();  // before the listeners go
  // The listeners run on the group, so they are stopped before its threads are joined.
  listeners.Stop();
  group.StopAndJoin();
}

}  // namespace
}  // namespace vireon::controllers
