/*
 * Keeps the workflow_template table and talks to the template service that it can mirror. A
 * listing asked of the service writes its new or changed entries into the table: the md5 is
 * compared, the detail fetched and the row written under its template id, and when the service
 * fails the table answers instead. Publishing goes the other way and turns a stored workflow into
 * the row whose template_id is the workflow's id. Rows are found by template_id rather than id,
 * because the two differ for workflows published here. No state is held between calls; the
 * settings are read at the time of the call.
 */
#include "models/workflow_template.h"

#include <algorithm>

#include "base/workflow.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/http_exchange.h"
#include "models/store_common.h"
#include "models/workflow.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

using storage::Param;

// Holds for one exchange. A listing that mirrors fetches details one after another, so 20 changed
// entries mean 21 exchanges and a worst case near 105 s.
constexpr int64_t kServiceTimeoutMs = 5000;
// TemplateFromRow reads these columns by name, so a column added there must be added here too. The
// backticks are needed because DESC is an SQL keyword.
constexpr const char* kTemplateColumns =
    "id, template_id, clone, lang, name, user, md5, enabled, `desc`, trigger_app, trigger_token, execute_ip, "
    "start_app_inst_id, end_app_inst_id, engine, apps, app_templates, create_at, update_at";

WorkflowTemplate TemplateFromRow(const storage::Row& r) {
  WorkflowTemplate t;
  t.Id = r.Int("id");
  t.TemplateId = r.Int("template_id");
  t.Clone = r.Int("clone");
  t.Lang = r.Text("lang");
  t.Name = r.Text("name");
  t.User = r.Text("user");
  t.Md5 = r.Text("md5");
  t.Enabled = r.Int("enabled") != 0;
  t.Desc = r.Text("desc");
  t.TriggerApp = r.Text("trigger_app");
  t.TriggerToken = r.Text("trigger_token");
  t.ExecuteIp = r.Text("execute_ip");
  t.StartAppInstId = r.Text("start_app_inst_id");
  t.EndAppInstId = r.Text("end_app_inst_id");
  t.Engine = r.Text("engine");
  t.Apps = r.Text("apps");
  t.AppTemplates = r.Text("app_templates");
  t.CreateAt = r.Text("create_at");
  t.UpdateAt = r.Text("update_at");
  return t;
}

// A missing row comes back as a NotFound status. Callers rely on telling it apart from a failed
// read, since the first means "insert" and the second means "leave the table alone".
Result<WorkflowTemplate> LocalByTemplateId(int64_t template_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(std::string("SELECT ") + kTemplateColumns +
                               " FROM workflow_template WHERE template_id=? LIMIT 1",
                           {template_id});
  if (!r.ok()) return r.status();
  return TemplateFromRow(*r);
}

// Every column of the record; keep_id: the record's id becomes the row's (a mirrored row keeps
// the service's id).
Status Insert(const WorkflowTemplate& t, bool keep_id, int64_t* new_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // One clock reading serves both columns, so a record without a creation time starts with
  // create_at equal to update_at.
  const std::string now = NowText();
  const std::string create = t.CreateAt.empty() ? now : t.CreateAt;
  // The order must match cols below: 18 values for 18 columns, or 19 of each once the id is put in
  // front.
  std::vector<Param> args{t.TemplateId, t.Clone, t.Lang, t.Name, t.User, t.Md5, t.Enabled, t.Desc, t.TriggerApp,
                          t.TriggerToken, t.ExecuteIp, t.StartAppInstId, t.EndAppInstId, t.Engine, t.Apps,
                          t.AppTemplates, create, now};
  std::string cols =
      "template_id, clone, lang, name, user, md5, enabled, `desc`, trigger_app, trigger_token, execute_ip, "
      "start_app_inst_id, end_app_inst_id, engine, apps, app_templates, create_at, update_at";
  if (keep_id) {
    cols = "id, " + cols;
    // The id goes to the front of both lists, which keeps names and values aligned.
    args.insert(args.begin(), t.Id);
  }
  // The placeholders are counted from the values, so they follow the optional id without a second
  // statement text.
  auto r = (*db)->Exec("INSERT INTO workflow_template (" + cols + ") VALUES (" + InPlaceholders(args.size()) + ")",
                       args);
  if (!r.ok()) return r.status();
  // A null new_id is allowed, as the mirror has no use for the id. Without keep_id the id is the
  // one the database generated.
  if (new_id) *new_id = keep_id ? t.Id : r->last_insert_id;
  return {};
}

