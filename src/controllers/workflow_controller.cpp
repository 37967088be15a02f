/*
 * Saves, switches and deletes workflows, keeping each row in step with what its trigger needs. A
 * definition is decoded, stripped of client-supplied run state, verified and then saved through
 * the TriggerKind of its trigger. In a save, Check and Prepare come before the transaction, Store
 * runs inside it, Abandoned follows a failure and Saved a commit. Release and Left serve a
 * modification that moves the workflow to another kind. Work after a commit cannot be rolled back,
 * so an error there leaves the workflow stored.
 */
#include "controllers/workflow_controller.h"

#include <array>
#include <memory>
#include <vector>

#include "base/node_type.h"
#include "controllers/controller_util.h"
#include "controllers/examples.h"
#include "controllers/trigger_kind.h"
#include "engine/executor.h"
#include "models/api.h"
#include "models/chatbot.h"
#include "models/config.h"
#include "models/db_util.h"
#include "models/telegram_webhook.h"
#include "models/user.h"
#include "models/workflow_change.h"
#include "pkg/telegram/routing.h"
#include "utils/logger.h"
#include "utils/thread_group.h"
#include "utils/vocabulary.h"

namespace vireon::controllers {

namespace {

// The templates whose node parameters ReadApiSettings collects.
bool HasApiSettings(const std::string& t) { return t == "sync-api" || t == "async-api" || t == "crontab"; }

// A node parameter as text: texts as they are, null as "", anything else as its JSON.
std::string ParamText(const json::Json& v) {
  // Dump alone would turn null into the text "null" and put quotes around strings.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

// Steps for every workflow whatever its trigger.
void ReloadChatbotsInBackground() {
  // The request does not wait for the reload, so a failure shows up only in the log.
  utils::Background().Run([] {
    if (Status st = models::CacheEnabledChatBotList(); !st.ok()) log::Error("CacheEnabledChatBotList=>", st);
  });
}

// The update offsets of the Telegram list in memory are written back before it is reloaded.
void RefreshTelegramTokens() {
  models::UpdateTelegramAccessTokenToWorkflowIds();
  models::ReloadTelegramAccessTokenToWorkflowIds();
}

// Id and Enabled keep their defaults, which suits a new workflow; Modify fills them from the
// stored row. Callers pass empty apps and set them later, once the graph has its final form.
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
  ClearClientRunState(graph);
}

// The graph is fit for use only when error is ok; after a failed decoding it may be partly filled.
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
  // The verifier gets the body as the client sent it beside the graph that is already cleared. The
  // trigger's own check runs only on a definition that passed here.
  d.error = engine::VerifyWorkflow(body, d.graph);
  if (d.error.ok()) d.error = TriggerKindOf(TriggerTemplate(d.graph))->Check(d.graph);
  return d;
}

}  // namespace

std::string TriggerTemplate(const base::WorkflowData& graph) {
  std::string trigger;
  for (const auto& app : graph.apps)
    if (base::StartsWorkflow(app.template_)) trigger = app.template_;
  return trigger;
}

bool ClearClientRunState(base::WorkflowData& graph) {
  bool cleared = false;
  for (auto& app : graph.apps) {
    // Tested before the two resets, which would hide that something was set: index 2 with loop
    // index 0 makes the answer true.
    cleared = cleared || app.index != 0 || app.loop_index != 0;
    app.index = 0;
    app.loop_index = 0;
    if (!app.runtime) continue;
    // The definition's runtime parameters are the keys its expressions resolve into: they stay.
    base::AppRuntimeData kept;
    kept.parameters = std::move(app.runtime->parameters);
    if (kept.parameters.is_null()) {
      app.runtime.reset();
      cleared = true;
      continue;
    }
    cleared = cleared || !(kept == *app.runtime);
    *app.runtime = std::move(kept);
  }
  return cleared;
}

void MarkLoops(base::WorkflowData& graph, const char* log_prefix) {
  // The marks run parallel to graph.apps, one per node by position. That is why i advances in the
  // loop's condition, for unmarked nodes too: marks {false, true, true} set the second and third
  // node.
  const std::vector<bool> marks = base::LoopMarks(graph.apps);
  size_t i = 0;
  for (auto& app : graph.apps) {
    if (!marks[i++]) continue;
    app.is_in_loop = true;
    if (log_prefix) log::Debug(log_prefix, app.name, ",", app.template_, ",", app.is_in_loop);
  }
}

