#include "controllers/workflow_controller.h"

#include <array>
#include <thread>
#include <vector>

#include "controllers/trigger_hooks.h"
#include "engine/loop_engine.h"
#include "models/api.h"
#include "models/config.h"
#include "models/db_util.h"
#include "models/user.h"
#include "models/workflow_change.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/vocabulary.h"

namespace vireon::controllers {

namespace {

bool IsApiTrigger(const std::string& t) { return t == "sync-api" || t == "async-api"; }
bool HasApiSettings(const std::string& t) { return IsApiTrigger(t) || t == "crontab"; }

std::string Trim(const std::string& s) {
  constexpr const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A node parameter as text: texts as they are, null as "", anything else as its JSON.
std::string ParamText(const json::Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

template <class F>
void InBackground(F f) {
  std::thread(std::move(f)).detach();
}

void ReloadChatbotsInBackground() { InBackground(Triggers().chatbot.CacheEnabledChatBotList); }

void RefreshTelegramTokens() {
  Triggers().chatbot.UpdateTelegramAccessTokenToWorkflowIds();
  models::Hooks().ReloadTelegramWebhooks();
}

// Without Redis this process's endpoint maps are the only ones; with Redis the change
// announcement reaches every process's listener instead.
void ReloadEndpointMaps(int64_t id) {
  if (utils::RdsPool() != nullptr) return;
  models::Endpoints().CacheTokenToWorkflow(id, "");
  models::Endpoints().CacheWorkflowIdToAPI(id);
}

models::Workflow RowFromGraph(const base::WorkflowData& graph, const std::string& user,
                              const std::string& trigger, std::string apps) {
  models::Workflow w;
  w.Name = graph.name;
  w.User = user;
  w.Desc = graph.desc;
  w.TriggerApp = trigger;
  w.Engine = graph.engine;
  w.Apps = std::move(apps);
  return w;
}

// Empties what the client may not decide; the owner is the caller.
void ClearClientFields(base::WorkflowData& graph, const std::string& user) {
  graph.uid.clear();
  graph.executor.clear();
  graph.trigger_data.clear();
  graph.mode.clear();
  graph.user = user;
}

struct Decoded {
  base::WorkflowData graph;
  Status error;  // decoding or check
};

Decoded DecodeAndVerify(const std::string& user, std::string_view body) {
  Decoded d;
  if (Status s = json::Unmarshal(body, &d.graph); !s.ok()) {
    d.error = s;
    return d;
  }
  ClearClientFields(d.graph, user);
  d.error = engine::LoopEngine().VerifyWorkflow(body, d.graph);
  return d;
}

struct IdBody {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IdBody::id)); }
};

struct IdsBody {
  std::vector<int64_t> ids;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("ids", &IdsBody::ids)); }
};

}  // namespace

std::string TriggerTemplate(const base::WorkflowData& graph) {
  std::string trigger;
  for (const auto& app : graph.apps)
    if (utils::IsStartTemplate(app.template_)) trigger = app.template_;
  return trigger;
}

void MarkLoops(base::WorkflowData& graph, const char* log_prefix) {
  for (auto& app : graph.apps) {
    if (!base::IsInLoop(app.inst_id, graph.apps)) continue;
    app.is_in_loop = true;
    if (log_prefix) log::Debug(log_prefix, app.name, ",", app.template_, ",", app.is_in_loop);
  }
}