// Writes every column but id of the row with the record's template id.
Status UpdateByTemplateId(const WorkflowTemplate& t) {
  // The values follow the order of the SET list, with the template id last for the WHERE. The
  // number of rows hit is not looked at, so callers first make sure that the row exists.
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE workflow_template SET clone=?, lang=?, name=?, user=?, md5=?, enabled=?, `desc`=?, "
             "trigger_app=?, trigger_token=?, execute_ip=?, start_app_inst_id=?, end_app_inst_id=?, engine=?, "
             "apps=?, app_templates=?, create_at=?, update_at=? WHERE template_id=?",
             {t.Clone, t.Lang, t.Name, t.User, t.Md5, t.Enabled, t.Desc, t.TriggerApp, t.TriggerToken, t.ExecuteIp,
              t.StartAppInstId, t.EndAppInstId, t.Engine, t.Apps, t.AppTemplates,
              t.CreateAt.empty() ? NowText() : t.CreateAt, NowText(), t.TemplateId})
      .status();
}

std::string StripScheme(const std::string& address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return address;
}

// One POST of JSON to the service; the answer's "response" value, or the failure with the
// stage it failed at ("NewRequest", "Do", "Unmarshal").
struct ServiceAnswer {
  json::Json response;
  std::string body;
  std::string stage;
  Status error;

  // The response into out, when the exchange went well; a record that does not decode is the
  // answer's error.
  template <class T>
  void Decode(T* out) {
    // An earlier failure wins: its stage and error stay as AskService set them, and out is left
    // untouched.
    if (!error.ok()) return;
    if (Status s = json::FromJson(response, out); !s.ok()) {
      stage = "Unmarshal";
      error = s;
    }
  }
};
// Reports through the stage and error of the answer instead of a Result, so that a caller can log
// the stage and the raw body as well. With an error set, response must not be used.
ServiceAnswer AskService(const std::string& path, const std::string& request) {
  ServiceAnswer a;
  const std::string& base = env::RunTimeCmdFlag.TemplateServiceEndpoint;
  if (base.empty()) {
    a.stage = "NewRequest";
    a.error = Status::Error("no template service is configured");
    return a;
  }
  HttpCall call;
  // Joined as they are, so path has to bring its leading slash.
  call.url = base + path;
  call.method = "POST";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = request;
  call.has_body = true;
  call.timeout_ms = kServiceTimeoutMs;
  // The HTTP status code is not looked at here. What counts is whether the body parses and holds
  // an object under "response".
  auto answer = HttpExchange(call);
  if (!answer.ok()) {
    a.stage = "Do";
    a.error = answer.status();
    return a;
  }
  // Stored before parsing, so that the body is at hand for the log even when it turns out not to
  // be JSON.
  a.body = answer->body;
  auto parsed = json::Parse(a.body);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("response") || !(*parsed)["response"].is_object()) {
    a.stage = "Unmarshal";
    a.error = parsed.ok() ? Status::Error("the answer holds no \"response\" object") : parsed.status();
    return a;
  }
  a.response = std::move((*parsed)["response"]);
  // The service refusing the request is a failure, not an empty record.
  if (a.response.contains("error") && a.response["error"].is_object()) {
    const auto& e = a.response["error"];
    a.stage = "Unmarshal";
    a.error = Status::Error(e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                               : std::string("the service refused"));
  }
  return a;
}

