/*
 * Tests the workflow store against a real database: saves and the rows derived from them,
 * enabling, deletion, lists, timer expressions and plugin sources. Small helpers build a one-node
 * graph and a workflow around it, and the fixture's Create and Update run the store call in a
 * transaction and commit it. The caller of CreateWorkflow owns that transaction and writes the
 * api, crontab or voice row itself under the id the call returned, which is why some tests work on
 * a session directly. The fixture's tests are instantiated for both SQLite and MariaDB.
 */
#include "models/workflow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "models/api.h"
#include "models/db_util.h"
#include "models/telegram_webhook.h"
#include "models/workflow_store_fixture.h"
#include "testing/fake_clock.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/thread_group.h"

namespace vireon::models {
namespace {

using testing::DbKind;

// A graph of one node of the template with the parameters.
std::string Graph(const std::string& tmpl, json::Json params, const std::string& node = "n1") {
  base::WorkflowData g;
  base::AppData app;
  // The node id matters to the plugin test, where it becomes a directory name; the other tests
  // keep the default.
  app.inst_id = node;
  app.template_ = tmpl;
  app.parameters = std::move(params);
  g.apps.push_back(app);
  return *json::Marshal(g);
}

// The template serves as both the trigger and the graph's single node, so code that goes by either
// finds the same thing. Id, Enabled and TriggerToken keep their defaults until the test sets them.
Workflow MakeWorkflow(const std::string& user, const std::string& tmpl, json::Json params = json::Json::object()) {
  Workflow w;
  w.Name = "wf";
  w.User = user;
  w.TriggerApp = tmpl;
  w.Apps = Graph(tmpl, std::move(params));
  return w;
}

TriggerSettings ApiSettings(const std::string& module, const std::string& function,
                            const std::string& method) {
  TriggerSettings s;
  s.Module = module;
  s.Function = function;
  s.Method = method;
  return s;
}

class WorkflowTest : public testing::StoreTest {
 protected:
  // The table name is pasted into the text because a placeholder can stand for a value but not for
  // an identifier. The table must have a workflow_id column.
  int64_t Count(const std::string& table, int64_t workflow_id) {
    return db_->QueryRow("SELECT count(*) AS n FROM `" + table + "` WHERE workflow_id=?", {workflow_id})
        ->Int("n");
  }
  static bool IsApi(const Workflow& w) { return w.TriggerApp == "sync-api" || w.TriggerApp == "async-api"; }
  // Creates and commits, with the api row of an API workflow as its trigger kind writes it.
  int64_t Create(const Workflow& w, const TriggerSettings& s = {}) {
    // Crontab and voice rows are not written here, so a test that needs one adds it. If
    // CreateWorkflow fails, the failure is recorded and 0 comes back.
    auto session = db_->Borrow();
    EXPECT_TRUE(session.ok());
    EXPECT_TRUE(session->Begin().ok());
    auto id = CreateWorkflow(*session, &w);
    EXPECT_TRUE(id.ok()) << id.status().message();
    if (id.ok() && IsApi(w)) {
      // The api row refers to the workflow by id, which the caller's constant object does not have
      // yet, so a copy carries it.
      Workflow stored = w;
      stored.Id = *id;
      EXPECT_TRUE(InsertApiRow(*session, stored, s).ok());
    }
    EXPECT_TRUE(session->Commit().ok());
    return id.ok() ? *id : 0;
  }
  // An error returns before Commit, which lets a test check that a failed update stored nothing.
  // The api row is inserted again after a successful UpdateWorkflow, since an update clears
  // derived rows and leaves them to the caller.
  Result<int64_t> Update(const Workflow& w, const TriggerSettings& s = {}) {
    auto session = db_->Borrow();
    EXPECT_TRUE(session->Begin().ok());
    auto n = UpdateWorkflow(*session, &w);
    if (n.ok() && IsApi(w)) {
      if (Status st = InsertApiRow(*session, w, s); !st.ok()) return st;
    }
    if (n.ok()) {
      EXPECT_TRUE(session->Commit().ok());
    }
    return n;
  }
};

TEST_P(WorkflowTest, ApiWorkflowWritesItsEndpointInsideTheCallersTransaction) {
  // Filled by position, so the field order of TriggerSettings matters: the second value is read
  // back below as HeaderToken and the last as WhitelistIps.
  TriggerSettings s{"Token", "t0k", "", "", "crm", "add", "POST", "", "10.0.0.1"};
  Workflow w = MakeWorkflow("ops", "sync-api");
  // The method is given in lower case on purpose: the key stored and checked below starts with
  // POST.
  w.TriggerToken = EndpointKey("post", "ops", "crm", "add");
  {
    auto session = db_->Borrow();
    ASSERT_TRUE(session->Begin().ok());
    auto id = CreateWorkflow(*session, &w);
    ASSERT_TRUE(id.ok()) << id.status().message();
    Workflow stored = w;
    stored.Id = *id;
    ASSERT_TRUE(InsertApiRow(*session, stored, s).ok());
    // Both the workflow and its api row must vanish, which shows that neither call commits or
    // writes through another connection.
    ASSERT_TRUE(session->Rollback().ok());
    EXPECT_EQ(Count("api", *id), 0);
    EXPECT_TRUE(GetWorkflowById(*id).status().IsNotFound());
  }
  int64_t id = Create(w, s);
  auto api = Endpoints().GetAPIByWorkflowId(id);
  ASSERT_TRUE(api.ok());
  EXPECT_EQ((*api)->Module, "crm");
  EXPECT_EQ((*api)->HeaderToken, "t0k");
  EXPECT_EQ((*api)->WhitelistIps, "10.0.0.1");
  EXPECT_EQ(GetWorkflowById(id)->TriggerToken, "POST /v1/api/ops/crm/add");
  auto session = db_->Borrow();
  // A null workflow is refused with a status, before any transaction is needed.
  EXPECT_EQ(CreateWorkflow(*session, nullptr).status().message(), "invalid input");
  EXPECT_EQ(UpdateWorkflow(*session, nullptr).status().message(), "invalid input");
}

// Two saves of published workflows at once on MySQL: each deletes the endpoint rows of its new
// id (a gap lock) and then inserts its own, so InnoDB rolls one back as a deadlock's victim.
// The victim's save runs again and both are stored.
TEST_P(WorkflowTest, ASaveRolledBackToEndADeadlockRunsAgain) {
  // SQLite lets one writer in at a time, so two open saves cannot wait for each other there.
  if (GetParam() != DbKind::kMysql) GTEST_SKIP() << "InnoDB's gap locks";
  const std::string user = FreshUser("dl");
  Workflow other_save = MakeWorkflow(user, "sync-api");
  Workflow mine = MakeWorkflow(user, "sync-api");
  // A session of its own, so that two transactions are open at once in this process.
  auto other = db_->Borrow();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(db_->Exec("CREATE TABLE weight (id INT PRIMARY KEY)").ok());
  // The other save has written more, so InnoDB picks this one as the victim.
  ASSERT_TRUE(other->Begin().ok());
  for (int64_t i = 0; i < 20; ++i)
    ASSERT_TRUE(other->Exec("INSERT INTO weight VALUES (?)", {i}).ok());
  auto other_id = CreateWorkflow(*other, &other_save);
  ASSERT_TRUE(other_id.ok()) << other_id.status().message();
  other_save.Id = *other_id;

  int runs = 0;
  std::thread finish_other;
  Status other_done;
  Status st = InTransaction([&](storage::Session& s) -> Status {
    // A retry runs the whole body again, so it must not rely on the first run: CreateWorkflow
    // hands out an id anew, and the row of the first run is gone with the rollback. That is why
    // the last check finds two workflows for the user and not three.
    ++runs;
    auto id = CreateWorkflow(s, &mine);
    if (!id.ok()) return id.status();
    mine.Id = *id;
    // Just the first run starts the other save. Assigning a new thread over one that has not been
    // joined would end the process.
    if (runs == 1) {
      // Waits for this save's gap lock, or closes the cycle when this save waits first.
      finish_other = std::thread([&] {
        other_done = InsertApiRow(*other, other_save, ApiSettings("m", "a", "POST"));
        // Commits on the thread, which releases the locks that the second run of this save may be
        // waiting for.
        if (other_done.ok()) other_done = other->Commit();
      });
    }
    return InsertApiRow(s, mine, ApiSettings("m", "b", "POST"));
  });
  // The thread writes other_done, so it has to be joined before the status is read.
  finish_other.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(other_done.ok()) << other_done.message();
  EXPECT_EQ(Count("api", other_save.Id), 1);
  EXPECT_EQ(Count("api", mine.Id), 1);
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS n FROM workflow WHERE user=?", {user})->Int("n"), 2);
}

TEST_P(WorkflowTest, CrontabAndVoiceRowsFollowTheCallersTransaction) {
  Workflow cron = MakeWorkflow("u", "crontab", {{"expr", "*/5 * * * *"}});
  Workflow voice = MakeWorkflow("u", "voice-assistant", {{"cmd", "lights on"}, {"pattern", "exactly_match"}});
  // Saves the workflow and the row of its trigger kind in one transaction, then commits or rolls
  // back as told. A failed ASSERT in here leaves the lambda but not the test.
  auto save = [&](Workflow& w, bool commit) {
    auto session = db_->Borrow();
    ASSERT_TRUE(session->Begin().ok());
    auto id = CreateWorkflow(*session, &w);
    ASSERT_TRUE(id.ok()) << id.status().message();
    w.Id = *id;
    base::WorkflowData g;
    ASSERT_TRUE(json::Unmarshal(w.Apps, &g).ok());
    ASSERT_TRUE((w.TriggerApp == "crontab" ? InsertCrontabRow(*session, w) : SaveVoiceAssistantCmd(*session, w, g)).ok());
    ASSERT_TRUE(commit ? session->Commit().ok() : session->Rollback().ok());
  };
  // The rolled-back saves come first, so the counts of 0 are taken on tables that nothing has been
  // committed to.
  save(cron, false);
  save(voice, false);
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS n FROM crontab")->Int("n"), 0);
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS n FROM voice_assistant_cmd")->Int("n"), 0);
  save(cron, true);
  save(voice, true);
  EXPECT_EQ(db_->QueryRow("SELECT cron FROM crontab WHERE workflow_id=?", {cron.Id})->Text("cron"),
            std::to_string(cron.Id % 60) + " */5 * * * *")
      << "the expression the scheduler runs";
  auto row = db_->QueryRow("SELECT * FROM voice_assistant_cmd WHERE workflow_id=?", {voice.Id});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("cmd"), "lights on");
  EXPECT_EQ(row->Text("pattern"), "exactly_match");
  // Update rewrites api rows alone, so for a crontab workflow the cleared row stays away.
  ASSERT_TRUE(Update(cron).ok());
  EXPECT_EQ(Count("crontab", cron.Id), 0) << "an update clears the old row for the kind to rewrite";
  // The expression is now a number instead of a text, which the row writer refuses.
  cron.Apps = Graph("crontab", {{"expr", 5}});
  auto session = db_->Borrow();
  EXPECT_EQ(InsertCrontabRow(*session, cron).message(), "invalid crontab expr");
}

TEST_P(WorkflowTest, AVoiceCommandSavedTwiceInOneOpenTransactionIsOneRow) {
  Workflow voice = MakeWorkflow("u", "voice-assistant", {{"cmd", "lights on"}, {"pattern", "exactly_match"}});
  auto session = db_->Borrow();
  ASSERT_TRUE(session->Begin().ok());
  auto id = CreateWorkflow(*session, &voice);
  ASSERT_TRUE(id.ok()) << id.status().message();
  voice.Id = *id;
  base::WorkflowData first, second;
  ASSERT_TRUE(json::Unmarshal(voice.Apps, &first).ok());
  ASSERT_TRUE(json::Unmarshal(Graph("voice-assistant", {{"cmd", "lights off"}, {"pattern", "fuzzy_match"}}), &second).ok());
  // The second save has to find the first one's uncommitted row through the same session. A lookup
  // on another connection would not see it, and the table would end up with two rows.
  ASSERT_TRUE(SaveVoiceAssistantCmd(*session, voice, first).ok());
  ASSERT_TRUE(SaveVoiceAssistantCmd(*session, voice, second).ok());
  ASSERT_TRUE(session->Commit().ok());
  EXPECT_EQ(Count("voice_assistant_cmd", voice.Id), 1);
  VoiceAssistantCmd row = GetVoiceAssistantCmdByWorkflowId(voice.Id);
  EXPECT_EQ(row.Cmd, "lights off");
  EXPECT_EQ(row.Pattern, "fuzzy_match");
  EXPECT_EQ(row.User, "u");
  EXPECT_EQ(row.WorkflowId, voice.Id);
  // A graph without the node stores empty texts; an unknown workflow reads as an empty record.
  base::WorkflowData none;
  // No Begin here, so the write stands on its own and the read that follows can see it.
  auto plain = db_->Borrow();
  ASSERT_TRUE(SaveVoiceAssistantCmd(*plain, voice, none).ok());
  EXPECT_EQ(GetVoiceAssistantCmdByWorkflowId(voice.Id).Cmd, "");
  VoiceAssistantCmd missing = GetVoiceAssistantCmdByWorkflowId(voice.Id + 100);
  EXPECT_EQ(missing.Id, 0);
  EXPECT_EQ(missing.Cmd, "");
}

TEST_P(WorkflowTest, UpdateWithABrokenGraphWritesNothing) {
  Workflow w = MakeWorkflow("u", "sync-api");
  // The committed state to compare with: name "wf" and one api row.
  w.Id = Create(w, ApiSettings("m", "", "GET"));
  w.Name = "renamed";
  w.Apps = "{not json";
  EXPECT_FALSE(Update(w).ok());
  EXPECT_EQ(GetWorkflowNameById(w.Id), "wf");
  // The api row is checked as well as the name, because an update that goes through clears derived
  // rows; a count of 1 shows that no such clearing stayed behind.
  EXPECT_EQ(Count("api", w.Id), 1);
}

TEST_P(WorkflowTest, EnablingSwitchesDerivedRowsAndReloadsTheTelegramList) {
  Workflow w = MakeWorkflow("u", "rss-trigger", {{"expr", "0 * * * * *"}});
  w.Id = Create(w);
  // All three rows are put in by hand, and the trigger of the workflow is none of theirs:
  // switching goes by workflow id and not by trigger kind.
  for (const char* sql : {"INSERT INTO chatbot (user, workflow_id, enabled) VALUES ('u', ?, 0)",
                          "INSERT INTO `socket` (workflow_id, host, port, type, enabled) VALUES "
                          "(?, '127.0.0.1', '9', 'tcp', 0)",
                          "INSERT INTO telegram_webhook (token, cred_id, workflow_id, last_update_id, parameters) "
                          "VALUES ('t', 1, ?, 0, '')"})
    ASSERT_TRUE(db_->Exec(sql, {w.Id}).ok());
  // Rows inserted with plain SQL do not refresh the list held in memory, so it is loaded by hand
  // once. The later changes of the list come from EnabledWorkflow.
  ReloadTelegramAccessTokenToWorkflowIds();
  EXPECT_TRUE(TelegramAccessTokenToWorkflowIds().empty()) << "the list holds enabled workflows' bots";
  // EnabledWorkflow takes no target state: it flips the stored one and returns the result, here
  // from 0 to 1. The second call below flips it back to 0.
  ASSERT_EQ(*EnabledWorkflow(w.Id), 1);
  ASSERT_EQ(TelegramAccessTokenToWorkflowIds().size(), 1u) << "reloaded";
  EXPECT_EQ(TelegramAccessTokenToWorkflowIds()[0].WorkflowId, w.Id);
  EXPECT_TRUE(*IsWorkflowEnable(w.Id));
  for (const char* t : {"chatbot", "socket"})
    EXPECT_EQ(db_->QueryRow(std::string("SELECT enabled FROM `") + t + "` WHERE workflow_id=?", {w.Id})
                  ->Int("enabled"),
              1)
        << t;
  ASSERT_TRUE(EnabledWorkflow(w.Id).ok());
  EXPECT_FALSE(*GetWorkflowEnabled(w.Id));
  EXPECT_TRUE(TelegramAccessTokenToWorkflowIds().empty()) << "reloaded again";
  EXPECT_TRUE(EnabledWorkflow(w.Id + 100).status().IsNotFound());
}

TEST_P(WorkflowTest, DeleteTouchesOnlyTheCallersWorkflows) {
  // The listeners the store stops, recorded.
  struct Sockets : WorkflowSubsystems {
    // The interface method is const, hence the mutable members; the lock and the condition
    // variable let the test wait for a stop reported from another thread.
    void StopSocketListener(int64_t workflow_id) const override {
      std::lock_guard lock(mu);
      stopped.push_back(workflow_id);
      cv.notify_all();
    }
    mutable std::vector<int64_t> stopped;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
  } sockets;
  // An empty id list is no error and deletes nothing.
  EXPECT_EQ(*DeleteWorkflow(sockets, "u", {}), 0);
  Workflow mine = MakeWorkflow("u", "sync-api");
  mine.TriggerToken = "GET /v1/api/u/m/f";
  mine.Id = Create(mine, ApiSettings("m", "f", "GET"));
  Workflow theirs = MakeWorkflow("v", "sync-api");
  theirs.TriggerToken = "GET /v1/api/v/m/f";
  theirs.Id = Create(theirs, ApiSettings("m", "f", "GET"));
  for (int64_t id : {mine.Id, theirs.Id})
    ASSERT_TRUE(db_->Exec("INSERT INTO `socket` (workflow_id, host, port, type) VALUES (?, 'h', '9', 'udp')",
                          {id})
                    .ok());
  // These lookups fill the process's endpoint maps, so that the HasToken and HasApi checks after
  // the delete have entries to miss.
  ASSERT_TRUE(Endpoints().GetWebHookByToken(mine.TriggerToken).ok());
  ASSERT_TRUE(Endpoints().GetAPIByWorkflowId(mine.Id).ok());

  // Both ids are passed in the name of user "u". The one owned by "v" is skipped without an error,
  // so the count is 1 and its api and socket rows stay.
  auto n = DeleteWorkflow(sockets, "u", {mine.Id, theirs.Id});
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(GetWorkflowById(mine.Id).status().IsNotFound());
  for (const char* t : {"api", "socket"}) {
    EXPECT_EQ(Count(t, mine.Id), 0) << t;
    EXPECT_EQ(Count(t, theirs.Id), 1) << t;
  }
  EXPECT_TRUE(GetWorkflowById(theirs.Id).ok());
  // Without Redis the deleting process drops its own entries.
  EXPECT_FALSE(Endpoints().HasToken(mine.TriggerToken));
  EXPECT_FALSE(Endpoints().HasApi(mine.Id));
  // Listeners are stopped in the background. Draining that work first means a stop wrongly sent
  // for the other workflow would be in the list as well.
  utils::Background().WaitIdle();
  std::unique_lock lock(sockets.mu);
  sockets.cv.wait(lock, [&] { return !sockets.stopped.empty(); });
  EXPECT_EQ(sockets.stopped, std::vector<int64_t>{mine.Id}) << "the listener of the deleted socket row only";
}

TEST_P(WorkflowTest, TimerWorkflowsAndTheCronRunLog) {
  Workflow cron = MakeWorkflow("u", "crontab", {{"expr", "*/5 * * * *"}});
  cron.Enabled = true;
  Workflow rss = MakeWorkflow("u", "rss-trigger", {{"expr", "0 * * * * *"}});
  rss.Enabled = true;
  Workflow off = MakeWorkflow("u", "crontab", {{"expr", "*/5 * * * *"}});
  Workflow api = MakeWorkflow("u", "sync-api");
  api.Enabled = true;
  // Create leaves the crontab table empty. The block below adds a row for one workflow alone,
  // which the run log needs, while the list of timers goes by trigger and enabled flag and so
  // finds the rss one too.
  for (auto* w : {&cron, &rss, &off, &api}) w->Id = Create(*w);
  {
    auto session = db_->Borrow();
    ASSERT_TRUE(session->Begin().ok());
    ASSERT_TRUE(InsertCrontabRow(*session, cron).ok());
    ASSERT_TRUE(session->Commit().ok());
  }
  std::vector<int64_t> ids;
  auto timers = GetEnabledCronTriggerWorkflows();
  ASSERT_TRUE(timers.ok());
  for (const auto& w : *timers) ids.push_back(w.Id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{cron.Id, rss.Id})) << "both timer triggers, enabled only";

