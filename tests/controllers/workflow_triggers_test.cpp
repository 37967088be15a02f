// What saving, enabling and deleting a workflow registers for its trigger, observed through
// the hooks of each trigger kind, on a real SQLite store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/trigger_hooks.h"
#include "controllers/workflow_controller.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/db_util.h"
#include "models/models.h"
#include "models/workflow.h"
#include "testing/databases.h"
#include "testing/temp_dir.h"

namespace vireon::controllers {
namespace {

using json::Json;

class WorkflowTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::ResetDatabases();
    storage::Models().Clear();
    ASSERT_TRUE(models::RegisterModels().ok());
    auto db = storage::testing::OpenTestSqlite(dir_);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*db).ok());
    db_ = db.get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());

    auto& t = Triggers();
    t.socket.AddOrUpdateSocket = [this](int64_t id) {
      Record("socket-add", id);
      return socket_error_;
    };
    t.socket.StopSocketServer = [this](int64_t id) { Record("socket-stop", id); };
    t.socket.StartOrStopSocketServer = [this](int64_t id) { Record("socket-start", id); };
    t.socket.RestartLater = [](std::function<void()> restart) { restart(); };  // no waiting here
    t.daemon.EnableOrDisableDaemon = [this](int64_t id, bool on) { Record(on ? "daemon-on" : "daemon-off", id); };
    t.daemon.CreateOrUpdateDaemonList = [this](int64_t id, int64_t n) { Record("daemons-" + std::to_string(n), id); };
    t.redis_list.CreateOrUpdateRedisTriggerDaemon = [this](const models::Workflow& w) { Record("redis-on", w.Id); };
    t.redis_list.CloseRedisTriggerDaemon = [this](int64_t id) { Record("redis-off", id); };
    t.chatbot.CreateChatbotTrans = [this](storage::Session&, const std::string&, bool, const base::WorkflowData&,
                                          const std::string&) { return chatbot_error_; };
    auto& m = models::Hooks();
    m.AddTimerTask = [this](const std::string& name, const std::string& expr, int64_t, std::function<Status(int64_t)>) {
      Record("timer+" + expr, std::stoll(name));
      return Status();
    };
    m.DeleteTimerTask = [this](const std::string& name) { Record("timer-", std::stoll(name)); };
  }
  void TearDown() override {
    ResetTriggers();
    models::ResetHooks();
    storage::ResetDatabases();
    storage::Models().Clear();
  }

  void Record(const std::string& what, int64_t id) {
    std::lock_guard lock(mu_);
    calls_.push_back(what + " " + std::to_string(id));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // Calls a handler as the user; answers the reply body.
  static std::string Call(void (*handler)(BaseController&), const std::string& user, const std::string& body) {
    http::Context ctx;
    ctx.request.body = body;
    ctx.request.remote_ip = "127.0.0.1";
    http::Session session(nullptr, "", {}, true);
    BaseController c(ctx, session);
    c.User = user;
    handler(c);
    return ctx.response.body;
  }
  static int64_t Create(const std::string& user, const std::string& body) {
    auto j = json::Parse(Call(WorkflowController::Create, user, body));
    EXPECT_TRUE(j.ok() && (*j)["response"].contains("id")) << body;
    return j.ok() ? (*j)["response"].value("id", int64_t{0}) : 0;
  }
  static std::string Graph(const std::string& templ, const std::string& params = "{}", int64_t id = 0,
                           const std::string& name = "w") {
    return R"({"workflowId":)" + std::to_string(id) + R"(,"name":")" + name +
           R"(","desc":"","engine":"standard","apps":[{"instId":"t","name":"t","template":")" + templ +
           R"(","parameters":)" + params + "}]}";
  }
  static std::string Id(int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }
  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(sql);
    return r.ok() ? r->Int("cnt") : -1;
  }

  static constexpr const char* kOk = "{\"response\":{}}\n";
  vireon::testing::TempDir dir_;
  storage::Database* db_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> calls_;
  Status socket_error_;
  Status chatbot_error_;
};

using Calls = std::vector<std::string>;

TEST_F(WorkflowTriggers, CronTasksFollowTheEnabledFlagAndTheTrigger) {
  const int64_t id = Create("alice", Graph("crontab", R"({"expr":"*/5 * * * *"})"));
  ASSERT_GT(id, 0);
  const std::string s = std::to_string(id % 60) + " ";
  EXPECT_EQ(TakeCalls(), Calls{"daemon-off " + std::to_string(id)}) << "stored disabled: no cron task";
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=0 and cron='" + s + "*/5 * * * *'"), 1);

  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/7 * * * *"})", id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{"daemon-off " + std::to_string(id)}) << "a disabled workflow registers none";

  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{"timer+" + s + "*/7 * * * * " + std::to_string(id)});

  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/9 * * * *"})", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-on " + std::to_string(id), "timer+" + s + "*/9 * * * * " + std::to_string(id)}));

  // crontab -> socket: the cron task goes, the listener is (re)started under the enabled flag.
  const std::string n = " " + std::to_string(id);
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("socket", "{}", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"socket-stop" + n, "socket-add" + n, "socket-start" + n, "daemon-on" + n,
                                "redis-off" + n, "timer-" + n, "socket-stop" + n}));
  EXPECT_EQ(Count("select count(*) as cnt from crontab"), 0);

  // socket -> crontab: the listener stops, the cron task comes back.
  EXPECT_EQ(Call(WorkflowController::Modify, "alice", Graph("crontab", R"({"expr":"*/5 * * * *"})", id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-on" + n, "redis-off" + n, "timer-" + n, "socket-stop" + n,
                                "timer+" + s + "*/5 * * * *" + n}));
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=1"), 1);

  // Enabling twice returns every derived row to the first state.
  EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), Calls{"timer-" + n});
  EXPECT_EQ(Count("select count(*) as cnt from crontab where enabled=0"), 1);
}