// The members are filled by position in GetWorkflowTemplatesFromRemote, so their order matters,
// while the names in JsonFields are what goes over the wire.
struct ListRequest {
  std::string keyword;
  int64_t limit = 0;
  int64_t offset = 0;
  std::vector<std::string> triggerApps;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyword", &ListRequest::keyword), json::Field("limit", &ListRequest::limit),
                           json::Field("offset", &ListRequest::offset),
                           json::Field("triggerApps", &ListRequest::triggerApps));
  }
};
// The total comes from the service and is not the length of list, which holds the requested page.
struct ListResponse {
  int64_t total = 0;
  std::vector<WorkflowTemplateDesc> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &ListResponse::total), json::Field("list", &ListResponse::list));
  }
};
struct DetailRequest {
  int64_t templateId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("templateId", &DetailRequest::templateId));
  }
};

// The counterpart of the split in DescOf: {"a", "b"} becomes "a,b", and no parts give an empty
// string. Parts are not escaped, so one that held a comma would be split in two later.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Runs two queries over the same conditions, one for the total and one for the page. It has no way
// to report an error: without a database the page is empty with total 0.
TemplatePage LocalList(const std::string& keyword, int64_t limit, int64_t offset,
                       const std::vector<std::string>& trigger_apps) {
  TemplatePage page;
  auto db = Db();
  if (!db.ok()) return page;
  // An always-true start lets each filter append its own " AND ..." whether or not the other is
  // present.
  std::string where = "1=1";
  std::vector<Param> params;
  if (!keyword.empty()) {
    where += " AND (LOWER(name) LIKE ? ESCAPE '!' OR LOWER(`desc`) LIKE ? ESCAPE '!')";
    // Bound twice because the condition has two placeholders, one for name and one for desc.
    // Parameters must be appended in the order their placeholders appear in the text.
    params.emplace_back(LikeContains(keyword));
    params.emplace_back(LikeContains(keyword));
  }
  // Skipped when empty, which means "all trigger apps"; an IN with an empty list would not be
  // valid SQL in MySQL.
  if (!trigger_apps.empty()) {
    where += " AND trigger_app IN (" + InPlaceholders(trigger_apps.size()) + ")";
    params.insert(params.end(), trigger_apps.begin(), trigger_apps.end());
  }
  // Has to run before limit and offset join the parameters, since this statement has no
  // placeholders for them.
  auto count = (*db)->QueryRow("SELECT COUNT(*) FROM workflow_template WHERE " + where, params);
  page.total = count.ok() ? (*count)[0].Int() : 0;
  params.emplace_back(limit);
  params.emplace_back(offset);
  // The definition (apps) is not selected, which keeps a page small, so Apps stays empty in these
  // records. The id as second sort key gives rows with equal template ids a fixed order, so that
  // pages do not overlap.
  auto rows = (*db)->Query(
      "SELECT id, template_id, name, clone, md5, user, `desc`, app_templates, trigger_app, engine, create_at, "
      "update_at FROM workflow_template WHERE " +
          where + " ORDER BY template_id DESC, id DESC LIMIT ? OFFSET ?",
      params);
  // The total counted above is kept here, so a page can hold a total and no entries.
  if (!rows.ok()) return page;
  for (const auto& r : *rows) {
    WorkflowTemplate t;
    t.Id = r.Int("id");
    t.TemplateId = r.Int("template_id");
    t.Name = r.Text("name");
    t.Clone = r.Int("clone");
    t.Md5 = r.Text("md5");
    t.User = r.Text("user");
    t.Desc = r.Text("desc");
    t.AppTemplates = r.Text("app_templates");
    t.TriggerApp = r.Text("trigger_app");
    t.Engine = r.Text("engine");
    t.CreateAt = r.Text("create_at");
    t.UpdateAt = r.Text("update_at");
    page.list.push_back(std::move(t));
  }
  return page;
}

}  // namespace