  // The log row takes its cron text from the crontab row, as the last checks show, so a workflow
  // without such a row cannot be logged.
  ASSERT_TRUE(AddCrontabLog("uid-1", cron.Id).ok());
  EXPECT_TRUE(AddCrontabLog("uid-2", rss.Id).IsNotFound()) << "no crontab row: no log row";
  auto rows = db_->Query("SELECT * FROM crontab_log");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Int("workflow_id"), cron.Id);
  EXPECT_EQ((*rows)[0].Text("execution_uid"), "uid-1");
  EXPECT_EQ((*rows)[0].Text("cron"), std::to_string(cron.Id % 60) + " */5 * * * *");
  EXPECT_FALSE((*rows)[0].Text("create_at").empty());
}

// A five-field expression gets the workflow id modulo 60 as its seconds, so ids 60 and 61 with the
// same expression fire at second 0 and second 1. An expression that already has six fields, or one
// starting with @every, is kept as it is.
TEST(CrontabExpressionTest, SecondsFieldComesFromTheWorkflowId) {
  struct Case {
    int64_t id;
    json::Json params;
    std::string tmpl;
    std::string want;  // or the error
  };
  // In the third case 125 % 60 is 5, which is put in front with one space; the blanks of the
  // expression itself are neither trimmed nor merged. The last case has a valid expr, but on a
  // node that is no timer.
  const std::vector<Case> cases{
      {60, {{"expr", "*/5 * * * *"}}, "crontab", "0 */5 * * * *"},
      {61, {{"expr", "*/5 * * * *"}}, "crontab", "1 */5 * * * *"},
      {125, {{"expr", " 0  1 * * * "}}, "rss-trigger", "5  0  1 * * * "},
      {61, {{"expr", "3 */5 * * * *"}}, "crontab", "3 */5 * * * *"},
      {61, {{"expr", "@every 1m"}}, "crontab", "@every 1m"},
      {61, {{"expr", 5}}, "crontab", "invalid crontab expr"},
      {61, json::Json::object(), "crontab", "invalid crontab expr"},
      {61, {{"expr", "* * * * *"}}, "start-trigger", "can not find crontab app"},
  };
  for (const auto& c : cases) {
    Workflow w;
    w.Id = c.id;
    w.Apps = Graph(c.tmpl, c.params);
    auto r = GetCrontabExpression(w);
    // Result and error message share one column, so a case that fails when it should succeed shows
    // its message in the output.
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want) << c.params.dump();
  }
  Workflow broken;
  broken.Apps = "[";
  EXPECT_FALSE(GetCrontabExpression(broken).ok());
}

