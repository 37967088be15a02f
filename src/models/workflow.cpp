/*
 * Keeps workflows and the rows derived from their graphs: api endpoints, timers, voice commands
 * and sockets. Creating or updating a workflow runs on the caller's transaction and only clears
 * some derived rows; the caller then adds the new ones on the same session, so that everything
 * commits or rolls back together. Enabling and deleting open their own transaction and tell the
 * rest of the process afterwards. Other functions write go-plugin sources below a configurable
 * folder, hand timers to the scheduler and serve lookups and paged lists. The plugin folder is the
 * one piece of shared memory, guarded by a mutex.
 */
#include "models/workflow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include "models/api.h"
#include "models/chatbot.h"
#include "models/config.h"
#include "models/db_util.h"
#include "models/execution.h"
#include "models/telegram_webhook.h"
#include "models/variable.h"
#include "models/workflow_change.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"
#include "utils/timefmt.h"

namespace vireon::models {

using storage::Param;
using storage::Row;
using storage::Session;

namespace {

// Guards the string behind PluginRootSetting, which hands out a bare reference; hold this lock for
// as long as that reference is used.
std::mutex plugin_root_mu;

std::string& PluginRootSetting() {
  static std::string root = ".";
  return root;
}

// Twelve columns in the order WorkflowParams gives their values. A new column must be added here,
// there, in the Placeholders count of CreateWorkflow and in the UPDATE of UpdateWorkflow. The
// backticks are needed because desc is an SQL keyword.
constexpr const char* kWorkflowColumns =
    "name, user, enabled, publish_status, `desc`, trigger_app, trigger_token, execute_ip, "
    "start_app_inst_id, end_app_inst_id, engine, apps";

std::vector<Param> WorkflowParams(const Workflow& w) {
  return {w.Name,       w.User,           w.Enabled,      w.PublishStatus,
          w.Desc,       w.TriggerApp,     w.TriggerToken, w.ExecuteIp,
          w.StartAppInstId, w.EndAppInstId, w.Engine,     w.Apps};
}

// A node parameter as text: texts as they are, nothing as "", anything else as JSON.
std::string ParamTextOrJson(const json::Json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A port given as the number 8080 becomes the text "8080"; an array or object becomes its JSON
  // text.
  return it->dump();
}

// The token and password go to the sealed columns only (SealEndpointSecret).
Status InsertApi(Session& tx, int64_t id, const Workflow& w, const TriggerSettings& s) {
  // Both secrets are sealed before the insert, so a sealing error returns with nothing written.
  // The plain header_token and header_password columns get the literal '', which is why fourteen
  // columns take twelve parameters.
  auto token = SealEndpointSecret(s.HeaderToken);
  if (!token.ok()) return token.status();
  auto password = SealEndpointSecret(s.HeaderPassword);
  if (!password.ok()) return password.status();
  return tx
      .Exec(
          "INSERT INTO api (workflow_id, name, user, login_verification, header_token, "
          "header_user, header_password, module, whitelist_ips, `function`, method, enabled, "
          "header_token_sealed, header_password_sealed) "
          "VALUES (?,?,?,?,'',?,'',?,?,?,?,?,?,?)",
          {id, w.Name, w.User, s.LoginVerification, s.HeaderUser, s.Module, s.WhitelistIps,
           s.Function, s.Method, w.Enabled, *token, *password})
      .status();
}

// Deletes and then inserts, because workflow_id has no unique key in this table and the delete is
// what keeps one row per workflow. Run it inside a transaction, or a failed insert leaves the
// workflow with no command.
Result<int64_t> ReplaceVoiceAssistant(Session& s, int64_t workflow_id, const std::string& user,
                                      const std::string& pattern, const std::string& cmd) {
  if (auto r = s.Exec("DELETE FROM voice_assistant_cmd WHERE workflow_id=?", {workflow_id}); !r.ok())
    return r.status();
  auto r = s.Exec("INSERT INTO voice_assistant_cmd (workflow_id, user, pattern, cmd) VALUES (?,?,?,?)",
                  {workflow_id, user, pattern, cmd});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// The workflow's voice-assistant command, written on the caller's transaction so that a
// rollback takes it back too.
Status SaveVoiceAssistant(Session& tx, int64_t id, const Workflow& w, const base::WorkflowData& g) {
  // The first voice-assistant node decides and later ones are ignored. A graph without such a node
  // still gets a row, with both texts empty.
  std::string pattern, cmd;
  for (const auto& app : g.apps) {
    if (app.template_ != "voice-assistant") continue;
    cmd = ParamTextOrJson(app.parameters, "cmd");
    pattern = ParamTextOrJson(app.parameters, "pattern");
    break;
  }
  return ReplaceVoiceAssistant(tx, id, w.User, pattern, cmd).status();
}

Socket SocketFromRow(const Row& r) {
  Socket s;
  s.Id = r.Int("id");
  s.WorkflowId = r.Int("workflow_id");
  s.Name = r.Text("name");
  s.Events = r.Text("events");
  s.Host = r.Text("host");
  s.Port = r.Text("port");
  s.Type = r.Text("type");
  s.BufferSize = r.Int("buffer_size");
  s.ExecuteIp = r.Text("execute_ip");
  s.Enabled = r.Int("enabled") != 0;
  s.CreateAt = r.Text("create_at");
  s.UpdateAt = r.Text("update_at");
  return s;
}

// No match gives an empty vector with an ok status, whereas QueryWorkflow reports a missing row as
// an error.
Result<std::vector<Workflow>> QueryWorkflows(const std::string& sql, const std::vector<Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(sql, args);
  if (!rows.ok()) return rows.status();
  std::vector<Workflow> out;
  for (const auto& r : *rows) out.push_back(WorkflowFromRow(r));
  return out;
}

Result<Workflow> QueryWorkflow(const std::string& sql, const std::vector<Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(sql, args);
  if (!r.ok()) return r.status();
  return WorkflowFromRow(*r);
}

// Returns the first column of the row. The text "" stands alike for an unavailable database, a
// failed query, a missing row and an empty value, so callers cannot tell these apart.
std::string TextColumn(const char* sql, int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return "";
  auto r = (*db)->QueryRow(sql, {id});
  return r.ok() ? (*r)[0].Text() : "";
}

// "(trigger_app=? or trigger_app=?)" and its arguments; "" for no templates.
std::string TemplateCondition(const std::vector<std::string>& templates, std::vector<Param>* args) {
  if (templates.empty()) return "";
  // The parentheses matter: callers put this after "user=? AND", and without them the or would let
  // in workflows of other users.
  std::string cond = "(";
  for (size_t i = 0; i < templates.size(); ++i) {
    cond += i ? " or trigger_app=?" : "trigger_app=?";
    // Values are appended in the order of their marks, so the caller must already have added the
    // arguments of all conditions that stand earlier in the statement.
    args->emplace_back(templates[i]);
  }
  return cond + ")";
}

// A single path component: no separator, not "." or "..".
bool IsPathComponent(const std::string& s) {
  // A NUL is refused as well, because open and mkdir take C strings and would cut the path there.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// Creates the folders from the top down: "plugins/u/7" makes "plugins", then "plugins/u", then
// "plugins/u/7". A leading slash is kept and doubled slashes are skipped.
Status MkdirAll(const std::string& dir) {
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += (cur.empty() || cur.back() == '/') ? part : "/" + part;
    // EEXIST counts as success, so parts that exist already, or that another thread creates at the
    // same moment, do not stop the walk.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::Error("mkdir " + cur + ": " + std::strerror(errno));
  }
  return {};
}

Status WriteFile0644(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are out; a call
  // interrupted by a signal is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return Status::Error("write " + path + ": " + err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return Status::Error("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

void WorkflowSubsystems::RestartSocketListenerLater(std::function<void()> restart) const {
  utils::Background().StartAfter(std::chrono::seconds(2), std::move(restart));
}

// The object is built once on first use and lives until the program ends, so callers may keep the
// reference.
const WorkflowSubsystems& NoWorkflowSubsystems() {
  static const WorkflowSubsystems none;
  return none;
}

// An empty folder means the working directory and is stored as ".", the value for which
// CompileAndUpdateGoPlugin adds no prefix to its paths.
void SetPluginRoot(std::string folder) {
  std::lock_guard lock(plugin_root_mu);
  PluginRootSetting() = folder.empty() ? std::string(".") : std::move(folder);
}

// Returns a copy made under the lock, so a later SetPluginRoot cannot change the string in the
// caller's hands.
std::string PluginRoot() {
  std::lock_guard lock(plugin_root_mu);
  return PluginRootSetting();
}

// Declares five tables. crontab is unique on workflow_id, so an old timer row must be deleted
// before a new one is inserted. voice_assistant_cmd and socket have only a plain key there, and it
// is the delete before each insert that holds them to one row.
Status RegisterWorkflowModels() {
  using namespace storage;
  const Column id = BigInt("id").AutoIncrement();
  const std::vector<Column> stamps{Timestamp("create_at").AutoNowAdd(),
                                   Timestamp("update_at").AutoNow()};
  // Appends create_at and update_at to a table's columns. crontab_log does not use it, as its rows
  // carry a creation time only.
  auto with = [&](std::vector<Column> cols) {
    cols.insert(cols.end(), stamps.begin(), stamps.end());
    return cols;
  };
  std::vector<Model> models{
      Model("workflow",
            with({id, Varchar("name", 200).Default(""), Varchar("user", 100).Default(""),
                  Bool("enabled").Default("0"), Bool("publish_status").Default("0"),
                  Varchar("desc", 500).Default(""), Varchar("trigger_app", 30).Default(""),
                  Varchar("trigger_token", 50).Default(""), Varchar("execute_ip", 15).Default(""),
                  Varchar("start_app_inst_id", 100).Default(""),
                  Varchar("end_app_inst_id", 100).Default(""), Varchar("engine", 100).Default("fast"),
                  MediumText("apps")}),
            {Key({"name"}), Key({"user"}), Key({"enabled"}), Key({"publish_status"}),
             Key({"trigger_app"}), Key({"execute_ip"})}),
      Model("crontab",
            with({id, BigInt("workflow_id").Default("-1"), Varchar("name", 200).Default(""),
                  Varchar("user", 100).Default(""), Bool("enabled").Default("0"),
                  Varchar("cron", 100).Default("")}),
            {UniqueKey("crontab_uniq", {"workflow_id"})}),
      Model("crontab_log",
            {id, BigInt("workflow_id").Default("-1"), Varchar("execution_uid", 32).Default(""),
             Varchar("cron", 100).Default(""), Timestamp("create_at").AutoNowAdd()},
            {Key({"workflow_id"}), Key({"execution_uid"}), Key({"cron"})}),
      Model("voice_assistant_cmd",
            with({id, BigInt("workflow_id").Default("0"), Varchar("user", 100).Default(""),
                  Varchar("pattern", 50).Default(""), Varchar("cmd", 500).Default("")}),
            {Key({"workflow_id"})}),
      Model("socket",
            with({id, BigInt("workflow_id").Default("0"), Varchar("host", 200).Default(""),
                  Varchar("port", 20).Default(""), Varchar("type", 10).Default(""),
                  Bool("enabled").Default("0"), Varchar("name", 200).Default(""),
                  Varchar("events", 200).Default(""), Int("buffer_size").Default("1024"),
                  Varchar("execute_ip", 32).Default("")}),
            {Key({"workflow_id"})}),
  };
  // Stops at the first failure; models registered before it stay registered.
  for (auto& m : models)
    if (auto st = RegisterModel(std::move(m)); !st.ok()) return st;
  return {};
}

Status RegisterWorkflowStoreModels() {
  for (auto* reg : {&RegisterWorkflowModels, &RegisterChatbotModels, &RegisterApiModels, &RegisterVariableModels,
                    &RegisterConfigModels})
    if (auto st = reg(); !st.ok()) return st;
  return {};
}

// Reads by column name, so the order of the selected columns does not matter and "SELECT *" works.
Workflow WorkflowFromRow(const Row& r) {
  Workflow w;
  w.Id = r.Int("id");
  w.Name = r.Text("name");
  w.User = r.Text("user");
  w.Enabled = r.Int("enabled") != 0;
  w.PublishStatus = r.Int("publish_status") != 0;
  w.Desc = r.Text("desc");
  w.TriggerApp = r.Text("trigger_app");
  w.TriggerToken = r.Text("trigger_token");
  w.ExecuteIp = r.Text("execute_ip");
  w.StartAppInstId = r.Text("start_app_inst_id");
  w.EndAppInstId = r.Text("end_app_inst_id");
  w.Engine = r.Text("engine");
  w.Apps = r.Text("apps");
  w.CreateAt = r.Text("create_at");
  w.UpdateAt = r.Text("update_at");
  return w;
}

// Writes the workflow row alone and returns its id. The caller must put that id into the Workflow
// before passing it to InsertApiRow, SaveVoiceAssistantCmd or InsertCrontabRow, which all file
// their rows under w.Id.
Result<int64_t> CreateWorkflow(Session& tx, const Workflow* w) {
  if (w == nullptr) return Status::Error("invalid input");
  auto ins = tx.Exec(std::string("INSERT INTO workflow (") + kWorkflowColumns +
                         ") VALUES (" + Placeholders(12) + ")",
                     WorkflowParams(*w));
  if (!ins.ok()) return ins.status();
  const int64_t id = ins->last_insert_id;
  if (auto r = tx.Exec("delete from api where user=? and workflow_id=?", {w->User, id}); !r.ok())
    return r.status();
  // A graph that does not decode is refused: the caller rolls the row back.
  base::WorkflowData graph;
  if (auto st = json::Unmarshal(w->Apps, &graph); !st.ok()) return st;
  return id;
}

// Decodes the graph before the first write, so a broken one is refused with nothing changed. The
// api and crontab rows are removed and not rebuilt here: unless the caller inserts them again on
// the same transaction, the workflow loses its endpoint or timer. Voice and socket rows are left
// alone.
Result<int64_t> UpdateWorkflow(Session& tx, const Workflow* w) {
  if (w == nullptr) return Status::Error("invalid input");
  base::WorkflowData graph;
  if (auto st = json::Unmarshal(w->Apps, &graph); !st.ok()) return st;
  std::vector<Param> args = WorkflowParams(*w);
  args.emplace_back(w->Id);
  auto up = tx.Exec(
      "UPDATE workflow SET name=?, user=?, enabled=?, publish_status=?, `desc`=?, trigger_app=?, "
      "trigger_token=?, execute_ip=?, start_app_inst_id=?, end_app_inst_id=?, engine=?, apps=?, "
      "update_at=CURRENT_TIMESTAMP WHERE id=?",
      args);
  if (!up.ok()) return up.status();
  for (const char* sql : {"delete from api where user=? and workflow_id=?",
                          "delete from crontab where user=? and workflow_id=?"})
    if (auto r = tx.Exec(sql, {w->User, w->Id}); !r.ok()) return r.status();
  // An unknown id is not an error; the count is then 0.
  return up->affected_rows;
}

Status InsertApiRow(Session& tx, const Workflow& w, const TriggerSettings& s) {
  return InsertApi(tx, w.Id, w, s);
}

Status SaveVoiceAssistantCmd(Session& tx, const Workflow& w, const base::WorkflowData& graph) {
  return SaveVoiceAssistant(tx, w.Id, w, graph);
}

// Stores the expression as CrontabExpressionOf returns it, with the seconds field already added
// where needed. A graph without a timer node is an error, so call this for timer workflows only.
Status InsertCrontabRow(Session& tx, const Workflow& w) {
  auto expr = GetCrontabExpression(w);
  if (!expr.ok()) return expr.status();
  return tx
      .Exec("INSERT INTO crontab (workflow_id, name, user, cron, enabled) VALUES (?,?,?,?,?)",
            {w.Id, w.Name, w.User, *expr, w.Enabled})
      .status();
}

// Changes the flag of the workflow row alone; the api, crontab, chatbot and socket rows keep
// theirs, unlike in EnabledWorkflow.
Status EnabledWorkflowWithStatus(int64_t id, bool enabled) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update workflow set enabled=? where id=?", {enabled, id}).status();
}

// Flips the flag: a workflow read as enabled ends up disabled, and the reverse. The derived rows
// take the same value in one transaction, so an endpoint cannot stay enabled while its workflow is
// off because a later statement failed.
Result<int64_t> EnabledWorkflow(int64_t id) {
  auto w = GetWorkflowById(id);
  if (!w.ok()) return w.status();
  const bool enabled = !w->Enabled;
  int64_t updated = 0;
  Status st = InTransaction([&](Session& s) -> Status {
    auto up = s.Exec("update workflow set enabled=?, update_at=CURRENT_TIMESTAMP where id=?",
                     {enabled, id});
    if (!up.ok()) return up.status();
    updated = up->affected_rows;
    for (const char* sql : {"update api set enabled=? where workflow_id=?",
                            "update crontab set enabled=? where workflow_id=?",
                            "update chatbot set enabled=? where workflow_id=?",
                            "update `socket` set enabled=? where workflow_id=?"})
      if (auto r = s.Exec(sql, {enabled, id}); !r.ok()) return r.status();
    return {};
  });
  if (!st.ok()) return st;
  // Placed after the commit, since other connections cannot see the new flags before it.
  ReloadTelegramAccessTokenToWorkflowIds();
  return updated;
}

// Works only on workflows the user owns: for ids 1, 2 and 3, where 3 belongs to someone else, 1
// and 2 are deleted and 3 is passed over without an error. The number returned is that of deleted
// socket rows, not of workflows, so 0 does not mean that nothing was deleted.
Result<int64_t> DeleteWorkflow(const WorkflowSubsystems& subsystems, const std::string& user,
                               const std::vector<int64_t>& ids) {
  // Without ids the condition would read "IN ()", which MySQL rejects.
  if (ids.empty()) return int64_t{0};
  std::vector<Param> args{user};
  for (auto id : ids) args.emplace_back(id);
  auto found = QueryWorkflows(
      "SELECT * FROM workflow WHERE user=? AND id IN (" + Placeholders(ids.size()) + ")", args);
  if (!found.ok()) return found.status();
  if (found->empty()) {
    ReloadTelegramAccessTokenToWorkflowIds();
    return int64_t{0};
  }
  // From here on the statements bind the ids found for this user, not the ones asked for. Several
  // of the deletes have no user condition and depend on that.
  std::vector<Param> own;
  for (const auto& w : *found) own.emplace_back(w.Id);
  const std::string in = " IN (" + Placeholders(own.size()) + ")";
  std::vector<Param> user_own{user};
  user_own.insert(user_own.end(), own.begin(), own.end());

  std::vector<Socket> sockets;
  int64_t sockets_deleted = 0;
  const Status commit = InTransaction([&](Session& s) -> Status {
    // Keeps the body repeatable: sockets gathered by an earlier run of it would otherwise be
    // listed twice.
    sockets.clear();
    const std::vector<std::pair<std::string, const std::vector<Param>*>> deletes{
        {"DELETE FROM workflow WHERE id" + in, &own},
        {"DELETE FROM chatbot WHERE user=? AND workflow_id" + in, &user_own},
        {"DELETE FROM api WHERE workflow_id" + in, &own},
        {"DELETE FROM crontab WHERE workflow_id" + in, &own},
    };
    for (const auto& [sql, a] : deletes)
      if (auto r = s.Exec(sql, *a); !r.ok()) return r.status();
    // Read before the delete, because the workflow ids in these rows are needed after the commit
    // to stop the listeners.
    auto rows = s.Query("SELECT * FROM `socket` WHERE workflow_id" + in, own);
    if (!rows.ok()) return rows.status();
    for (const auto& r : *rows) sockets.push_back(SocketFromRow(r));
    auto del = s.Exec("DELETE FROM `socket` WHERE workflow_id" + in, own);
    if (!del.ok()) return del.status();
    sockets_deleted = del->affected_rows;
    return {};
  });
  // The background jobs take the workflow id by value but subsystems by reference, so that object
  // must outlive them.
  if (commit.ok()) {
    // Listeners are stopped only once the rows are surely gone, without waiting for the network.
    for (const auto& s : sockets)
      utils::Background().Run([&subsystems, id = s.WorkflowId] { subsystems.StopSocketListener(id); });
    // The two endpoint cache calls are made only where there is no Redis pool; with one,
    // PublishWorkflowChange is the only notice given per workflow.
    const bool redis = utils::RdsPool() != nullptr;
    for (const auto& w : *found) {
      PublishWorkflowChange(w.Id);
      if (!redis) {
        Endpoints().CacheTokenToWorkflow(w.Id, w.TriggerToken);
        Endpoints().CacheWorkflowIdToAPI(w.Id);
      }
    }
  }
  // Runs after a failed transaction too; the failure is returned only afterwards.
  ReloadTelegramAccessTokenToWorkflowIds();
  if (!commit.ok()) return commit;
  return sockets_deleted;
}

// Clears execute_ip on the workflows of all users. It is best effort: errors are dropped.
void ResetAllWorkflow() {
  auto db = DefaultDb();
  if (db.ok()) (*db)->Exec("update workflow set execute_ip=''");
}

// Writes the source of each go-plugin node to a file and passes the path to the subsystems. The
// passed graph is used only with workflow id 0; with another id the stored graph and its owner
// take its place. A graph without go-plugin nodes returns ok.
Status CompileAndUpdateGoPlugin(const WorkflowSubsystems& subsystems, int64_t workflow_id,
                                const base::WorkflowData* graph) {
  base::WorkflowData loaded;
  std::string owner;
  if (workflow_id != 0 || graph == nullptr) {
    auto w = GetWorkflowById(workflow_id);
    if (!w.ok()) return w.status();
    if (auto st = json::Unmarshal(w->Apps, &loaded); !st.ok()) return st;
    owner = w->User;
    graph = &loaded;
  } else {
    owner = graph->user;
  }
  const std::string root = PluginRoot();
  Status last;
  for (const auto& app : graph->apps) {
    if (app.template_ != "go-plugin") continue;
    const std::string code = ParamTextOrJson(app.parameters, "code");
    // The hash of the code names the file, so changed code gets a new path and unchanged code
    // finds its file in place. Node n1 of workflow 7 owned by bob goes to plugins/bob/7/n1/
    // followed by the hash and ".go".
    const std::string md5 = utils::MD5(code);
    // Owner and node id become folder names, so they are checked before a folder is made; a value
    // such as ".." would lead out of the plugins folder.
    if (!IsPathComponent(owner) || !IsPathComponent(app.inst_id))
      return Status::Error("invalid plugin path for user:" + owner + " node:" + app.inst_id);
    std::string dir = "plugins/" + owner + "/" + std::to_string(workflow_id) + "/" + app.inst_id;
    if (root != ".") dir = root + "/" + dir;
    if (!utils::Exists(dir)) {
      if (auto st = MkdirAll(dir); !st.ok()) {
        log::Error("mkdir plugin dir (", dir, ") error:", st);
        return st;
      }
      log::Warn("mkdir plugin dir (", dir, ") success");
    }
    const std::string file = dir + "/" + md5 + ".go";
    if (utils::Exists(file)) {
      log::Info("plugin(", file, ") file is already exist");
    } else {
      if (auto st = WriteFile0644(file, code); !st.ok()) return st;
      log::Info("create plugin(", file, ") file success");
    }
    last = subsystems.RegisterOrUpdateGoPlugin(owner, workflow_id, app.inst_id, file, md5);
  }
  return last;
}

Result<std::string> GetCrontabExpression(const Workflow& w) {
  base::WorkflowData graph;
  if (auto st = json::Unmarshal(w.Apps, &graph); !st.ok()) {
    log::Error("getCrontabExpression, err:", st);
    return st;
  }
  return CrontabExpressionOf(graph, w.Id);
}

// The first crontab or rss-trigger node decides: if its expr is missing or not text, the result is
// an error even when a later node has a usable one.
Result<std::string> CrontabExpressionOf(const base::WorkflowData& graph, int64_t id) {
  for (const auto& app : graph.apps) {
    if (app.template_ != "crontab" && app.template_ != "rss-trigger") continue;
    const auto& p = app.parameters;
    auto it = p.is_object() ? p.find("expr") : p.end();
    if (!p.is_object() || it == p.end() || !it->is_string())
      return Status::Error("invalid crontab expr");
    std::string expr = it->get<std::string>();
    std::istringstream fields(expr);
    int n = 0;
    for (std::string f; fields >> f;) ++n;
    // Five fields lack seconds, so one is put in front, taken from the id to spread timers due in
    // the same minute. For id 125, "0 9 * * *" becomes "5 0 9 * * *", as 125 % 60 is 5. Any other
    // number of fields passes unchanged and is left for the scheduler to judge.
    if (n == 5) return std::to_string(id % 60) + " " + expr;
    return expr;
  }
  return Status::Error("can not find crontab app");
}

// Names the scheduler task after the workflow id as text, the same name DeleteTimerWorkflow uses;
// the two must stay equal or a task could no longer be removed. Failures are only logged, so the
// caller does not learn of them.
void CreateOrUpdateTimerWorkflow(const WorkflowSubsystems& subsystems, const Workflow& w) {
  auto expr = GetCrontabExpression(w);
  log::Info("[crontab] create or update timer workflow, Id:", w.Id, ", Name:", w.Name,
            " expression:", expr.ok() ? *expr : "");
  if (!expr.ok()) {
    log::Error("[crontab] create or update timer workflow error:", w.Id, ",", w.Name, ",", expr.status());
    return;
  }
  // An expression the scheduler cannot parse is reported, never fatal.
  if (auto st = subsystems.AddTimerTask(std::to_string(w.Id), *expr, w.Id, &createExecutionTask); !st.ok()) {
    log::Error("[crontab] create or update timer workflow error:", w.Id, ",", w.Name, ",", st);
    return;
  }
  log::Info("[crontab] create or update timer workflow success, Id:", w.Id, ", Name:", w.Name,
            " expression:", *expr, ", crontab success");
}

void DeleteTimerWorkflow(const WorkflowSubsystems& subsystems, int64_t id) {
  subsystems.DeleteTimerTask(std::to_string(id));
  log::Info("delete crontab task, workflow id:", id);
}

// Adapts CreateExecutionTask to the callback AddTimerTask takes, keeping the status and dropping
// the other half of the pair.
Status createExecutionTask(int64_t id) { return CreateExecutionTask(id, "").second; }

// Opens its own transaction around the replacement; code already inside one should use
// SaveVoiceAssistantCmd instead.
Result<int64_t> CreateOrUpdateVoiceAssistant(int64_t workflow_id, const std::string& user,
                                             const std::string& pattern, const std::string& cmd) {
  int64_t id = 0;
  Status st = InTransaction([&](Session& s) -> Status {
    auto r = ReplaceVoiceAssistant(s, workflow_id, user, pattern, cmd);
    if (r.ok()) id = *r;
    return r.status();
  });
  if (!st.ok()) return st;
  return id;
}

// An empty record stands for both a failed query and a workflow without a command. The values are
// given by position and must follow the field order of VoiceAssistantCmd.
VoiceAssistantCmd GetVoiceAssistantCmdByWorkflowId(int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return {};
  auto r = (*db)->QueryRow("select * from voice_assistant_cmd where workflow_id=? order by id desc limit 1",
                           {workflow_id});
  if (!r.ok()) return {};
  return {r->Int("id"),      r->Int("workflow_id"), r->Text("user"),     r->Text("pattern"),
          r->Text("cmd"),    r->Text("create_at"),  r->Text("update_at")};
}

Result<Socket> GetSocket(int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("select * from `socket` where workflow_id=? limit 1", {workflow_id});
  if (!r.ok()) return r.status();
  return SocketFromRow(*r);
}

// Rebuilds the socket row from the first socket node of the stored graph. It changes the table
// only and neither starts nor restarts a listener.
Status AddOrUpdateSocket(int64_t workflow_id) {
  auto w = GetWorkflowById(workflow_id);
  // For a workflow with another trigger this status is ok, so the call succeeds and does nothing;
  // only a failed lookup comes back as an error.
  if (!w.ok() || w->TriggerApp != "socket") return w.status();
  base::WorkflowData graph;
  if (Status st = json::Unmarshal(w->Apps, &graph); !st.ok()) return st;
  const base::AppData* node = nullptr;
  for (const auto& app : graph.apps)
    if (app.template_ == "socket") {
      node = &app;
      break;
    }
  if (node == nullptr) return {};
  const json::Json& p = node->parameters;
  std::vector<std::string> events;
  if (p.is_object() && p.contains("events") && p["events"].is_array())
    for (const auto& e : p["events"]) events.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  Socket row;
  row.Host = ParamTextOrJson(p, "host");
  row.Port = ParamTextOrJson(p, "port");
  row.Type = ParamTextOrJson(p, "type");
  {
    // Accepts an optional sign and one to eighteen digits, which always fits a signed 64-bit
    // integer. "8080" passes; "", "80a" and a number of nineteen digits are refused before the old
    // row is touched. The text is stored as given, so "+80" keeps its sign.
    const std::string& port = row.Port;
    size_t i = (!port.empty() && (port[0] == '-' || port[0] == '+')) ? 1 : 0;
    bool digits = i < port.size();
    for (size_t k = i; k < port.size(); ++k) digits = digits && port[k] >= '0' && port[k] <= '9';
    if (!digits || port.size() - i > 18)
      return Status::Error("strconv.ParseInt: parsing \"" + port + "\": invalid syntax");
  }
  // A udp socket always gets the single event "Data", whatever the node lists.
  if (row.Type == "udp") events = {"Data"};
  std::string joined;
  // The events become one text parted by slashes: "Connect" and "Data" are stored as
  // "Connect/Data".
  for (const auto& e : events) joined += (joined.empty() ? "" : "/") + e;
  // One transaction, so a failed insert leaves the old row in place. buffer_size is written as 0
  // and thus does not get the column default of 1024; enabled is copied from the workflow.
  return InTransaction([&](Session& s) -> Status {
    if (auto r = s.Exec("delete from `socket` where workflow_id=? ", {workflow_id}); !r.ok()) return r.status();
    return s
        .Exec("insert into `socket` (workflow_id, name, events, host, port, type, buffer_size, execute_ip, enabled) "
              "values (?,?,?,?,?,?,?,?,?)",
              {workflow_id, w->Name, joined, row.Host, row.Port, row.Type, int64_t{0}, std::string(), w->Enabled})
        .status();
  });
}

// Runs on the caller's transaction and removes rows only; stopping a running listener is left to
// the caller.
Status DeleteSocketRows(Session& tx, int64_t workflow_id) {
  return tx.Exec("delete from `socket` where workflow_id=?", {workflow_id}).status();
}

Result<std::vector<Socket>> GetEnabledSockets() {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("select * from `socket` where enabled=? order by id", {true});
  if (!rows.ok()) return rows.status();
  std::vector<Socket> out;
  for (const auto& r : *rows) out.push_back(SocketFromRow(r));
  return out;
}

// The socket table has no user column, so ownership comes from the joined workflow, and a socket
// whose workflow is gone is not listed. The name filter tests the workflow's current name, while
// the rows returned carry the name copied when the socket was saved.
Result<SocketPage> GetSocketList(const std::string& user, const std::string& name,
                                 const std::string& host, const std::string& port, int64_t limit,
                                 int64_t offset) {
  std::vector<std::string> conds{"w.user=?"};
  std::vector<Param> args{user};
  const std::pair<const char*, const std::string*> filters[] = {
      {"w.name", &name}, {"s.host", &host}, {"s.port", &port}};
  for (const auto& [column, text] : filters) {
    if (text->empty()) continue;
    // Both sides are lowered, so the match ignores case whatever the column's collation. Column
    // names come from the fixed list above and the search texts are bound.
    conds.push_back(std::string("LOWER(") + column + ") LIKE LOWER(?)");
    args.emplace_back(Contains(*text));
  }
  auto counted = CountAndPage("s.*", "FROM `socket` s JOIN workflow w ON w.id=s.workflow_id WHERE " +
                                         JoinConditions(conds),
                              " ORDER BY s.id DESC", std::move(args), limit, offset);
  if (!counted.ok()) return counted.status();
  SocketPage page;
  page.total = counted->total;
  for (const auto& r : counted->rows) page.rows.push_back(SocketFromRow(r));
  return page;
}

Result<Workflow> GetWorkflow(int64_t id) { return GetWorkflowById(id); }

Result<Workflow> GetWorkflowById(int64_t id) {
  return QueryWorkflow("SELECT * FROM workflow WHERE id=? LIMIT 1", {id});
}

// A workflow of another user gives the same not-found error as an id that does not exist.
Result<Workflow> GetWorkflowByUser(int64_t id, const std::string& user) {
  return QueryWorkflow("SELECT * FROM workflow WHERE id=? AND user=? LIMIT 1", {id, user});
}

// Latest means the highest id, not the last update; an empty template list allows any trigger.
Result<Workflow> GetLatestWorkflow(const std::string& user, const std::vector<std::string>& templates) {
  std::vector<Param> args{user};
  std::string cond = TemplateCondition(templates, &args);
  return QueryWorkflow("SELECT * FROM workflow WHERE user=?" + (cond.empty() ? "" : " AND " + cond) +
                           " ORDER BY id DESC LIMIT 1",
                       args);
}

// A failed query gives an empty list, just as a user without workflows does.
std::vector<std::pair<int64_t, std::string>> WorkflowList(const std::string& user,
                                                          const std::vector<std::string>& templates) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto db = DefaultDb();
  if (!db.ok()) return out;
  std::vector<Param> args{user};
  std::string cond = TemplateCondition(templates, &args);
  auto rows = (*db)->Query("SELECT id, name FROM workflow WHERE user=?" +
                               (cond.empty() ? "" : " AND " + cond) + " ORDER BY id DESC",
                           args);
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.emplace_back(r.Int("id"), r.Text("name"));
  return out;
}

namespace {

// A creation-time bound of the lists is the editor's local time. The stored times carry whole
// seconds, so a lower bound with a fraction moves up to the next second and an upper bound
// down to its own.
std::string CreateTimeBound(const std::string& local, bool lower) {
  auto db = DefaultDb();
  auto t = utils::ParseLocalTime(local);
  if (!db.ok() || !t.ok()) return local;  // compared as given
  // For 10:00:00.5 a lower bound becomes 10:00:01 and an upper bound 10:00:00, so a row stored at
  // 10:00:00 falls outside "from" and inside "to".
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  if (lower && secs != *t) secs += std::chrono::seconds(1);
  return StoredTime(**db, secs);
}

}  // namespace

Result<WorkflowPage> GetWorkflowList(const std::string& user, int64_t limit, int64_t offset,
                                     const std::string& keyword, const std::string& from,
                                     int64_t enabled, const std::string& to,
                                     const std::vector<std::string>& templates) {
  // Conditions and arguments grow side by side: the marks are positional, so each condition must
  // add its values at the same step.
  std::vector<std::string> conds;
  std::vector<Param> args;
  if (!keyword.empty()) {
    conds.push_back("(name like ? or `desc` like ?)");
    args.emplace_back(Contains(keyword));
    args.emplace_back(Contains(keyword));
  }
  conds.push_back("user = ?");
  args.emplace_back(user);
  if (!from.empty()) {
    conds.push_back("create_at>=?");
    args.emplace_back(CreateTimeBound(from, true));
  }
  if (!to.empty()) {
    conds.push_back("create_at<=?");
    args.emplace_back(CreateTimeBound(to, false));
  }
  if (auto c = TemplateCondition(templates, &args); !c.empty()) conds.push_back(c);
  // -1 means no filter, 0 lists the disabled workflows and any other value the enabled ones.
  if (enabled != -1) {
    conds.push_back("enabled = ?");
    args.emplace_back(enabled != 0);
  }
  // Leaves out apps, publish_status and the start and end node ids. A listed Workflow is therefore
  // not complete enough for UpdateWorkflow, which writes all of these.
  auto counted = CountAndPage(
      "id, name, user, enabled, `desc`, trigger_app, trigger_token, execute_ip, engine, create_at, "
      "update_at",
      "FROM workflow WHERE " + JoinConditions(conds), " ORDER BY id DESC", std::move(args), limit,
      offset);
  if (!counted.ok()) return counted.status();
  WorkflowPage page;
  page.total = counted->total;
  for (const auto& r : counted->rows) page.rows.push_back(WorkflowFromRow(r));
  return page;
}

Result<base::WorkflowData> GetWorkflowData(int64_t id) {
  auto w = GetWorkflowById(id);
  if (!w.ok()) return w.status();
  base::WorkflowData g;
  if (auto st = json::Unmarshal(w->Apps, &g); !st.ok()) return st;
  // The row's values replace whatever the stored JSON holds for these four fields.
  g.user = w->User;
  g.desc = w->Desc;
  g.engine = w->Engine;
  g.workflow_id = w->Id;
  return g;
}

std::string GetWorkflowNameById(int64_t id) { return TextColumn("select name from workflow where id=?", id); }
std::string GetWorkflowUserById(int64_t id) { return TextColumn("select user from workflow where id=?", id); }

// A missing workflow is an error and not false, so callers can tell it from a disabled one.
Result<bool> GetWorkflowEnabled(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("select enabled from workflow where id=?", {id});
  if (!r.ok()) return r.status();
  return r->Int("enabled") != 0;
}

Result<bool> IsWorkflowEnable(int64_t id) { return GetWorkflowEnabled(id); }

Result<std::vector<int64_t>> GetAllEnabledWorkflowIds() {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("select id from workflow where enabled=1");
  if (!rows.ok()) return rows.status();
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(r.Int("id"));
  return out;
}

Result<std::vector<Workflow>> GetEnabledCronTriggerWorkflows() {
  // Both timer triggers: the reconciliation drops the task of any workflow not listed.
  return QueryWorkflows("SELECT * FROM workflow WHERE trigger_app IN (?,?) AND enabled=1",
                        {"crontab", "rss-trigger"});
}

Result<std::vector<Workflow>> GetEnabledRedisTriggerWorkflows() {
  return QueryWorkflows("SELECT * FROM workflow WHERE enabled=1 AND trigger_app=?", {"redis-trigger"});
}

// True with an enabled Telegram workflow or, failing that, with any telegram credential, whoever
// owns it. If the first count fails the second still decides; an unavailable database gives false.
bool IsExistEnabledTelegramWorkflow() {
  auto db = DefaultDb();
  if (!db.ok()) return false;
  auto w = (*db)->QueryRow("select count(*) as cnt from workflow where trigger_app=? and enabled=1",
                           {"telegram-bot-trigger"});
  if (w.ok() && w->Int("cnt") > 0) return true;
  auto c = (*db)->QueryRow("select count(*) as cnt from credential where template=?", {"telegram"});
  return c.ok() && c->Int("cnt") > 0;
}

Result<CrontabPage> GetCrontabList(const std::string& user, const std::string& name,
                                   const std::string& enabled, int64_t limit, int64_t offset) {
  std::string where = " WHERE user=?";
  std::vector<Param> args{user};
  if (!name.empty()) {
    where += " AND LOWER(name) LIKE LOWER(?)";
    args.emplace_back(Contains(name));
  }
  // Only the texts "true" and "false" filter; anything else lists both kinds.
  if (enabled == "true" || enabled == "false") {
    where += " AND enabled=?";
    args.emplace_back(enabled == "true");
  }
  auto counted = CountAndPage("*", "FROM crontab" + where, "", std::move(args), limit, offset);
  if (!counted.ok()) return counted.status();
  CrontabPage page;
  page.total = counted->total;
  for (const auto& r : counted->rows)
    page.rows.push_back({r.Int("id"), r.Int("workflow_id"), r.Text("name"), r.Text("user"),
                         r.Int("enabled") != 0, r.Text("cron"), r.Text("create_at"),
                         r.Text("update_at")});
  return page;
}

// Copies the expression from the crontab row as it is now, so the log keeps it when the timer
// changes later. Without a crontab row an error comes back and nothing is logged.
Status AddCrontabLog(const std::string& execution_uid, int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from crontab where workflow_id=?", {workflow_id});
  if (!row.ok()) return row.status();
  return (*db)
      ->Exec("INSERT INTO crontab_log (workflow_id, execution_uid, cron) VALUES (?,?,?)",
             {row->Int("workflow_id"), execution_uid, row->Text("cron")})
      .status();
}

}  // namespace vireon::models
