#include "cmd/bootstrap.h"

#include <sys/utsname.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "apps/email/email.h"
#include "apps/script/go_plugin.h"
#include "apps/script/frame.h"
#include "apps/script/watcher.h"
#include "apps/trigger/trigger.h"
#include "cmd/approval_services.h"
#include "cmd/chatbot_services.h"
#include "cmd/signals.h"
#include "cmd/workflow_subsystems.h"
#include "controllers/api_wiring.h"
#include "controllers/base_controller.h"
#include "controllers/db_session_store.h"
#include "controllers/examples.h"
#include "controllers/geo_ip.h"
#include "controllers/sync_api_calls.h"
#include "controllers/trigger_kind.h"
#include "controllers/user_controller.h"
#include "env/settings.h"
#include "global/identity.h"
#include "http/cors.h"
#include "http/server.h"
#include "http/session.h"
#include "http/transparent_static.h"
#include "models/api.h"
#include "models/credential_cache.h"
#include "models/daemon.h"
#include "models/execution.h"
#include "models/fast_execution_log.h"
#include "models/linux_account.h"
#include "models/models.h"
#include "models/product_version.h"
#include "models/run_end.h"
#include "models/run_repair.h"
#include "models/snippet.h"
#include "models/statistic.h"
#include "models/user.h"
#include "models/workflow.h"
#include "models/workflow_change.h"
#include "models/workflow_template.h"
#include "pkg/crontab/scheduler.h"
#include "pkg/daemon/daemon.h"
#include "pkg/socket/socket.h"
#include "routers/routes.h"
#include "storage/database.h"
#include "storage/init.h"
#include "tasks/async_job.h"
#include "tasks/consumers.h"
#include "tasks/delay_loops.h"
#include "tasks/jobs.h"
#include "tasks/leases.h"
#include "tasks/master/master.h"
#include "tasks/redis_trigger.h"
#include "tasks/running_tasks.h"
#include "tasks/statistic_flush.h"
#include "pkg/lock/lock.h"
#include "utils/cache.h"
#include "utils/files.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"
#include "utils/timers.h"