Result<ApiSettings> ReadApiSettings(const base::WorkflowData& graph, const std::string& trigger,
                                    const std::string& user, bool secrets_unset) {
  ApiSettings out;
  auto& s = out.settings;
  // Maps parameter names to the fields they fill; "expr" lands in Cron. The pointers refer into
  // out, so the table must not outlive it.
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
  // All matching nodes write into the same settings, so a later node wins: "method" as "GET" in
  // the first and "POST" in the second ends as "POST". Parameters outside the table are ignored,
  // and a field no node names stays at its default.
  for (const auto& app : graph.apps) {
    if (!HasApiSettings(app.template_) || !app.parameters.is_object()) continue;
    for (const auto& [key, value] : app.parameters.items())
      for (const auto& [name, field] : keys)
        if (key == name) *field = ParamText(value);
  }
  // A definition read back from the store holds its secrets sealed.
  s.HeaderToken = models::OpenEndpointSecret(s.HeaderToken);
  s.HeaderPassword = models::OpenEndpointSecret(s.HeaderPassword);
  // Trimming follows the opening of the secrets, so a secret of blanks alone counts as missing
  // below. LoginVerification and Cron are not in the list and keep their blanks.
  for (std::string* v : {&s.Module, &s.HeaderToken, &s.HeaderUser, &s.HeaderPassword, &s.Function,
                         &s.Method, &s.WhitelistIps})
    *v = Trim(*v);
  // The credentials of the methods not chosen are emptied, so values left over from an earlier
  // choice are not handed on. "Token", for instance, keeps the header token and drops user and
  // password.
  if (s.LoginVerification == "None") {
    s.HeaderToken.clear();
    s.HeaderUser.clear();
    s.HeaderPassword.clear();
  } else if (s.LoginVerification == "Token") {
    if (s.HeaderToken.empty() && !secrets_unset) return Status::Error("Token is required");
    s.HeaderUser.clear();
    s.HeaderPassword.clear();
  } else if (s.LoginVerification == "Password") {
    if (!secrets_unset && (s.HeaderUser.empty() || s.HeaderPassword.empty()))
      return Status::Error("User/Password is required");
    s.HeaderToken.clear();
  }
  // Built last, from the trimmed method, module and function, so that blanks typed around them do
  // not become part of the key.
  if (trigger == "sync-api" || trigger == "async-api")
    out.token = models::EndpointKey(s.Method, user, s.Module, s.Function);
  return out;
}

Status VerifyNewWorkflow(const std::string& user, base::WorkflowData& graph) {
  ClearClientFields(graph, user);
  // There is no client text here, so the cleared graph is written out to give the verifier one.
  // Clearing has to come first, or text and graph would disagree.
  auto text = json::Marshal(graph);
  if (!text.ok()) return text.status();
  if (Status s = engine::VerifyWorkflow(*text, graph); !s.ok()) return s;
  return TriggerKindOf(TriggerTemplate(graph))->Check(graph);
}

std::pair<int64_t, Status> createWorkflow(const models::WorkflowSubsystems& subsystems, const std::string& user,
                                          base::WorkflowData& graph, bool build_go_plugins, bool from_template) {
  const std::string trigger = TriggerTemplate(graph);
  const std::shared_ptr<TriggerKind> kind = TriggerKindOf(trigger);
  models::Workflow row = RowFromGraph(graph, user, trigger, "");
  models::TriggerSettings settings;
  // The kind sees row and graph through save as they change: the id set inside the transaction is
  // the one Store reads. The null pointer stands where Modify passes the stored row.
  TriggerSave save{user, row, graph, settings, nullptr, ""};
  save.secrets_unset = from_template;
  // Prepare may call outside services, as the customer-service kind does, so it runs before the
  // transaction opens. When it fails nothing is stored and the id stays 0.
  if (Status s = kind->Prepare(save); !s.ok()) return {0, s};
  MarkLoops(graph);
  graph.start_app_inst_id.clear();
  graph.end_app_inst_id.clear();
  // Sealing must come before Marshal, because the marshalled text is what the row stores.
  if (Status s = models::SealEndpointSecrets(graph); !s.ok()) return {0, s};
  auto apps = json::Marshal(graph);
  if (!apps.ok()) return {0, apps.status()};
  row.Apps = std::move(*apps);

  // The workflow row and the trigger's own rows are written in one transaction, so a failing Store
  // does not leave a workflow without them.
  Status committed = models::InTransaction([&](storage::Session& tx) -> Status {
    auto created = models::CreateWorkflow(tx, &row);
    if (!created.ok()) {
      log::Error("create workflow fail ", created.status());
      return Status::Error("create workflow fail:" + created.status().message());
    }
    // Store ties the trigger's rows to this id, so it has to be set before the call.
    row.Id = *created;
    log::Debug("create workflow success ", row.Id);
    graph.workflow_id = row.Id;
    return kind->Store(tx, save);
  });
  if (!committed.ok()) {
    // Gives the kind the chance to undo what Prepare did outside the database, such as an account
    // it created; the transaction cannot take that back.
    kind->Abandoned(save);
    return {0, committed};
  }
  const int64_t id = row.Id;

  if (build_go_plugins) {
    if (Status s = models::CompileAndUpdateGoPlugin(subsystems, id, nullptr); !s.ok()) return {id, s};
  }
  // Announced only after the commit, so that whoever reacts can already read the new row.
  models::PublishWorkflowChange(id);
  RefreshTelegramTokens();
  if (Status s = kind->Saved(save); !s.ok()) return {id, s};
  ReloadChatbotsInBackground();
  return {id, {}};
}