TEST_P(WorkflowTest, ListsFilterByKeywordTemplatesAndEnabled) {
  Workflow a = MakeWorkflow("u", "crontab");
  a.Name = "alpha";
  a.Enabled = true;
  Workflow b = MakeWorkflow("u", "sync-api");
  b.Name = "beta";
  Workflow c = MakeWorkflow("x", "crontab");
  // Created in this order, so b has a higher id than a, and the lists below expect b first.
  // Workflow c belongs to another user and must not turn up in them.
  for (auto* w : {&a, &b, &c}) w->Id = Create(*w);
  struct Case {
    std::string keyword;
    int64_t enabled;
    std::vector<std::string> templates;
    std::vector<int64_t> want;
  };
  // An enabled value of -1 means either state, and an empty template list means no filter by
  // template. Several templates are alternatives: crontab or rss-trigger still finds a. The
  // keyword matches inside the name, as "lph" does in "alpha".
  for (const auto& k : std::vector<Case>{{"", -1, {}, {b.Id, a.Id}},
                                         {"", 0, {}, {b.Id}},
                                         {"", 1, {}, {a.Id}},
                                         {"lph", -1, {}, {a.Id}},
                                         {"", -1, {"crontab", "rss-trigger"}, {a.Id}},
                                         {"", -1, {"sync-api", "crontab"}, {b.Id, a.Id}}}) {
    auto page = GetWorkflowList("u", 10, 0, k.keyword, "", k.enabled, "", k.templates);
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<int64_t> got;
    for (const auto& w : page->rows) {
      got.push_back(w.Id);
      // List rows come without the graph.
      EXPECT_TRUE(w.Apps.empty());
    }
    EXPECT_EQ(got, k.want) << k.keyword << " " << k.enabled;
    EXPECT_EQ(page->total, static_cast<int64_t>(k.want.size()));
  }
  EXPECT_EQ(GetLatestWorkflow("u", {"crontab"})->Id, a.Id);
  EXPECT_EQ(WorkflowList("u", {}).size(), 2u);
  EXPECT_EQ(*GetAllEnabledWorkflowIds(), std::vector<int64_t>{a.Id});
  EXPECT_EQ(GetEnabledCronTriggerWorkflows()->size(), 1u);
  EXPECT_TRUE(GetWorkflowByUser(a.Id, "x").status().IsNotFound());
  EXPECT_EQ(GetWorkflowUserById(c.Id), "x");
  EXPECT_EQ(GetWorkflowNameById(9999), "");
  // Graph sets neither user nor workflow id, so both values checked here were supplied by the
  // store.
  auto data = GetWorkflowData(a.Id);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->user, "u");
  EXPECT_EQ(data->workflow_id, a.Id);
  EXPECT_EQ(data->engine, "fast");
}