namespace vireon::cmd {

namespace {

// A failed start-up: the cause on standard error and in the log, then status 2, without
// destroying what background tasks may still use.
[[noreturn]] void FailedStart(std::string_view step, const Status& cause) {
  std::fprintf(stderr, "%s\n", cause.message().c_str());
  log::Error("start-up failed: ", step, ": ", cause);
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

http::Server& Server() {
  static http::Server server;
  return server;
}

// What the road of a run and the API's handlers are wired with: made once for the process and
// handed down by reference (never freed: the process ends with _exit). The end listeners are
// added in InitBootstrap, before anything can end a run.
struct ProcessWiring {
  models::RunEndListeners run_ends;
  controllers::SyncApiCalls sync_calls;
  ProcessSubsystems subsystems;
  controllers::ApiWiring api{subsystems, sync_calls};
};

ProcessWiring& Wiring() {
  static auto* wiring = new ProcessWiring;
  return *wiring;
}

// The server's background threads: the change listener and the one-off start-up tasks. The
// last shutdown step stops and joins them.
utils::ThreadGroup& ServerTasks() {
  static auto* group = new utils::ThreadGroup;  // never freed: the process ends with _exit
  return *group;
}

// The queue consumers and delay loops: a group of their own, stopped early at shutdown so that
// no new work is taken while the rest of the steps run.
utils::ThreadGroup& QueueTasks() {
  static auto* group = new utils::ThreadGroup;  // never freed: the process ends with _exit
  return *group;
}

// How long shutdown waits for the node instances still running once the consumers stopped.
// Jobs cannot be interrupted: past this the steps go on without them, the runs they belong to
// are ended as unfinished, and the final _exit cuts them off.
constexpr std::chrono::seconds kRunningJobsWait{10};

void StopQueueTasks() {
  std::packaged_task<void()> stop([] { QueueTasks().StopAndJoin(); });
  std::future<void> stopped = stop.get_future();
  std::thread joiner(std::move(stop));
  if (stopped.wait_for(kRunningJobsWait) == std::future_status::ready) {
    joiner.join();
    return;
  }
  log::Warn("shutdown: node instances still running after ", static_cast<int64_t>(kRunningJobsWait.count()),
            " s; their runs are ended as unfinished");
  joiner.detach();  // ended with the process by the final _exit
}

// The standalone daemon slots' waits, heartbeats and passes. Stopping it leaves the slot
// processes running: a restarted server finds them again.
utils::ThreadGroup& DaemonTasks() {
  static auto* group = new utils::ThreadGroup;  // never freed: the process ends with _exit
  return *group;
}

// The socket listeners' event loop and workers.
utils::ThreadGroup& SocketTasks() {
  static auto* group = new utils::ThreadGroup;  // never freed: the process ends with _exit
  return *group;
}

// A dead or hung slot process is restarted or killed without waiting for a change.
constexpr std::chrono::seconds kDaemonReconcilePeriod{30};

// Daemon slots and socket listeners: their options, the change callback, and their start-up
// passes in tasks of their own (the workflow endpoints reach them through ProcessSubsystems).
void InstallDaemonsAndSockets() {
  const auto& f = env::RunTimeCmdFlag;
  daemon::Options options;
  options.standalone = f.IsStandalone();
  options.local_ip = global::LocalIp;
  options.group = &DaemonTasks();
  options.account = [](const std::string& user) { return models::GetLinuxUserId(user, apps::script::ScriptRoot()); };
  daemon::Configure(std::move(options));
  models::OnWorkflowChange([](int64_t id) { socket::ProcessListeners().WorkflowChanged(id); });
  socket::ProcessListeners().Start(SocketTasks());
  SocketTasks().Start([](std::stop_token) { socket::ProcessListeners().InitSocketAtStartUp(); });
  DaemonTasks().Start([standalone = f.IsStandalone()](std::stop_token stop) {
    do {
      (void)daemon::CreateOrCloseLocalDaemonProcess();
    } while (standalone && utils::SleepFor(kDaemonReconcilePeriod, stop));
  });
}

// A one-off task: it ends by itself, and the group waits for it at shutdown.
void StartOnce(void (*task)()) {
  ServerTasks().Start([task](std::stop_token) { task(); });
}

// The examples a busy database kept out are tried again a while, until every one is in.
void ImportExamplesTask(std::stop_token stop) {
  constexpr int kTries = 30;
  constexpr auto kPause = std::chrono::seconds(2);
  for (int i = 1; !controllers::ImportExamples(Wiring().subsystems) && i < kTries && utils::SleepFor(kPause, stop);
       ++i) {
  }
}

std::unique_ptr<http::SessionManager>& Sessions() {
  static std::unique_ptr<http::SessionManager> sessions;
  return sessions;
}

// Sessions in the store the storage layer chose: files beside SQLite; in a cluster Redis when
// it is configured (files while the process runs without it), else the database.
Status InitSessions(const storage::SessionStoreConfig& config) {
  constexpr int64_t kLifetime = 86400;
  http::SessionOptions options;
  options.lifetime_seconds = kLifetime;
  // Served over https, the cookie is not to travel over plain http.
  std::string scheme = env::RunTimeCmdFlag.PublicHost.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  options.secure = scheme == "https://";
  if (config.provider == "mysql") {
    auto store = controllers::DatabaseSessionStore::Open(storage::DefaultDatabase(), kLifetime);
    if (!store.ok()) return store.status();
    Sessions() = std::make_unique<http::SessionManager>(std::move(*store), options);
    return {};
  }
  std::string folder = config.provider == "file" ? config.config : "./session";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto files = std::make_unique<http::FileSessionStore>(folder, kLifetime);
  if (config.provider == "redis") {
    Sessions() = std::make_unique<http::SessionManager>(
        std::make_unique<http::RedisSessionStore>(kLifetime, std::move(files)), options);
  } else {
    Sessions() = std::make_unique<http::SessionManager>(std::move(files), options);
  }
  return {};
}

// The built-in secrets are public knowledge: say so, naming the setting and never its value.
void WarnAboutBuiltInSecrets() {
  const auto& f = env::RunTimeCmdFlag;
  const std::pair<const char*, bool> secrets[] = {
      {"InitPassword", f.InitPassword == env::kDefaultInitPassword},
      {"Salt", f.Salt == env::kDefaultSalt},
      {"CredentialKey", f.CredentialKey == env::kDefaultCredentialKey}};
  for (const auto& [name, is_default] : secrets) {
    if (is_default) log::Warn("setting ", name, " is at its built-in default: set your own in conf/app.conf");
  }
}

// The Redis-list triggers: the workflow endpoints start and stop listeners (ProcessSubsystems),
// the reconcile pass and the change announcements keep every process in line.
void InstallRedisListTrigger() {
  models::OnWorkflowChange([](int64_t id) { tasks::RunningRedisConnMap().WorkflowChanged(id); });
  tasks::RedisTriggerMngTask();
}

// What follows every run's end, in this order: the store's own (the clean-up, a waiting
// parent's wake-up), the run figures of the workflow statistic page (the node-instance job
// counts the nodes' runs), then the answer of a synchronous API caller waiting here.
void AddRunEndListeners(ProcessWiring& wiring) {
  models::AddStoreEndListeners(wiring.run_ends);
  wiring.run_ends.Add([](const models::ExecutionRuntime& run) {
    (void)models::IncrWorkflow(run.WorkflowId, run.Status);
    return Status();
  });
  wiring.run_ends.Add([&calls = wiring.sync_calls](const models::ExecutionRuntime& run) { return calls.RunEnded(run); });
}

// The periodic reload of the endpoint maps; with Redis on the one node holding its lock.
void CacheTokenToWorkflowTask(std::stop_token stop) {
  constexpr auto kReloadPeriod = std::chrono::seconds(180);
  std::unique_ptr<lock::IDistributedLock> held;
  models::CacheTokenToWorkflowMng(
      [&] {
        held = lock::NewDistributedLock(lock::kLockKindRedis, "CacheTokenToWorkflowMng", lock::NewLockToken(), 30,
                                        true);
        return held && held->TryLock().held;
      },
      [&] { return stop.stop_requested(); }, [&] { utils::SleepFor(kReloadPeriod, stop); });
  if (held) (void)held->UnLock();
}

void InitBootstrap() {
  auto& f = env::RunTimeCmdFlag;
  // Scripts run as other accounts: what the server makes from now on (the log, the database's
  // -wal and -shm, the users' files) is its own; what an account must read is granted to it.
  if (f.EnableScriptUser) ::umask(077);
  // Logging: logs/<runmode>.log beside the executable.
  auto folder = utils::GetExecutableFilePath();
  std::string dir = folder.ok() ? *folder : std::string(".");
  if (f.IsStandalone()) env::FrameworkRunMode = "prod";
  log::SetupProcessLogger(dir + "/logs/" + f.runmode + ".log");
  global::InitIdentity();
  tasks::MakeRunningCrontabTasks();
  utils::SetupRedisPools(env::IniFile::Load(env::FindSettingsFile()), env::ProcessEnv);

  if (Status s = models::RegisterModels(); !s.ok()) FailedStart("models", s);
  storage::StorageOptions options;
  options.node = global::LocalIp;
  auto sessions = storage::InitStorage(options);
  if (!sessions.ok()) FailedStart("storage", sessions.status());
  if (Status s = InitSessions(*sessions); !s.ok()) FailedStart("sessions", s);
  if (f.EnableScriptUser) {
    // Scripts run as other accounts: of the server's own files they may read none.
    for (const auto& [path, mode] : {std::pair<std::string, mode_t>{options.sqlite_path, 0600},
                                     {env::FindSettingsFile(), 0600},
                                     {options.session_dir, 0700},
                                     {dir + "/logs", 0700}}) {
      if (utils::Exists(path) && ::chmod(path.c_str(), mode) != 0) log::Warn("chmod ", path, " failed");
    }
    apps::script::CloseScriptFoldersToOthers();
  }

  struct utsname u {};
  ::uname(&u);
  log::Info("ARCH=>", u.machine);
  log::Info("OS=>", u.sysname);
  log::Info("PID=>", f.Pid);
  WarnAboutBuiltInSecrets();

  AddRunEndListeners(Wiring());
  // The trigger kinds start and stop timers, listeners and slots in the process's subsystems.
  controllers::RegisterBuiltinTriggerKinds(Wiring().subsystems);
  // A save handled by another process reaches the timers of the cron holder by its announcement.
  models::OnWorkflowChange([](int64_t id) { tasks::master::ProcessMasterJobs().WorkflowChanged(id); });
  // Without Redis the recent fast runs were saved at the last shutdown.
  models::LoadFromFastExecutionLogJsonFile();
  models::ResetAllWorkflow();
  models::InitAdministratorPwd();
  // Snippet rows and files in step once now, then every minute among the master loops.
  StartOnce([] { (void)models::SyncCodeSnippet(); });
  InstallApprovalServices();
  controllers::OpenGeoIp();
  // Deadlines and polls of deferred answers.
  ServerTasks().Start([](std::stop_token stop) { utils::ProcessTimers().Run(stop); });
  StartOnce(models::InitProductVersion);
  StartOnce(controllers::CheckVoiceAssistantTools);
  StartOnce(models::CacheAllTelegramToken);
  // Ends at the shutdown step that stops the change listener.
  StartOnce(models::ConsumeSubscribedMessageLoop);
}

// A notice on the terminal while the built-in account still has its initial password; the
// password itself is never written.
void NoticeInitialPassword() {
  auto admin = models::GetUser(std::string(models::kAdministratorName));
  if (!admin.ok() || !models::HasInitialPassword(*admin)) return;
  std::string text = "\033[1;31;47m【Init user=" + admin->Name +
                     " still has its initial password (setting InitPassword): change it after signing in】\033[0m\n";
  size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  log::Info("initial password notice: ", static_cast<int64_t>(n), " bytes, error: ",
            n == text.size() ? "<nil>" : "short write");
}

// This node's runs left "todo" or "doing": at shutdown, once no consumer takes work; at
// start-up, those of a process killed outright (or one that never got to its shutdown), before
// the consumers could take any of them up again.
void EndRunsLeftBy(std::string_view whose) {
  auto ended = models::EndUnFinishedExecutionByExecuteIp(std::string(models::kAdministratorName));
  if (!ended.ok()) {
    log::Error("EndUnFinishedExecutionByExecuteIp=>", ended.status());
  } else if (*ended > 0) {
    log::Warn("EndUnFinishedExecutionByExecuteIp=>ended ", *ended, " runs ", whose, " left unfinished");
  }
}


// The consumers of the work queues and the delay loops, each in a thread of the queue group;
// the settings they read are settled by now.
void StartQueueTasks() {
  utils::ThreadGroup& group = QueueTasks();
  // The jobs hold the process's end listeners; the popped element's parts are handed on as they
  // come (bound, not taken by a wrapper's parameters and moved once more).
  const auto ends = std::cref(Wiring().run_ends);
  tasks::ExecutionConsumer(std::bind_front(&tasks::RunExecutionJob, ends), group);
  tasks::AppInstConsumer(std::bind_front(&tasks::RunAppInstJob, ends), group);
  tasks::HandleAsyncAPIExecution(tasks::asyncExecutionJob, group);
  tasks::IntervalMngTaskLocal(group);
  ServerTasks().Start(CacheTokenToWorkflowTask);
  group.Start(utils::SweepCacheDB);  // expired entries are freed also when nothing is written
  // Runs whose state could not be stored end once the database answers again.
  group.Start(models::RunRepairLoop);
  if (utils::RdsPool()) tasks::IntervalMngTask(group);
}

}  // namespace

void BootStrapAPI() {
  InitBootstrap();
  auto& f = env::RunTimeCmdFlag;
  f.ServerNotStarted = false;
  if (f.IsSqlite()) {
    // One process alone: more parallel work, and the production run mode.
    f.MaxExecutionParallel = 20;
    f.MaxAppInstParallel = 20;
    f.runmode = "prod";
    env::FrameworkRunMode = "prod";
  }
  Server().AddFilter(http::CorsFilter(f.PublicHost, f.AllowedOrigins));
  EndRunsLeftBy("the last process");
  // Those runs' script files, and any a run cut short left, are of no use to anyone now.
  apps::script::RemoveLeftoverRunFiles();
  // The run figures reach their daily tables at once, then every StatisticFlushMs (a minute).
  tasks::master::AddMasterLoop("statistic flush", std::chrono::milliseconds(f.StatisticFlushMs), [] {
    tasks::CacheDailyStatisticToDB();
    tasks::CacheDailyGeoStatisticToDB();
  });
  tasks::master::AddMasterLoop("approval time-out", tasks::kApprovalTimeoutPeriod,
                               [] { (void)tasks::MonitorApprovalTimeout(); });
  tasks::master::AddMasterLoop("SyncCodeSnippet", std::chrono::seconds(60), [] { (void)models::SyncCodeSnippet(); });
  InstallChatbotServices();
  // With Redis, work taken off the shared queues is leased, and the work of a process that
  // ended without giving its back is reclaimed once per cluster.
  tasks::StartLeases();
  tasks::master::AddMasterJob();
  StartQueueTasks();
  InstallRedisListTrigger();
  if (Status s = controllers::StartTriggerKinds(); !s.ok()) log::Error("trigger kinds: ", s);
  InstallDaemonsAndSockets();
  crontab::StartTask();
  // No timer starts a run from here on; the holder of the cron job gives its lock back.
  AddShutdownStep("stop the cron scheduler and the once-per-cluster jobs", [] {
    tasks::master::ProcessMasterJobs().Stop();
    crontab::StopTask();
  });
  // Side work of requests first, so that none of it runs on past the steps below.
  AddShutdownStep("join background tasks", [] { utils::Background().StopAndJoin(); });
  // No element is taken once the consumers stop.
  AddShutdownStep("stop the Redis-list listeners", [] { tasks::RunningRedisConnMap().StopAll(); });
  // No event starts a run from here on.
  AddShutdownStep("stop the socket listeners", [] {
    socket::ProcessListeners().Stop();
    SocketTasks().StopAndJoin();
  });
  // Running scripts are killed, so that the jobs that wait for them end.
  AddShutdownStep("stop the script watcher", [] { apps::script::ProcessStopWatcher().Stop(); });
  AddShutdownStep("stop the daemon nodes", apps::trigger::StopDaemonNodes);
  // Waiting e-mail approvals hold no job; their waiter's thread ends.
  AddShutdownStep("stop the e-mail approval waiter", apps::email::StopApprovalWaiter);
  // The slot processes run on; their waits and heartbeats end.
  AddShutdownStep("stop the daemon slot tasks", [] { DaemonTasks().StopAndJoin(); });
  // Then no new work: the consumers wake from their pops and wait (bounded) for their jobs.
  AddShutdownStep("stop the queue consumers", StopQueueTasks);
  AddShutdownStep("stop the go plug-ins", apps::script::StopGoPlugins);
  AddShutdownStep("reset running marks", models::ResetAllWorkflow);
  if (utils::RdsPool()) {
    // This node's unfinished runs would otherwise keep their counters and files in Redis;
    // the next step ends them.
    AddShutdownStep("reset unfinished executions", [] {
      Status s = models::ResetUnFinishedExecutionByExecuteIp(std::string(models::kAdministratorName));
      if (!s.ok()) log::Error("ResetUnFinishedExecutionByExecuteIp=>", s);
    });
  }
  // What this node leaves unfinished is ended now rather than at its next start (with Redis a
  // run still queued for any node is left alone).
  AddShutdownStep("end unfinished executions", [] { EndRunsLeftBy("this process"); });
  // Nothing taken is left: no other node is to reclaim this one's work.
  AddShutdownStep("give back the leases", tasks::StopLeases);
  // The runs are counted by now: the figures since the last flush reach their tables.
  AddShutdownStep("flush the run figures", [] {
    tasks::CacheDailyStatisticToDB();
    tasks::CacheDailyGeoStatisticToDB();
  });
  AddShutdownStep("save fast execution logs", [] { models::SaveFastExecutionLogToLocalToJsonFile(); });
  AddShutdownStep("stop the change listener", models::StopWorkflowChangeListener);
  // Last: the change listener and the start-up tasks; then no background thread is left.
  AddShutdownStep("stop the background tasks", [] { ServerTasks().StopAndJoin(); });
  StartSignalWatcher();
  log::Info("Visit=>", f.PublicHost);
  NoticeInitialPassword();
}

int RunServer() {
  auto& f = env::RunTimeCmdFlag;
  Server().AddFilter(http::TransparentStatic);
  if (Status s = controllers::RegisterRoutes(Server().router(), *Sessions(), routers::RouteTable(), Wiring().api);
      !s.ok()) {
    log::Error("routes: ", s);
    return 2;
  }
  if (Status s = Server().Listen(static_cast<uint16_t>(f.httpport)); !s.ok()) {
    log::Error(s);
    return 2;
  }
  ServerTasks().Start(ImportExamplesTask);
  log::Info("http server Running on http://:", f.httpport);
  Server().Run();
  return 0;
}

}  // namespace vireon::cmd
