#include "cmd/chatbot_services.h"

#include <chrono>

#include "controllers/trigger_hooks.h"
#include "models/chatbot.h"
#include "models/workflow.h"
#include "pkg/telegram/routing.h"
#include "pkg/weixin/kefu_account.h"
#include "pkg/weixin/kefu_bot.h"
#include "tasks/master/master.h"
#include "utils/logger.h"

namespace vireon::cmd {

void InstallChatbotServices() {
  auto& chat = controllers::Triggers().chatbot;
  chat.CreateChatbotTrans = [](storage::Session& tx, const std::string& user, bool enabled,
                               const base::WorkflowData& graph, const std::string& trigger) {
    return models::CreateChatbotTrans(tx, user, enabled, graph, trigger).status();
  };
  chat.DeleteChatbotTrans = models::DeleteChatbotTrans;
  // The "weixin-kefu-trigger" kind calls the two halves itself, around the transaction; this
  // one-piece form serves callers that have only the transaction.
  chat.CreateWeiXinWorkBotTrans = [](storage::Session& tx, const std::string& user, bool enabled,
                                     const base::WorkflowData& graph, int64_t workflow_id) -> Status {
    auto plan = weixin::PrepareWeiXinKeFuBot(user, graph, workflow_id);
    if (!plan.ok()) return plan.status();
    auto id = weixin::CreateWeiXinWorkBotTrans(tx, user, enabled, workflow_id, *plan);
    if (!id.ok()) weixin::UndoWeiXinKeFuBot(*plan);
    return id.status();
  };
  chat.SyncKeFuAccountListByUser = [](const std::string& user) {
    auto counts = weixin::SyncKeFuAccountListByUser(user);
    if (!counts.ok()) log::Error("SyncKeFuAccountListByUser user:", user, " ", counts.status());
  };
  chat.CacheEnabledChatBotList = [] {
    if (Status st = models::CacheEnabledChatBotList(); !st.ok()) log::Error("CacheEnabledChatBotList=>", st);
  };
  // Other trigger kinds (forms) wrap this hook too: pass theirs on.
  chat.TriggerAddress = [previous = chat.TriggerAddress](const models::Workflow& w) -> std::string {
    if (w.TriggerApp != "telegram-bot-trigger" && w.TriggerApp != "rpa-cmd-trigger")
      return previous ? previous(w) : std::string();
    auto bot = models::GetChatBotByWorkflowId(w.Id);
    return bot.ok() ? bot->Keyword : std::string();
  };
  chat.SetTelegramMonitor = telegram::SetTelegramMonitor;
  telegram::SetTelegramMonitor(models::IsExistEnabledTelegramWorkflow());
  tasks::master::AddMasterLoop("EnabledTelegramChatbotsMng", std::chrono::seconds(10),
                               chat.CacheEnabledChatBotList, /*once_per_cluster=*/true);
}

}  // namespace vireon::cmd