TEST_F(WorkflowTriggers, EnableStartsAndStopsListenersAndDaemons) {
  const int64_t daemon = Create("alice", Graph("daemon"));
  const int64_t redis = Create("alice", Graph("redis-trigger"));
  const int64_t socket = Create("alice", Graph("socket"));
  TakeCalls();
  for (int64_t id : {daemon, redis, socket, daemon, redis, socket})
    EXPECT_EQ(Call(WorkflowController::Enable, "alice", Id(id)), kOk);
  EXPECT_EQ(TakeCalls(), (Calls{"daemon-on " + std::to_string(daemon), "redis-on " + std::to_string(redis),
                                "socket-start " + std::to_string(socket), "daemon-off " + std::to_string(daemon),
                                "redis-off " + std::to_string(redis), "socket-start " + std::to_string(socket)}));
  EXPECT_EQ(Call(WorkflowController::Enable, "bob", Id(daemon)), R"({"response":{"error":{"code":"internalError","message":"no row found"}}})");
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(WorkflowTriggers, DeleteCleansUpOnlyTheCallersWorkflows) {
  const int64_t own = Create("alice", Graph("redis-trigger"));
  const int64_t foreign = Create("bob", Graph("redis-trigger"));
  TakeCalls();
  EXPECT_EQ(Call(WorkflowController::Delete, "alice", R"({"ids":[)" + std::to_string(own) + "," + std::to_string(foreign) + "]}"), kOk);
  const std::string n = " " + std::to_string(own);
  EXPECT_EQ(TakeCalls(), (Calls{"redis-off" + n, "timer-" + n, "daemons-0" + n}));
  EXPECT_EQ(Count("select count(*) as cnt from workflow"), 1);
  EXPECT_TRUE(models::GetWorkflowByUser(foreign, "bob").ok());
}

TEST_F(WorkflowTriggers, FailuresBeforeAndAfterTheCommit) {
  socket_error_ = Status::Error("port busy");
  EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph("socket", "{}", 0, "sock")),
            R"({"response":{"error":{"code":"internalError","message":"port busy"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='sock' and enabled=0"), 1) << "stored before the failure";

  chatbot_error_ = Status::Error("bot taken");
  EXPECT_EQ(Call(WorkflowController::Create, "alice", Graph("telegram-bot-trigger", "{}", 0, "bot")),
            R"({"response":{"error":{"code":"internalError","message":"bot taken"}}})");
  EXPECT_EQ(Count("select count(*) as cnt from workflow where name='bot'"), 0) << "rolled back";
}

TEST_F(WorkflowTriggers, ARefusedTokenLeavesBothCacheEntriesForgotten) {
  auto api = [](const std::string& function, int64_t id) {
    return Graph("sync-api", R"({"method":"get","module":"m","function":")" + function + R"("})", id);
  };
  const int64_t first = Create("alice", api("one", 0));
  const int64_t second = Create("alice", api("two", 0));
  ASSERT_GT(second, 0);
  EXPECT_TRUE(models::Endpoints().HasToken("GET /v1/api/alice/m/one"));
  EXPECT_TRUE(models::Endpoints().HasToken("GET /v1/api/alice/m/two"));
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
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-3", 1);
  ::tzset();
  std::string body = Call(WorkflowController::List, "alice", "{}");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  auto j = json::Parse(body);
  ASSERT_TRUE(j.ok()) << body;
  const Json& item = (*j)["response"]["list"][0];
  EXPECT_EQ(item["createAt"], "2026-01-02T06:04:05+03:00");
  EXPECT_EQ(item["updateAt"], "2026-01-03T02:30:00+03:00");
}

TEST_F(WorkflowTriggers, TriggerAddressesInTheList) {
  env::RunTimeCmdFlag.PublicHost = "http://h:1/";
  Create("alice", Graph("sync-api", R"({"method":"get","module":"m","function":"f"})", 0, "api"));
  Create("alice", Graph("crontab", R"({"expr":"* * * * *"})", 0, "cron"));
  std::string body = Call(WorkflowController::List, "alice", R"({"limit":0,"offset":-5})");
  env::RunTimeCmdFlag.PublicHost = "http://localhost";
  auto j = json::Parse(body);
  ASSERT_TRUE(j.ok()) << body;
  const Json& list = (*j)["response"]["list"];
  ASSERT_EQ(list.size(), 2u) << body;
  EXPECT_EQ(list[0]["name"], "cron");
  EXPECT_EQ(list[0]["triggerToken"], "");
  EXPECT_EQ(list[1]["triggerToken"], "http://h:1/v1/api/alice/m/f") << "no doubled slash";
}

}  // namespace
}  // namespace vireon::controllers