TEST_P(WorkflowTest, ListTimeBoundsAreTheEditorsLocalTime) {
  vireon::testing::ScopedTimeZone zone("UTC-3");  // local time is UTC+03:00
  Workflow w = MakeWorkflow("u", "crontab");
  w.Id = Create(w);
  // Created at 10:00:00 local: SQLite keeps UTC texts, MySQL local ones.
  const bool sqlite = GetParam() == testing::DbKind::kSqlite;
  // The creation time is overwritten with a fixed one, as the bounds below are compared to the
  // second and finer.
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET create_at=? WHERE id=?",
                        {std::string(sqlite ? "2026-03-01 07:00:00" : "2026-03-01 10:00:00"), w.Id})
                  .ok());
  struct Case {
    std::string from, to;
    bool found;
  } cases[] = {
      {"2026-03-01 10:00:00", "", true},  // inclusive
      {"", "2026-03-01 10:00:00", true},
      {"2026-03-01 10:00:00.5", "", false},
      {"", "2026-03-01 09:59:59", false},
      {"2026-03-01 08:00:00", "2026-03-01 09:00:00", false},  // holds the UTC text, not the time
      {"2026-03-01 09:59:59.5", "2026-03-01 10:00:00.9", true},
  };
  // Bounds are local texts, so on SQLite "10:00:00" has to be shifted by three hours to meet the
  // stored 07:00:00. Fractions count too: a start of 10:00:00.5 lies after the row and excludes
  // it, while 09:59:59.5 lies before it.
  for (const auto& c : cases) {
    auto page = GetWorkflowList("u", 10, 0, "", c.from, -1, c.to, {});
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->total, c.found ? 1 : 0) << c.from << " .. " << c.to;
  }
}

