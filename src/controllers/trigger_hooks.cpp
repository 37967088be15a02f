/*
 * Keeps the process's single table of trigger hooks. Defaults fills each entry, so a caller can
 * invoke a hook without testing it; calling an empty std::function would throw. Triggers gives out
 * a mutable reference to the table, through which start-up replaces entries, and ResetTriggers
 * puts the defaults back. No lock guards the table.
 */
#include "controllers/trigger_hooks.h"

#include <chrono>

#include "utils/thread_group.h"

namespace vireon::controllers {

namespace {

// A hook added to the header needs an entry here too, or it stays empty and its first call throws
// std::bad_function_call.
TriggerHooks Defaults() {
  TriggerHooks h;
  h.socket.AddOrUpdateSocket = [](int64_t) { return Status(); };
  h.socket.StopSocketServer = [](int64_t) {};
  h.socket.StartSocketServer = [](int64_t) { return Status(); };
  h.socket.DeleteSocketRows = [](storage::Session&, int64_t) { return Status(); };
  // Returns at once and leaves the restart to a background thread. The closure runs after the
  // caller has moved on, so it must own what it uses and not refer to the caller's locals.
  h.socket.RestartLater = [](std::function<void()> restart) {
    utils::Background().StartAfter(std::chrono::seconds(2), std::move(restart));
  };
  h.daemon.EnableOrDisableDaemon = [](int64_t, bool) {};
  h.daemon.CreateOrUpdateDaemonList = [](int64_t, int64_t) {};
  h.daemon.StopDaemonByWorkflowId = [](int64_t) { return Status(); };
  h.daemon.GetDaemonWorkflowList = [](const std::string&) { return std::vector<DaemonWorkflow>{}; };
  h.redis_list.CreateOrUpdateRedisTriggerDaemon = [](const models::Workflow&) {};
  h.redis_list.CloseRedisTriggerDaemon = [](int64_t) {};
  h.chatbot.CreateChatbotTrans = [](storage::Session&, const std::string&, bool,
                                    const base::WorkflowData&, const std::string&) { return Status(); };
  h.chatbot.DeleteChatbotTrans = [](storage::Session&, int64_t) { return Status(); };
  h.chatbot.CreateWeiXinWorkBotTrans = [](storage::Session&, const std::string&, bool,
                                          const base::WorkflowData&, int64_t) { return Status(); };
  h.chatbot.DeleteTelegramWebHook = [](storage::Session&, int64_t) -> Result<int64_t> { return int64_t{0}; };
  h.chatbot.UpdateTelegramAccessTokenToWorkflowIds = [] {};
  h.chatbot.SyncKeFuAccountListByUser = [](const std::string&) {};
  h.chatbot.CacheEnabledChatBotList = [] {};
  h.chatbot.SetTelegramMonitor = [](bool) {};
  h.chatbot.TriggerAddress = [](const models::Workflow&) { return std::string(); };
  // Reports an error, unlike the other defaults: its result is the plug-in's output, and an empty
  // text would look like a successful run.
  h.go_plugin.TestGoPluginEnv = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
    return Status::Error("go plugins are not supported by this server");
  };
  h.statistic.GetWorkflowCnt = [](int64_t, const std::string&, const std::string&) { return int64_t{0}; };
  h.statistic.GetAppInstCnt = [](int64_t, const std::string&, const std::string&) { return int64_t{0}; };
  h.template_hub.IsTemplateHub = [] { return false; };
  h.template_hub.PublishWorkflow = [](const std::string&, int64_t, const std::string&) { return Status(); };
  return h;
}

TriggerHooks& InstalledHooks() {
  // Built on the first call, with initialisation that is thread-safe by the language, so code
  // running before main may use it as well.
  static TriggerHooks hooks = Defaults();
  return hooks;
}

}  // namespace

TriggerHooks& Triggers() { return InstalledHooks(); }
// Assigns into the same object, so references from Triggers stay valid while the functions behind
// them change. No other thread may be calling a hook meanwhile.
void ResetTriggers() { InstalledHooks() = Defaults(); }

}  // namespace vireon::controllers
