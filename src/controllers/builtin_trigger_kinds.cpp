// The trigger kinds this server has: the published API endpoints, cron and feed timers,
// voice-assistant commands, socket listeners, daemon slots, Redis-list listeners, chatbots
// (Telegram, rpa commands, WeChat Work customer service) and form links. The timers,
// listeners and slots are started and stopped in the subsystems the kinds are built with
// (models/workflow_subsystems.h); the rows are the store's, the addresses the API's own.

#include <chrono>

#include "apps/trigger/crontab.h"
#include "base/app_params.h"
#include "controllers/form_controller.h"
#include "controllers/trigger_kind.h"
#include "controllers/workflow_controller.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/db_util.h"
#include "models/telegram_webhook.h"
#include "models/workflow.h"
#include "pkg/crontab/schedule.h"
#include "storage/database.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"

namespace vireon::controllers {

std::string PublicHostText() {
  std::string_view h = env::RunTimeCmdFlag.PublicHost;
  while (!h.empty() && h.front() == '/') h.remove_prefix(1);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h);
}

namespace {

// Without Redis this process's endpoint maps are the only ones; with Redis the change
// announcement reaches every process's listener instead.
void ReloadEndpointMaps(int64_t id) {
  if (utils::RdsPool() != nullptr) return;
  models::Endpoints().CacheTokenToWorkflow(id, "");
  models::Endpoints().CacheWorkflowIdToAPI(id);
}

// "sync-api", "async-api": the api row and the endpoint key.
class ApiKind : public TriggerKind {
 public:
  Status Prepare(TriggerSave& s) override {
    auto read = ReadApiSettings(s.graph, s.row.TriggerApp, s.user, s.secrets_unset);
    if (!read.ok()) return read.status();
    s.settings = read->settings;
    if (!s.creating()) {
      models::Endpoints().DeleteTokenCache(s.stored->TriggerToken);
      models::Endpoints().DeleteTokenCache(read->token);
    }
    auto used = models::GetIdByTriggerToken(read->token);
    if (used.ok() && *used > 0 && (s.creating() || *used != s.stored->Id))
      return Status::Error(read->token + " is existed, use another");
    s.row.TriggerToken = read->token;
    return {};
  }
  Status Store(storage::Session& tx, TriggerSave& s) override {
    return models::InsertApiRow(tx, s.row, s.settings);
  }
  Status Saved(const TriggerSave& s) override {
    ReloadEndpointMaps(s.row.Id);
    return {};
  }
  void Switched(const models::Workflow& w) override { ReloadEndpointMaps(w.Id); }
  // The endpoint's link: the key without its method.
  std::string Address(const models::Workflow& w) override {
    std::vector<std::string> parts;
    std::string part;
    for (char ch : w.TriggerToken + " ") {
      if (ch != ' ') {
        part.push_back(ch);
        continue;
      }
      parts.push_back(part);
      part.clear();
    }
    const std::string& path = parts.size() == 2 ? parts[1] : parts[0];
    return PublicHostText() + path;
  }
};

// "crontab" (with its crontab row) and "rss-trigger": a timer task while enabled.
class TimerKind : public TriggerKind {
 public:
  TimerKind(const models::WorkflowSubsystems& subsystems, bool crontab_row)
      : subsystems_(subsystems), crontab_row_(crontab_row) {}
  // An expression the scheduler cannot run is refused rather than stored without a timer:
  // first the cron node's own check, then the scheduler's parser on what it would get.
  Status Check(const base::WorkflowData& graph) override {
    if (crontab_row_) {
      for (const auto& app : graph.apps) {
        if (app.template_ != "crontab") continue;
        if (Status s = apps::trigger::CheckCronExpression(base::ParamFormatted(app.parameters, "expr")); !s.ok())
          return s;
        break;
      }
    }
    auto expr = models::CrontabExpressionOf(graph, graph.workflow_id);
    if (!expr.ok()) return expr.status();
    return crontab::Parse(*expr).status();
  }
  Status Prepare(TriggerSave& s) override {
    if (!crontab_row_) return {};
    // Only its refusals matter: the crontab row keeps the scheduler's expression.
    auto read = ReadApiSettings(s.graph, s.row.TriggerApp, s.user);
    if (!read.ok()) return read.status();
    s.settings = read->settings;
    return {};
  }
  Status Store(storage::Session& tx, TriggerSave& s) override {
    if (!crontab_row_) return {};
    // A broken expression leaves the workflow without a crontab row, not unsaved.
    if (Status st = models::InsertCrontabRow(tx, s.row); !st.ok())
      log::Error("CreateOrUpdateCrontab ", s.row.Id, " error:", st);
    return {};
  }
  Status Saved(const TriggerSave& s) override {
    if (s.row.Enabled) models::CreateOrUpdateTimerWorkflow(subsystems_, s.row);
    return {};
  }
  void Left(const TriggerSave& s) override { models::DeleteTimerWorkflow(subsystems_, s.row.Id); }
  Status Enable(const models::Workflow& w) override {
    models::CreateOrUpdateTimerWorkflow(subsystems_, w);
    return {};
  }
  void Disable(const models::Workflow& w) override { models::DeleteTimerWorkflow(subsystems_, w.Id); }
  void Deleted(const models::Workflow& w) override { models::DeleteTimerWorkflow(subsystems_, w.Id); }