CreateAnswer doCreateWorkflow(const models::WorkflowSubsystems& subsystems, const std::string& user,
                              std::string_view body) {
  Decoded d = DecodeAndVerify(user, body);
  if (!d.error.ok()) return {0, kInvalidParams, d.error.message()};
  auto [id, st] = createWorkflow(subsystems, user, d.graph);
  // The id is passed on because a failure after the commit leaves a workflow behind. Errors of
  // Prepare arrive here as well and are answered as internal, whereas Modify answers them as
  // invalid parameters.
  if (!st.ok()) return {id, kInternalError, st.message()};
  return {id, "", ""};
}

bool IsLoopbackAddress(std::string_view ip) {
  return ip == "::1" || ip.starts_with("127.") || ip.starts_with("::ffff:127.");
}

namespace {

// An empty code means success. On an error the id is not sent, even when the answer carries one.
void AnswerCreate(BaseController& c, const CreateAnswer& a) {
  if (!a.code.empty()) return c.ResponseJsonError(a.code, a.message);
  c.ResponseJsonOK(IdAnswer{a.id});
}

}  // namespace

void WorkflowController::Create(BaseController& c) {
  AnswerCreate(c, doCreateWorkflow(SubsystemsOf(c), c.User, c.ctx.request.body));
}

void WorkflowController::ImportExamples(BaseController& c) {
  // Open without a session: only the server itself may import, from its own address, and
  // only the embedded examples, once; the body is never a workflow to create.
  if (!IsLoopbackAddress(c.ctx.request.remote_ip) || models::HasExamplesImported())
    return c.ResponseJsonError(kPermissionDenied, "permissionDenied");
  // The import runs outside this call, so it answers through reply.ctx and does not capture c. The
  // subsystems are captured by reference and must outlive the request.
  c.RunDeferred([&subsystems = SubsystemsOf(c)](DeferredReply& reply) {
    controllers::ImportExamples(subsystems);
    ResponseJsonOK(reply.ctx);
  });
}