// Declares the columns that kTemplateColumns, Insert and UpdateByTemplateId name; a change here
// has to be carried into those lists. The -1 default of template_id matches the one in
// WorkflowTemplate.
Status RegisterWorkflowTemplateModels() {
  using namespace storage;
  return RegisterModel(Model(
      "workflow_template",
      {BigInt("id").AutoIncrement(), BigInt("template_id").Default("-1"), BigInt("clone").Default("0"),
       Varchar("lang", 255).Default(""), Varchar("name", 200).Default(""), Varchar("user", 100).Default(""),
       Varchar("md5", 32).Default(""), Bool("enabled").Default("0"), Varchar("desc", 500).Default(""),
       Varchar("trigger_app", 30).Default(""), Varchar("trigger_token", 50).Default(""),
       Varchar("execute_ip", 15).Default(""), Varchar("start_app_inst_id", 100).Default(""),
       Varchar("end_app_inst_id", 100).Default(""), Varchar("engine", 100).Default("fast"), MediumText("apps"),
       Varchar("app_templates", 2048).Default(""), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNow()},
      {Key({"template_id"}), Key({"clone"}), Key({"lang"}), Key({"name"}), Key({"user"}), Key({"md5"}),
       Key({"enabled"}), Key({"trigger_app"}), Key({"execute_ip"})}));
}

bool IsTemplateHub() {
  const std::string& service = env::RunTimeCmdFlag.TemplateServiceEndpoint;
  if (service.empty()) return false;
  std::string host = env::RunTimeCmdFlag.PublicHost;
  while (host.ends_with('/')) host.pop_back();
  const std::string bare = StripScheme(service);
  return host == "http://" + bare || host == "https://" + bare;
}

// The second test keeps the hub from sending template requests to its own address.
bool TemplatesFromService() { return !env::RunTimeCmdFlag.TemplateServiceEndpoint.empty() && !IsTemplateHub(); }