TEST_P(WorkflowTest, CrontabListCountsBeforePaging) {
  int64_t wid = 1;
  for (auto [name, enabled] :
       std::vector<std::pair<std::string, bool>>{{"Daily", true}, {"weekly", false}, {"dAily2", false}})
    ASSERT_TRUE(db_->Exec("INSERT INTO crontab (workflow_id, name, user, enabled, cron) "
                          "VALUES (?, ?, 'u', ?, '')",
                          {wid++, name, enabled})
                    .ok());
  // The keyword ignores case, so it finds "Daily" and "dAily2". "TRUE" in capitals does not
  // filter, or the disabled "dAily2" would be left out; "true" and "false" below do. The total of
  // 2 is counted before the limit of 1 cuts the rows.
  EXPECT_EQ(GetCrontabList("u", "daily", "TRUE", 1, 0)->total, 2);
  EXPECT_EQ(GetCrontabList("u", "daily", "TRUE", 1, 0)->rows.size(), 1u);
  EXPECT_EQ(GetCrontabList("u", "", "false", 10, 0)->total, 2);
  EXPECT_EQ(GetCrontabList("u", "", "true", 10, 0)->rows[0].Name, "Daily");
}

TEST_P(WorkflowTest, TelegramMonitorFollowsWorkflowsOrCredentials) {
  EXPECT_FALSE(IsExistEnabledTelegramWorkflow());
  Workflow w = MakeWorkflow("u", "telegram-bot-trigger");
  w.Enabled = true;
  w.Id = Create(w);
  EXPECT_TRUE(IsExistEnabledTelegramWorkflow());
  // Sets the given state, unlike EnabledWorkflow, which flips it.
  ASSERT_TRUE(EnabledWorkflowWithStatus(w.Id, false).ok());
  EXPECT_FALSE(IsExistEnabledTelegramWorkflow());
  // The credential store's table, as far as this check reads it.
  ASSERT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS credential (id INTEGER, template VARCHAR(50))").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO credential (id, template) VALUES (1, 'telegram')").ok());
  // The workflow is still disabled, so the credential alone makes this true.
  EXPECT_TRUE(IsExistEnabledTelegramWorkflow());
}