 private:
  const models::WorkflowSubsystems& subsystems_;
  bool crontab_row_;
};

// "voice-assistant": the command row.
class VoiceAssistantKind : public TriggerKind {
 public:
  Status Store(storage::Session& tx, TriggerSave& s) override {
    return models::SaveVoiceAssistantCmd(tx, s.row, s.graph);
  }
  std::string Address(const models::Workflow& w) override { return models::GetVoiceAssistantCmdByWorkflowId(w.Id).Cmd; }
};

// "socket": the socket row and its listener.
class SocketKind : public TriggerKind {
 public:
  explicit SocketKind(const models::WorkflowSubsystems& subsystems) : subsystems_(subsystems) {}
  Status Saved(const TriggerSave& s) override {
    const models::WorkflowSubsystems& sockets = subsystems_;
    const int64_t id = s.row.Id;
    if (s.creating()) return sockets.StoreSocketListener(id);
    sockets.StopSocketListener(id);
    sockets.RestartSocketListenerLater([&sockets, id, enabled = s.row.Enabled] {
      // The client has its answer already: a failure can only be logged.
      if (Status st = sockets.StoreSocketListener(id); !st.ok()) {
        log::Error("restart socket listener of workflow ", id, " error:", st);
        return;
      }
      if (!enabled) return;
      if (Status st = sockets.StartSocketListener(id); !st.ok())
        log::Error("restart socket listener of workflow ", id, " error:", st);
    });
    return {};
  }
  // A row left behind would be opened again by the next start-up.
  Status Release(storage::Session& tx, TriggerSave& s) override { return models::DeleteSocketRows(tx, s.row.Id); }
  void Left(const TriggerSave& s) override { subsystems_.StopSocketListener(s.row.Id); }
  // Started once the flag is stored: the listener itself checks it.
  void Switched(const models::Workflow& w) override {
    if (!w.Enabled) return;
    if (Status st = subsystems_.StartSocketListener(w.Id); !st.ok())
      log::Error("start socket listener of workflow ", w.Id, " error:", st);
  }
  void Disable(const models::Workflow& w) override { subsystems_.StopSocketListener(w.Id); }
  // The store stops the listeners of deleted socket rows itself.

 private:
  const models::WorkflowSubsystems& subsystems_;
};

// "daemon": its process slots.
class DaemonKind : public TriggerKind {
 public:
  explicit DaemonKind(const models::WorkflowSubsystems& subsystems) : subsystems_(subsystems) {}
  Status Saved(const TriggerSave& s) override {
    subsystems_.EnableOrDisableDaemon(s.row.Id, s.row.Enabled);
    return {};
  }
  void Left(const TriggerSave& s) override { subsystems_.CreateOrUpdateDaemonList(s.row.Id, 0); }
  Status Enable(const models::Workflow& w) override {
    subsystems_.EnableOrDisableDaemon(w.Id, true);
    return {};
  }
  void Disable(const models::Workflow& w) override { subsystems_.EnableOrDisableDaemon(w.Id, false); }
  void Deleted(const models::Workflow& w) override { subsystems_.CreateOrUpdateDaemonList(w.Id, 0); }