void WorkflowController::Modify(BaseController& c) {
  Decoded d = DecodeAndVerify(c.User, c.ctx.request.body);
  if (!d.error.ok()) return c.ResponseJsonError(kInvalidParams, d.error.message());
  base::WorkflowData& graph = d.graph;
  const std::string trigger = TriggerTemplate(graph);
  // Looked up by id and owner together, so the id of another user's workflow is refused like an
  // unknown one.
  auto stored = models::GetWorkflowByUser(graph.workflow_id, c.User);
  if (!stored.ok()) return c.ResponseJsonError(kInvalidParams, stored.status().message());
  const int64_t id = stored->Id;
  const std::shared_ptr<TriggerKind> kind = TriggerKindOf(trigger);
  // The kind that held the workflow so far, when the save moves it to another one.
  std::shared_ptr<TriggerKind> left;
  if (stored->TriggerApp != trigger) {
    // Kinds are compared as objects, not by trigger name: two triggers registered with the same
    // kind object give equal pointers, and a move between them releases nothing.
    left = TriggerKindOf(stored->TriggerApp);
    if (left == kind) left = nullptr;
  }

  models::Workflow row = RowFromGraph(graph, c.User, trigger, "");
  row.Id = id;
  // The switch, the creation time and the trigger token come from the stored row, so a save
  // neither enables nor disables the workflow, whatever the body says.
  row.Enabled = stored->Enabled;
  row.CreateAt = stored->CreateAt;
  row.TriggerToken = stored->TriggerToken;
  models::TriggerSettings settings;
  TriggerSave save{c.User, row, graph, settings, &*stored, stored->TriggerApp};
  if (Status s = kind->Prepare(save); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  MarkLoops(graph, "Modify=>IsInLoop=>:");
  graph.start_app_inst_id.clear();
  graph.end_app_inst_id.clear();
  if (Status s = models::SealEndpointSecrets(graph); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());
  auto apps = json::Marshal(graph);
  if (!apps.ok()) return c.ResponseJsonError(kInternalError, apps.status().message());
  row.Apps = std::move(*apps);

  Status committed = models::InTransaction([&](storage::Session& tx) -> Status {
    // The old kind lets go first, in the same transaction: its rows belong to the same workflow id
    // that the new kind is about to write under. If a later step fails, the release is rolled back
    // too.
    if (left)
      if (Status st = left->Release(tx, save); !st.ok()) return st;
    auto updated = models::UpdateWorkflow(tx, &row);
    if (!updated.ok()) {
      log::Error("UpdateWorkflow ", id, " error ", updated.status());
      return updated.status();
    }
    if (Status st = kind->Store(tx, save); !st.ok()) return st;
    log::Info("UpdateWorkflow ", id, " success");
    return {};
  });
  if (!committed.ok()) {
    // Only the new kind is told, since only its Prepare ran.
    kind->Abandoned(save);
    return c.ResponseJsonError(kInternalError, committed.message());
  }

  // The new definition is already committed here, so this error does not mean that the save was
  // undone.
  if (Status s = models::CompileAndUpdateGoPlugin(SubsystemsOf(c), id, nullptr); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());
  models::PublishWorkflowChange(id);
  RefreshTelegramTokens();
  // Called only after the commit, when the move to the other kind is final.
  if (left) left->Left(save);
  // The answer is sent: a failure after the commit can only be logged.
  if (Status s = kind->Saved(save); !s.ok()) log::Error("register trigger of workflow ", id, " error:", s);
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

void WorkflowController::Enable(BaseController& c) {
  IdBody body;
  if (Status s = c.DecodeBody(&body); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  auto w = models::GetWorkflowByUser(body.id, c.User);
  if (!w.ok()) return c.ResponseJsonError(kInternalError, w.status().message());
  models::Workflow row = *w;
  // The body carries just an id, so this endpoint is a toggle: a stored false becomes true and
  // takes the checks and the build below, a stored true becomes false and skips them. Two calls
  // end where they began.
  row.Enabled = !w->Enabled;
  const std::shared_ptr<TriggerKind> kind = TriggerKindOf(row.TriggerApp);
  if (row.Enabled) {
    // A definition stored before its trigger's check existed is refused here too.
    base::WorkflowData graph;
    Status decoded = json::Unmarshal(row.Apps, &graph);
    if (Status s = decoded.ok() ? kind->Check(graph) : decoded; !s.ok())
      return c.ResponseJsonError(kInvalidParams, s.message());
  }
  // An enabled workflow may run at once: its plug-ins and its trigger come first, and only
  // then is the flag stored and announced. A failure leaves it disabled.
  if (row.Enabled) {
    if (Status s = models::CompileAndUpdateGoPlugin(SubsystemsOf(c), row.Id, nullptr); !s.ok())
      return c.ResponseJsonError(kInternalError, s.message());
    // The kind gets the row with Enabled already true, although the stored flag is still false.
    if (Status s = kind->Enable(row); !s.ok()) return c.ResponseJsonError(kInternalError, s.message());
  }
  // Takes only the id and flips the stored flag. If that fails while enabling, the trigger just
  // started is stopped again with a copy marked disabled; while disabling, nothing has been
  // stopped yet and nothing needs undoing.
  if (auto flipped = models::EnabledWorkflow(row.Id); !flipped.ok()) {
    if (row.Enabled) {
      models::Workflow off = row;
      off.Enabled = false;
      kind->Disable(off);
    }
    return c.ResponseJsonError(kInternalError, flipped.status().message());
  }
  models::PublishWorkflowChange(row.Id);
  // Disabling runs the other way round: the flag is stored first, so a failed write leaves the
  // trigger active, as the row still says.
  if (!row.Enabled) kind->Disable(row);
  kind->Switched(row);
  // Asks whether an enabled Telegram workflow exists, so it must follow the flip to count this one
  // correctly.
  telegram::SetTelegramMonitor(models::IsExistEnabledTelegramWorkflow());
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

void WorkflowController::Delete(BaseController& c) {
  IdsBody body;
  if (Status s = c.DecodeBody(&body); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // The rows are read before the deletion because Deleted needs them afterwards. Ids that are
  // unknown or belong to someone else are passed over: of {3, 9} with 9 foreign, only 3 is kept.
  std::vector<models::Workflow> own;
  for (int64_t id : body.ids)
    if (auto w = models::GetWorkflowByUser(id, c.User); w.ok()) own.push_back(std::move(*w));
  if (auto r = models::DeleteWorkflow(SubsystemsOf(c), c.User, body.ids); !r.ok())
    return c.ResponseJsonError(kInternalError, r.status().message());
  // Reached only when the deletion succeeded, so a trigger is not torn down for a workflow that is
  // still stored.
  for (const auto& w : own) TriggerKindOf(w.TriggerApp)->Deleted(w);
  ReloadChatbotsInBackground();
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