Result<ApiSettings> ReadApiSettings(const base::WorkflowData& graph, const std::string& trigger,
                                    const std::string& user) {
  ApiSettings out;
  auto& s = out.settings;
  const std::array<std::pair<const char*, std::string*>, 9> keys = {{
      {"login_verification", &s.LoginVerification},
      {"header_token", &s.HeaderToken},
      {"header_user", &s.HeaderUser},
      {"header_password", &s.HeaderPassword},
      {"module", &s.Module},
      {"function", &s.Function},
      {"method", &s.Method},
      {"expr", &s.Cron},
      {"whitelist_ips", &s.WhitelistIps},
  }};
  for (const auto& app : graph.apps) {
    if (!HasApiSettings(app.template_) || !app.parameters.is_object()) continue;
    for (const auto& [key, value] : app.parameters.items())
      for (const auto& [name, field] : keys)
        if (key == name) *field = ParamText(value);
  }
  for (std::string* v : {&s.Module, &s.HeaderToken, &s.HeaderUser, &s.HeaderPassword, &s.Function,
                         &s.Method, &s.WhitelistIps})
    *v = Trim(*v);
  if (s.LoginVerification == "None") {
    s.HeaderToken.clear();
    s.HeaderUser.clear();
    s.HeaderPassword.clear();
  } else if (s.LoginVerification == "Token") {
    if (s.HeaderToken.empty()) return Status::Error("Token is required");
    s.HeaderUser.clear();
    s.HeaderPassword.clear();
  } else if (s.LoginVerification == "Password") {
    if (s.HeaderUser.empty() || s.HeaderPassword.empty()) return Status::Error("User/Password is required");
    s.HeaderToken.clear();
  }
  if (IsApiTrigger(trigger)) out.token = models::EndpointKey(s.Method, user, s.Module, s.Function);
  return out;
}

std::pair<int64_t, Status> createWorkflow(const std::string& user, base::WorkflowData& graph) {
  const std::string trigger = TriggerTemplate(graph);
  ApiSettings api;
  if (HasApiSettings(trigger)) {
    auto read = ReadApiSettings(graph, trigger, user);
    if (!read.ok()) return {0, read.status()};
    api = std::move(*read);
    if (IsApiTrigger(trigger)) {
      auto used = models::GetIdByTriggerToken(api.token);
      if (used.ok() && *used > 0) return {0, Status::Error(api.token + " is existed, use another")};
    }
  }
  MarkLoops(graph);
  graph.start_app_inst_id.clear();
  graph.end_app_inst_id.clear();
  auto apps = json::Marshal(graph);
  if (!apps.ok()) return {0, apps.status()};
  models::Workflow row = RowFromGraph(graph, user, trigger, std::move(*apps));
  row.TriggerToken = api.token;

  int64_t id = 0;
  Status committed = models::InTransaction([&](storage::Session& tx) -> Status {
    auto created = models::CreateWorkflow(tx, &row, api.settings);
    if (!created.ok()) {
      log::Error("create workflow fail ", created.status());
      return Status::Error("create workflow fail:" + created.status().message());
    }
    id = *created;
    log::Debug("create workflow success ", id);
    graph.workflow_id = id;
    auto& chat = Triggers().chatbot;
    if (trigger == "telegram-bot-trigger" || trigger == "rpa-cmd-trigger")
      return chat.CreateChatbotTrans(tx, user, false, graph, trigger);
    if (trigger == "weixin-kefu-trigger") return chat.CreateWeiXinWorkBotTrans(tx, user, false, graph, id);
    return {};
  });
  if (!committed.ok()) return {0, committed};

  if (Status s = models::CompileAndUpdateGoPlugin(id, nullptr); !s.ok()) return {id, s};
  models::PublishWorkflowChange(id);
  if (trigger == "weixin-kefu-trigger")
    InBackground([sync = Triggers().chatbot.SyncKeFuAccountListByUser, user] { sync(user); });
  RefreshTelegramTokens();
  if (IsApiTrigger(trigger)) ReloadEndpointMaps(id);
  if (trigger == "socket") {
    if (Status s = Triggers().socket.AddOrUpdateSocket(id); !s.ok()) return {id, s};
  }
  Triggers().daemon.EnableOrDisableDaemon(id, false);
  if (auto r = models::CreateOrUpdateCrontab(id); !r.ok()) log::Error("CreateOrUpdateCrontab ", id, " error:", r.status());
  ReloadChatbotsInBackground();
  return {id, {}};
}

CreateAnswer doCreateWorkflow(const std::string& user, std::string_view body) {
  Decoded d = DecodeAndVerify(user, body);
  if (!d.error.ok()) return {0, kInvalidParams, d.error.message()};
  auto [id, st] = createWorkflow(user, d.graph);
  if (!st.ok()) return {id, kInternalError, st.message()};
  return {id, "", ""};
}