 private:
  const models::WorkflowSubsystems& subsystems_;
};

// "redis-trigger": its list listener while enabled.
class RedisListKind : public TriggerKind {
 public:
  explicit RedisListKind(const models::WorkflowSubsystems& subsystems) : subsystems_(subsystems) {}
  Status Saved(const TriggerSave& s) override {
    if (s.row.Enabled) subsystems_.StartRedisListListener(s.row);
    return {};
  }
  void Left(const TriggerSave& s) override { subsystems_.StopRedisListListener(s.row.Id); }
  Status Enable(const models::Workflow& w) override {
    subsystems_.StartRedisListListener(w);
    return {};
  }
  void Disable(const models::Workflow& w) override { subsystems_.StopRedisListListener(w.Id); }
  void Deleted(const models::Workflow& w) override { subsystems_.StopRedisListListener(w.Id); }

 private:
  const models::WorkflowSubsystems& subsystems_;
};

// "telegram-bot-trigger", "rpa-cmd-trigger": the chatbot rows. One kind, so that a move
// between them keeps the rows the new trigger takes over ("weixin-kefu-trigger": its own kind).
class ChatbotKind : public TriggerKind {
 public:
  Status Store(storage::Session& tx, TriggerSave& s) override {
    const std::string& trigger = s.row.TriggerApp;
    if (!s.creating())
      if (Status st = models::DeleteChatbotTrans(tx, s.row.Id); !st.ok()) return st;
    return models::CreateChatbotTrans(tx, s.user, s.row.Enabled, s.graph, trigger).status();
  }
  Status Release(storage::Session& tx, TriggerSave& s) override {
    if (Status st = models::DeleteChatbotTrans(tx, s.row.Id); !st.ok()) return st;
    auto deleted = models::DeleteTelegramWebHook(tx, s.row.Id);
    if (!deleted.ok()) {
      log::Debug("delete telegram webhook fail:", deleted.status());
      return deleted.status();
    }
    log::Info("delete telegram webhook success ", s.user, " ", s.row.Id, " ", *deleted);
    return {};
  }
  // The bot's command keyword.
  std::string Address(const models::Workflow& w) override {
    if (w.TriggerApp != "telegram-bot-trigger") return "";
    auto bot = models::GetChatBotByWorkflowId(w.Id);
    return bot.ok() ? bot->Keyword : std::string();
  }
};

// "form-trigger": its public form link.
class FormKind : public TriggerKind {
 public:
  std::string Address(const models::Workflow& w) override { return FormTriggerAddress(w); }
};

}  // namespace

void RegisterBuiltinTriggerKinds(const models::WorkflowSubsystems& subsystems) {
  RegisterTriggerKind({"sync-api", "async-api"}, std::make_shared<ApiKind>());
  RegisterTriggerKind({"crontab"}, std::make_shared<TimerKind>(subsystems, true));
  RegisterTriggerKind({"rss-trigger"}, std::make_shared<TimerKind>(subsystems, false));
  RegisterTriggerKind({"voice-assistant"}, std::make_shared<VoiceAssistantKind>());
  RegisterTriggerKind({"socket"}, std::make_shared<SocketKind>(subsystems));
  RegisterTriggerKind({"daemon"}, std::make_shared<DaemonKind>(subsystems));
  RegisterTriggerKind({"redis-trigger"}, std::make_shared<RedisListKind>(subsystems));
  RegisterTriggerKind({"telegram-bot-trigger", "rpa-cmd-trigger"}, std::make_shared<ChatbotKind>());
  RegisterWeiXinKeFuKind();
  RegisterTriggerKind({"form-trigger"}, std::make_shared<FormKind>());
}

}  // namespace vireon::controllers