TEST_P(WorkflowTest, PluginSourcesAreWrittenOncePerCodeVersionWithNarrowModes) {
  SetPluginRoot(dir_.path());
  struct PlugIns : WorkflowSubsystems {
    // Records what would be registered and reports success, so the test sees the file path and the
    // hash that the store hands over.
    Status RegisterOrUpdateGoPlugin(const std::string& user, int64_t, const std::string& node, const std::string& file,
                                    const std::string& md5) const override {
      registered.push_back(user + "|" + node + "|" + file + "|" + md5);
      return Status();
    }
    mutable std::vector<std::string> registered;
  } plugins;
  std::vector<std::string>& registered = plugins.registered;
  Workflow w = MakeWorkflow("u", "start-trigger");
  w.Apps = Graph("go-plugin", {{"code", "package main"}}, "node1");
  w.Id = Create(w);
  // With no graph passed, the stored one is read by id. The second call has the same code and
  // therefore the same file name, yet it registers again, which makes two entries.
  ASSERT_TRUE(CompileAndUpdateGoPlugin(plugins, w.Id, nullptr).ok());
  ASSERT_TRUE(CompileAndUpdateGoPlugin(plugins, w.Id, nullptr).ok());
  const std::string md5 = utils::MD5("package main");
  const std::string dir = dir_.path() + "/plugins/u/" + std::to_string(w.Id) + "/node1";
  const std::string file = dir + "/" + md5 + ".go";
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0], "u|node1|" + file + "|" + md5);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masks out the permitted bits, so whatever is left is too wide: 0664 would leave 0020, while a
  // stricter 0600 passes under any umask.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  // Climbs from the node's directory by cutting the last component and stops at the plugin root,
  // which is not checked. The node, workflow, user and "plugins" directories are.
  for (std::string d = dir; d.size() > dir_.path().size(); d = d.substr(0, d.rfind('/'))) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u) << d;
  }

  // An unsaved graph names its owner; path components that climb out are refused.
  for (const auto& [owner, node] : std::vector<std::pair<std::string, std::string>>{
           {"..", "n"}, {"u", "../../etc"}, {"a/b", "n"}, {"u", "."}}) {
    // Workflow id 0 stands for the unsaved graph, so the user part of the path comes from the
    // graph and not from a stored row.
    base::WorkflowData g;
    ASSERT_TRUE(json::Unmarshal(Graph("go-plugin", {{"code", "x"}}, node), &g).ok());
    g.user = owner;
    EXPECT_FALSE(CompileAndUpdateGoPlugin(plugins, 0, &g).ok()) << owner << " " << node;
  }
  // Two of the refused cases have the valid owner "u"; their directory must not exist either, so
  // the check comes before anything is created.
  EXPECT_FALSE(utils::Exists(dir_.path() + "/plugins/u/0"));
  EXPECT_EQ(registered.size(), 2u);
}

// The macro names testing::DbKind without its outer namespaces, so it has to be used inside
// vireon::models. Test names end in Sqlite or Mariadb.
VIREON_BOTH_DATABASES(WorkflowTest);

}  // namespace
}  // namespace vireon::models