// Drops what a listing does not carry, such as the definition and the trigger token, and turns the
// joined node templates back into a list.
WorkflowTemplateDesc DescOf(const WorkflowTemplate& t) {
  WorkflowTemplateDesc d;
  d.Id = t.Id;
  d.TemplateId = t.TemplateId;
  d.Clone = t.Clone;
  d.Name = t.Name;
  d.Lang = t.Lang;
  d.User = t.User;
  d.Md5 = t.Md5;
  d.Desc = t.Desc;
  d.TriggerApp = t.TriggerApp;
  std::string_view rest = t.AppTemplates;
  // "a,b" gives "a" and then "b". At the last part comma is npos, so substr takes the rest and the
  // loop ends. An empty string still gives one empty entry.
  while (true) {
    size_t comma = rest.find(',');
    d.AppTemplates.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  d.Engine = t.Engine;
  d.CreateAt = t.CreateAt;
  d.UpdateAt = t.UpdateAt;
  return d;
}

// Gives the listing as records of the table's type, so that callers handle remote and local pages
// alike. Entries carry no definition, so Apps is empty until the detail is fetched.
Result<TemplatePage> GetWorkflowTemplatesFromRemote(const std::string& keyword, int64_t limit, int64_t offset,
                                                   const std::vector<std::string>& trigger_apps) {
  const std::string request = json::Dump(ListRequest{keyword, limit, offset, trigger_apps});
  ServiceAnswer a = AskService("/v1/workflow_template/list", request);
  ListResponse list;
  a.Decode(&list);
  if (!a.error.ok()) {
    log::Error("get template list from server, error[", a.stage, "]:", a.error);
    return a.error;
  }
  log::Debug("get template list from server, response:", a.body);
  TemplatePage page;
  page.total = list.total;
  // A total of 0 settles it: the list is not read even if the answer had entries.
  if (list.total == 0) return page;
  for (const auto& d : list.list) {
    WorkflowTemplate t;
    t.Id = d.Id;
    t.TemplateId = d.TemplateId;
    t.Clone = d.Clone;
    t.Name = d.Name;
    t.User = d.User;
    t.Md5 = d.Md5;
    t.Desc = d.Desc;
    t.TriggerApp = d.TriggerApp;
    t.AppTemplates = Join(d.AppTemplates);
    t.Engine = d.Engine;
    t.CreateAt = d.CreateAt;
    t.UpdateAt = d.UpdateAt;
    page.list.push_back(std::move(t));
  }
  return page;
}

Result<WorkflowTemplate> GetWorkflowTemplateDetailFromRemote(int64_t template_id) {
  const std::string request = json::Dump(DetailRequest{template_id});
  ServiceAnswer a = AskService("/v1/workflow_template/detail", request);
  WorkflowTemplate t;
  a.Decode(&t);
  if (!a.error.ok()) {
    // Logs the body when the answer could not be used, and the request when no answer arrived and
    // there is no body to show.
    log::Error("get workflow template detail from server, requests:", a.stage == "Unmarshal" ? a.body : request,
               ", err[", a.stage, "]:", a.error);
    return a.error;
  }
  log::Debug("get workflow template detail from server, response:", a.body, " success");
  return t;
}

// Works on a best-effort basis: a failed local read or detail fetch leaves the table as it was and
// answers OK. Errors come back from the final write alone. An entry that was skipped differs in
// md5 still, so the next listing tries it again.
Status AddOrUpdateWorkflowTemplate(const WorkflowTemplate& entry) {
  auto local = LocalByTemplateId(entry.TemplateId);
  if (!local.ok() && !local.status().IsNotFound()) return {};
  // The same md5 means the same published content, which spares the detail request for unchanged
  // entries.
  if (local.ok() && local->Md5 == entry.Md5) {
    log::Debug("workflow template id:", entry.TemplateId, ", name:", entry.Name, " md5 no change");
    return {};
  }
  const bool found = local.ok();
  auto detail = GetWorkflowTemplateDetailFromRemote(entry.TemplateId);
  if (!detail.ok()) {
    log::Error(found ? "update" : "add new", " workflow template template_id:", entry.TemplateId,
               ", name:", entry.Name, found ? ", new md5:" : ", md5:", entry.Md5, ", err:", detail.status());
    return {};
  }
  if (found) {
    // Found by template id and written by template id: the row id this server holds is
    // not the service's id when the row was published here.
    detail->TemplateId = entry.TemplateId;
    log::Warn("update workflow template template_id:", detail->TemplateId, ", name:", detail->Name,
              ", new md5:", detail->Md5);
    // The service's record replaces the row's columns, including the clone count that
    // IncrTemplateClone raises locally.
    return UpdateByTemplateId(*detail);
  }
  log::Warn("add new workflow template template_id:", detail->TemplateId, ", name:", detail->Name,
            ", md5:", detail->Md5);
  // Here the row takes both its id and its template id from the detail, as there is no local row
  // whose ids matter.
  return Insert(*detail, true, nullptr);
}

TemplatePage GetWorkflowTemplateList(const std::string& keyword, int64_t limit, int64_t offset,
                                     const std::vector<std::string>& trigger_apps, bool from_service) {
  if (from_service) {
    auto remote = GetWorkflowTemplatesFromRemote(keyword, limit, offset, trigger_apps);
    if (remote.ok()) {
      // The result is dropped on purpose, so that an entry that cannot be mirrored does not spoil
      // the listing. The answer is the service's page, not the table's.
      for (const auto& t : remote->list) (void)AddOrUpdateWorkflowTemplate(t);
      return std::move(*remote);
    }
  }
  // Reached without from_service or after the service failed. In the second case it knows just the
  // templates that earlier listings mirrored or that were published here.
  return LocalList(keyword, limit, offset, trigger_apps);
}

// Unlike the listing, a detail does not fall back to the table: a service failure is returned as
// it is, and nothing is mirrored.
Result<WorkflowTemplate> GetWorkflowTemplate(int64_t template_id, bool from_service) {
  if (from_service) return GetWorkflowTemplateDetailFromRemote(template_id);
  return LocalByTemplateId(template_id);
}

// The addition is done by the database, so two clones at the same time both count; reading and
// writing back here could lose one.
Status IncrTemplateClone(int64_t template_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)->Exec("UPDATE workflow_template SET clone=clone+1 WHERE template_id=?", {template_id}).status();
}

