#include "cmd/chatbot_services.h"

#include <chrono>

#include "cmd/signals.h"
#include "models/chatbot.h"
#include "models/telegram_webhook.h"
#include "models/workflow.h"
#include "pkg/telegram/routing.h"
#include "tasks/chatbot/telegram_updates.h"
#include "tasks/master/master.h"
#include "utils/logger.h"

namespace vireon::cmd {

void InstallChatbotServices() {
  telegram::SetTelegramMonitor(models::IsExistEnabledTelegramWorkflow());
  tasks::master::AddMasterLoop(
      "EnabledTelegramChatbotsMng", std::chrono::seconds(10),
      [] {
        if (Status st = models::CacheEnabledChatBotList(); !st.ok()) log::Error("CacheEnabledChatBotList=>", st);
      },
      /*once_per_cluster=*/true);
  tasks::chatbot::InstallTelegramUpdateLoop();
  models::ReloadTelegramAccessTokenToWorkflowIds();
  // First of the steps: the rows are written back while the store is still open.
  AddShutdownStep("write back the Telegram update ids", models::UpdateTelegramAccessTokenToWorkflowIds);
}

}  // namespace vireon::cmd