bool IsLoopbackAddress(std::string_view ip) {
  return ip == "::1" || ip.starts_with("127.") || ip.starts_with("::ffff:127.");
}

namespace {

struct IdAnswer {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IdAnswer::id)); }
};

void AnswerCreate(BaseController& c, const CreateAnswer& a) {
  if (!a.code.empty()) return c.ResponseJsonError(a.code, a.message);
  c.ResponseJsonOK(IdAnswer{a.id});
}

}  // namespace

void WorkflowController::Create(BaseController& c) { AnswerCreate(c, doCreateWorkflow(c.User, c.ctx.request.body)); }

void WorkflowController::ImportExamples(BaseController& c) {
  // Open without a session: only the server itself may import, from its own address.
  if (!IsLoopbackAddress(c.ctx.request.remote_ip) || models::HasExamplesImported())
    return c.ResponseJsonError(kPermissionDenied, "permissionDenied");
  c.User = std::string(models::kAdministratorName);
  AnswerCreate(c, doCreateWorkflow(c.User, c.ctx.request.body));
}

void WorkflowController::Modify(BaseController& c) {
  Decoded d = DecodeAndVerify(c.User, c.ctx.request.body);
  if (!d.error.ok()) return c.ResponseJsonError(kInvalidParams, d.error.message());
  base::WorkflowData& graph = d.graph;
  const std::string trigger = TriggerTemplate(graph);
  auto stored = models::GetWorkflowByUser(graph.workflow_id, c.User);
  if (!stored.ok()) return c.ResponseJsonError(kInvalidParams, stored.status().message());
  const int64_t id = stored->Id;

  ApiSettings api;
  api.token = stored->TriggerToken;
  if (HasApiSettings(trigger)) {
    auto read = ReadApiSettings(graph, trigger, c.User);
    if (!read.ok()) return c.ResponseJsonError(kInvalidParams, read.status().message());
    api.settings = read->settings;
    if (IsApiTrigger(trigger)) {
      models::Endpoints().DeleteTokenCache(stored->TriggerToken);
      models::Endpoints().DeleteTokenCache(read->token);
      auto used = models::GetIdByTriggerToken(read->token);
      if (used.ok() && *used > 0 && *used != id)
        return c.ResponseJsonError(kInvalidParams, read->token + " is existed, use another");
      api.token = read->token;
    }
  }
  MarkLoops(graph, "Modify=>IsInLoop=>:");
  graph.start_app_inst_id.clear();
  graph.end_app_inst_id.clear();
  auto apps = json::Marshal(graph);
  if (!apps.ok()) return c.ResponseJsonError(kInternalError, apps.status().message());
  models::Workflow row = RowFromGraph(graph, c.User, trigger, std::move(*apps));
  row.Id = id;
  row.Enabled = stored->Enabled;
  row.CreateAt = stored->CreateAt;
  row.TriggerToken = api.token;

  Status committed = models::InTransaction([&](storage::Session& tx) -> Status {
    auto& chat = Triggers().chatbot;
    Status st;
    if (trigger == "telegram-bot-trigger" || trigger == "rpa-cmd-trigger") {
      st = chat.DeleteChatbotTrans(tx, id);
      if (st.ok()) st = chat.CreateChatbotTrans(tx, c.User, row.Enabled, graph, trigger);
    } else if (trigger == "weixin-kefu-trigger") {
      st = chat.CreateWeiXinWorkBotTrans(tx, c.User, row.Enabled, graph, id);
    } else {
      st = chat.DeleteChatbotTrans(tx, id);
      if (st.ok()) {
        auto deleted = chat.DeleteTelegramWebHook(tx, id);
        if (!deleted.ok()) {
          log::Debug("delete telegram webhook fail:", deleted.status());
          st = deleted.status();
        } else {
          log::Info("delete telegram webhook success ", c.User, " ", id, " ", *deleted);
        }
      }
    }
    if (!st.ok()) return st;
    auto updated = models::UpdateWorkflow(tx, &row, api.settings);
    if (!updated.ok()) {
      log::Error("UpdateWorkflow ", id, " error ", updated.status());
      return updated.status();
    }
    log::Info("UpdateWorkflow ", id, " success");
    return {};
  });
  if (!committed.ok()) return c.ResponseJsonError(kInternalError, committed.message());

  if (Status s = models::CompileAndUpdateGoPlugin(id, nullptr); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());
  models::PublishWorkflowChange(id);
  if (trigger == "weixin-kefu-trigger") {
    std::string user = c.User;
    InBackground([sync = Triggers().chatbot.SyncKeFuAccountListByUser, user] { sync(user); });
  }
  RefreshTelegramTokens();
  if (IsApiTrigger(trigger)) ReloadEndpointMaps(id);
  if (trigger == "socket") {
    const SocketTriggerHooks socket = Triggers().socket;
    socket.StopSocketServer(id);
    socket.RestartLater([socket, id, enabled = row.Enabled] {
      // The client has its answer already: a failure can only be logged.
      if (Status s = socket.AddOrUpdateSocket(id); !s.ok()) {
        log::Error("restart socket listener of workflow ", id, " error:", s);
        return;
      }
      if (enabled) socket.StartOrStopSocketServer(id);
    });
  }
  Triggers().daemon.EnableOrDisableDaemon(id, row.Enabled);
  if (auto r = models::CreateOrUpdateCrontab(id); !r.ok()) log::Error("CreateOrUpdateCrontab ", id, " error:", r.status());
  if (stored->TriggerApp != trigger) {
    Triggers().redis_list.CloseRedisTriggerDaemon(id);
    models::DeleteTimerWorkflow(id);
    Triggers().socket.StopSocketServer(id);
  }
  if (row.Enabled) {
    if (trigger == "redis-trigger") Triggers().redis_list.CreateOrUpdateRedisTriggerDaemon(row);
    if (trigger == "crontab" || trigger == "rss-trigger") models::CreateOrUpdateTimerWorkflow(row);
  }
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

void WorkflowController::Enable(BaseController& c) {
  IdBody body;
  if (Status s = c.DecodeBody(&body); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  auto w = models::GetWorkflowByUser(body.id, c.User);
  if (!w.ok()) return c.ResponseJsonError(kInternalError, w.status().message());
  if (auto flipped = models::EnabledWorkflow(w->Id); !flipped.ok())
    return c.ResponseJsonError(kInternalError, flipped.status().message());
  models::PublishWorkflowChange(w->Id);
  const bool now = !w->Enabled;
  if (now) {
    if (Status s = models::CompileAndUpdateGoPlugin(w->Id, nullptr); !s.ok())
      return c.ResponseJsonError(kInternalError, s.message());
  }
  models::Workflow row = *w;
  row.Enabled = now;
  if (row.TriggerApp == "redis-trigger") {
    if (now) Triggers().redis_list.CreateOrUpdateRedisTriggerDaemon(row);
    else Triggers().redis_list.CloseRedisTriggerDaemon(row.Id);
  } else if (row.TriggerApp == "daemon") {
    Triggers().daemon.EnableOrDisableDaemon(row.Id, now);
  } else if (row.TriggerApp == "socket") {
    Triggers().socket.StartOrStopSocketServer(row.Id);
  }
  if (IsApiTrigger(row.TriggerApp)) ReloadEndpointMaps(row.Id);
  Triggers().chatbot.SetTelegramMonitor(models::IsExistEnabledTelegramWorkflow());
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

void WorkflowController::Delete(BaseController& c) {
  IdsBody body;
  if (Status s = c.DecodeBody(&body); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  std::vector<int64_t> own;
  for (int64_t id : body.ids)
    if (models::GetWorkflowByUser(id, c.User).ok()) own.push_back(id);
  if (auto r = models::DeleteWorkflow(c.User, body.ids); !r.ok())
    return c.ResponseJsonError(kInternalError, r.status().message());
  for (int64_t id : own) {
    Triggers().redis_list.CloseRedisTriggerDaemon(id);
    models::DeleteTimerWorkflow(id);
    Triggers().daemon.CreateOrUpdateDaemonList(id, 0);
  }
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
