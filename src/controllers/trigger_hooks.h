#pragma once
// The subsystems the trigger kinds (trigger_kind.h, builtin_trigger_kinds.cpp) and the
// workflow pages reach: socket listeners, daemon slots, Redis-list listeners, chatbots
// (Telegram, WeChat Work), Go plug-ins, run counters and the template hub. Each default
// does nothing and reports no error, so the workflow endpoints work before the subsystem
// exists; start-up replaces the defaults of the subsystems it has. A subsystem that lands
// with a kind of its own may register that kind instead.
//
// Cron tasks and the Telegram webhook list go through the workflow store's own hooks
// (models::Hooks()), which the scheduler and the Telegram code fill.
//
// Thread-safety: set once at start-up before requests are served; read-only afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "models/workflow.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::controllers {

struct SocketTriggerHooks {
  // Creates or replaces the workflow's socket row from its "socket" node.
  std::function<Status(int64_t workflow_id)> AddOrUpdateSocket;
  // Stops the workflow's listener.
  std::function<void(int64_t workflow_id)> StopSocketServer;
  // Starts the listener of the socket row when the row is enabled, else stops it.
  std::function<Status(int64_t workflow_id)> StartSocketServer;
  // Drops the workflow's socket row inside a modify's transaction (its trigger moved away).
  std::function<Status(storage::Session& tx, int64_t workflow_id)> DeleteSocketRows;
  // Runs a modified workflow's listener restart once the old listener has let go of its
  // port: by default on utils::Background(), 2 seconds later (dropped at shutdown).
  std::function<void(std::function<void()> restart)> RestartLater;
};

struct DaemonInfo {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string LastHeartTime;
  std::string ScriptFilename;
  std::string CreateAt;
};

struct DaemonWorkflow {
  int64_t WorkflowId = 0;
  std::string Name;
  bool Enabled = false;
  std::vector<DaemonInfo> Running;  // slots with a recent heartbeat
};

struct DaemonTriggerHooks {
  // The configured process count when enabled, 0 when disabled.
  std::function<void(int64_t workflow_id, bool enabled)> EnableOrDisableDaemon;
  // Brings the slots to the count, stopping and removing processes above it.
  std::function<void(int64_t workflow_id, int64_t count)> CreateOrUpdateDaemonList;
  // Marks every slot of the workflow "stop".
  std::function<Status(int64_t workflow_id)> StopDaemonByWorkflowId;
  // The user's daemon-triggered workflows with their running slots.
  std::function<std::vector<DaemonWorkflow>(const std::string& user)> GetDaemonWorkflowList;
};

struct RedisListTriggerHooks {
  std::function<void(const models::Workflow& w)> CreateOrUpdateRedisTriggerDaemon;
  std::function<void(int64_t workflow_id)> CloseRedisTriggerDaemon;
};

struct ChatbotTriggerHooks {
  // Inside the save's transaction.
  std::function<Status(storage::Session& tx, const std::string& user, bool enabled,
                       const base::WorkflowData& graph, const std::string& trigger)>
      CreateChatbotTrans;
  std::function<Status(storage::Session& tx, int64_t workflow_id)> DeleteChatbotTrans;
  std::function<Status(storage::Session& tx, const std::string& user, bool enabled,
                       const base::WorkflowData& graph, int64_t workflow_id)>
      CreateWeiXinWorkBotTrans;
  // Answers the rows deleted.
  std::function<Result<int64_t>(storage::Session& tx, int64_t workflow_id)> DeleteTelegramWebHook;
  // Writes back the update offsets of the list in memory before it is reloaded.
  std::function<void()> UpdateTelegramAccessTokenToWorkflowIds;
  std::function<void(const std::string& user)> SyncKeFuAccountListByUser;
  std::function<void()> CacheEnabledChatBotList;
  // EnableTelegramMonitor.
  std::function<void(bool on)> SetTelegramMonitor;
  // The public address of a workflow's trigger: the chatbot keyword, the voice command, the
  // form link. "" when there is none.
  std::function<std::string(const models::Workflow& w)> TriggerAddress;
};

struct GoPluginHooks {
  // Builds the library when missing, loads it and answers what its "Run" returned.
  // Built and run for the user (as the user's own account under EnableScriptUser).
  std::function<Result<std::string>(const std::string& user, const std::string& source,
                                    const std::string& library)>
      TestGoPluginEnv;
};

struct StatisticHooks {
  std::function<int64_t(int64_t workflow_id, const std::string& status, const std::string& engine)>
      GetWorkflowCnt;
  std::function<int64_t(int64_t workflow_id, const std::string& inst_id, const std::string& engine)>
      GetAppInstCnt;
};

struct TemplateHubHooks {
  // True only on the template service's own server.
  std::function<bool()> IsTemplateHub;
  std::function<Status(const std::string& user, int64_t workflow_id, const std::string& lang)>
      PublishWorkflow;
};

struct TriggerHooks {
  SocketTriggerHooks socket;
  DaemonTriggerHooks daemon;
  RedisListTriggerHooks redis_list;
  ChatbotTriggerHooks chatbot;
  GoPluginHooks go_plugin;
  StatisticHooks statistic;
  TemplateHubHooks template_hub;
};

TriggerHooks& Triggers();
void ResetTriggers();

}  // namespace vireon::controllers