Result<int64_t> PublishWorkflow(const std::string& user, int64_t workflow_id, const std::string& lang) {
  auto w = GetWorkflowByUser(workflow_id, user);
  if (!w.ok()) return w.status();
  std::vector<std::string> templates;
  base::WorkflowData graph;
  const bool decoded = json::Unmarshal(w->Apps, &graph).ok();
  // A template is cloned by other users: its endpoint trigger goes without its token and
  // password (their new owner sets their own). One that does not decode cannot be checked.
  if (!decoded && (w->TriggerApp == "sync-api" || w->TriggerApp == "async-api"))
    return Status::Error("workflow definition does not decode");
  // The definition is encoded again when something was blanked; otherwise the stored text goes
  // into the template unchanged.
  if (decoded && BlankEndpointSecrets(graph)) {
    auto apps = json::Marshal(graph);
    if (!apps.ok()) return apps.status();
    w->Apps = std::move(*apps);
  }
  // Must come after the blanking, so that it describes the text that is published. A change to
  // name, description or definition alters it, and that is what makes mirrors fetch the detail
  // again.
  const std::string md5 = utils::MD5(w->Name + w->Desc + w->Apps);
  {
    // The braces end this handle's life before LocalByTemplateId and the write below call Db() for
    // their own.
    auto db = Db();
    if (!db.ok()) return db.status();
    if (Status s = (*db)->Exec("UPDATE workflow SET publish_status=1 WHERE id=?", {w->Id}).status(); !s.ok())
      return s;
  }
  // Collects distinct node templates in order of first appearance: nodes using a, b, a give "a,b".
  // For a definition that does not decode the list stays empty.
  if (decoded) {
    for (const auto& app : graph.apps) {
      if (std::find(templates.begin(), templates.end(), app.template_) == templates.end())
        templates.push_back(app.template_);
    }
  }
  auto existing = LocalByTemplateId(w->Id);
  // Only NotFound may lead to an insert; after a failed read, inserting could create a second row
  // for the same template.
  if (!existing.ok() && !existing.status().IsNotFound()) return existing.status();
  if (!existing.ok()) {
    // Members not set here keep their defaults: a clone count of 0, and an empty CreateAt that
    // Insert fills with the current time.
    WorkflowTemplate t;
    t.TemplateId = w->Id;
    t.Name = w->Name;
    t.Lang = lang;
    t.User = w->User;
    t.Md5 = md5;
    t.Desc = w->Desc;
    t.TriggerApp = w->TriggerApp;
    t.Engine = w->Engine;
    t.Apps = w->Apps;
    t.AppTemplates = Join(templates);
    int64_t id = 0;
    if (Status s = Insert(t, false, &id); !s.ok()) return s;
    return id;
  }
  // Starts from the stored row because UpdateByTemplateId writes all columns but the ids; a fresh
  // record would reset the clone count and the author.
  WorkflowTemplate t = *existing;
  t.Name = w->Name;
  t.Lang = lang;
  t.Desc = w->Desc;
  t.TriggerApp = w->TriggerApp;
  t.Engine = w->Engine;
  t.Apps = w->Apps;
  t.Md5 = md5;
  t.AppTemplates = Join(templates);
  t.CreateAt = w->CreateAt;
  if (Status s = UpdateByTemplateId(t); !s.ok()) return s;
  // Zero tells the caller that no row was created.
  return int64_t{0};
}

}  // namespace vireon::models
