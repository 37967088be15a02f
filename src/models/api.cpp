/*
 * Keeps the records of HTTP endpoints and the lookups that requests make by workflow id or webhook
 * token. EndpointCache holds two maps, each under its own shared mutex, filled from the database
 * on a miss, on a change or by a full reload. The login secrets of an endpoint lie sealed in the
 * api table and in the workflow's graph; the functions here seal, open or blank them, and a
 * migration seals older rows. Rows become API values through ApiFromRow, which opens the secrets,
 * so cached values hold clear text.
 */
#include "models/api.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "env/settings.h"
#include "global/identity.h"
#include "models/db_util.h"
#include "models/execution.h"
#include "storage/model.h"
#include "storage/sharding.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"

namespace vireon::models {

using storage::Param;

namespace {

constexpr const char* kApiSelect = "select * from api where workflow_id=?";

// Failures are passed on unchanged, because CacheWorkflowIdToAPI has to tell "not found" from a
// database that did not answer.
Result<API> ReadApi(int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(kApiSelect, {workflow_id});
  if (!r.ok()) return r.status();
  return ApiFromRow(*r);
}

// For log lines; it leaves out the header secrets.
std::string ApiText(const API& a) {
  return a.Method + " /" + a.User + "/" + a.Module + "/" + a.Function;
}

// Removes every entry of the map that points at the workflow.
void EraseWorkflow(std::map<std::string, std::shared_ptr<const Workflow>>& m, int64_t id) {
  std::erase_if(m, [id](const auto& kv) { return kv.second && kv.second->Id == id; });
}

}  // namespace

namespace {

// The parameters that the seal, open and blank functions treat as secrets. A key added here is
// covered by all of them in the graph, but the api table's columns are handled by name elsewhere.
constexpr std::array<const char*, 2> kEndpointSecretKeys = {"header_token", "header_password"};

// Other templates may use the same parameter names for something else, so only these two are
// touched.
bool HoldsEndpointSecrets(const base::AppData& app) {
  return (app.template_ == "sync-api" || app.template_ == "async-api") &&
         app.parameters.is_object();
}

// Lets the migration skip graphs that need no change. A missing, empty, non-string or already
// sealed value does not count as clear.
bool HoldsClearEndpointSecrets(const base::WorkflowData& graph) {
  for (const auto& app : graph.apps) {
    if (!HoldsEndpointSecrets(app)) continue;
    for (const char* key : kEndpointSecretKeys) {
      auto it = app.parameters.find(key);
      if (it != app.parameters.end() && it->is_string() && !it->get<std::string>().empty() &&
          !utils::IsSealedSecret(it->get<std::string>()))
        return true;
    }
  }
  return false;
}

// Rows and definitions stored before their secrets were sealed: sealed once, in place.
Status SealStoredEndpointSecrets(storage::Session& s) {
  // Sealed rows have their clear columns emptied, so a second run no longer selects them and an
  // interrupted run can be repeated.
  auto rows = s.Query(
      "SELECT id, header_token, header_password FROM api WHERE header_token<>'' OR "
      "header_password<>''");
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) {
    auto token = SealEndpointSecret(r.Text("header_token"));
    if (!token.ok()) return token.status();
    auto password = SealEndpointSecret(r.Text("header_password"));
    if (!password.ok()) return password.status();
    // Conditional: a row saved meanwhile is left as its save wrote it.
    auto up = s.Exec(
        "UPDATE api SET header_token='', header_password='', header_token_sealed=?, "
        "header_password_sealed=? WHERE id=? AND header_token=? AND header_password=?",
        {*token, *password, r.Int("id"), r.Text("header_token"), r.Text("header_password")});
    if (!up.ok()) return up.status();
  }
  auto workflows =
      s.Query("SELECT id, apps FROM workflow WHERE trigger_app IN ('sync-api','async-api')");
  if (!workflows.ok()) return workflows.status();
  for (const auto& r : *workflows) {
    base::WorkflowData graph;
    // One that does not decode is left as it is (a save would refuse it); one without clear
    // secrets stays byte for byte.
    if (!json::Unmarshal(r.Text("apps"), &graph).ok()) continue;
    if (!HoldsClearEndpointSecrets(graph)) continue;
    if (Status st = SealEndpointSecrets(graph); !st.ok()) return st;
    auto apps = json::Marshal(graph);
    if (!apps.ok()) return apps.status();
    // The old text is part of the condition, as with the api rows: if the workflow was saved after
    // it was read here, nothing matches and the newer graph stays.
    auto up = s.Exec("UPDATE workflow SET apps=? WHERE id=? AND apps=?",
                     {*apps, r.Int("id"), r.Text("apps")});
    if (!up.ok()) return up.status();
  }
  return {};
}

}  // namespace

// An empty secret stays empty, so "no secret set" can still be told by looking at the stored text.
Result<std::string> SealEndpointSecret(const std::string& plain) {
  if (plain.empty()) return std::string();
  const std::string& key = env::RunTimeCmdFlag.CredentialKey;
  // Sealing twice is harmless: a value that opens with the current key is returned as it is. Text
  // that merely has the sealed form but does not open is treated as plain text and sealed.
  if (utils::IsSealedSecret(plain) && utils::OpenSecret(key, plain).ok()) return plain;
  return utils::SealSecret(key, plain);
}

// Clear text from older rows passes through unchanged. Sealed text that the current key cannot
// open is returned still sealed, not as an error, so a caller cannot tell from the result alone
// that opening failed.
std::string OpenEndpointSecret(const std::string& stored) {
  if (!utils::IsSealedSecret(stored)) return stored;
  auto plain = utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, stored);
  return plain.ok() ? *plain : stored;
}

// Works in place and stops at the first failure, when earlier values may already be sealed. The
// graph should then not be stored; the migration returns before its UPDATE in that case.
Status SealEndpointSecrets(base::WorkflowData& graph) {
  for (auto& app : graph.apps) {
    if (!HoldsEndpointSecrets(app)) continue;
    for (const char* key : kEndpointSecretKeys) {
      auto it = app.parameters.find(key);
      if (it == app.parameters.end() || !it->is_string()) continue;
      auto sealed = SealEndpointSecret(it->get<std::string>());
      if (!sealed.ok()) return sealed.status();
      *it = std::move(*sealed);
    }
  }
  return {};
}

// The reverse of SealEndpointSecrets, for graphs in memory. Values that are not strings are left
// alone.
void OpenEndpointSecrets(base::WorkflowData& graph) {
  for (auto& app : graph.apps) {
    if (!HoldsEndpointSecrets(app)) continue;
    for (const char* key : kEndpointSecretKeys) {
      auto it = app.parameters.find(key);
      if (it != app.parameters.end() && it->is_string())
        *it = OpenEndpointSecret(it->get<std::string>());
    }
  }
}

bool BlankEndpointSecrets(base::WorkflowData& graph) {
  bool blanked = false;
  for (auto& app : graph.apps) {
    if (!HoldsEndpointSecrets(app)) continue;
    for (const char* key : kEndpointSecretKeys) {
      auto it = app.parameters.find(key);
      // Missing keys are not added and empty strings do not count as a change. A value of another
      // type, such as the number 123, is blanked as well.
      if (it == app.parameters.end() || (it->is_string() && it->get<std::string>().empty())) continue;
      *it = "";
      blanked = true;
    }
  }
  // True only if something was removed, so a caller can tell whether the graph differs from what
  // it passed in.
  return blanked;
}

Status RegisterApiModels() {
  using namespace storage;
  // The clear header_token and header_password columns remain beside the sealed ones because
  // ApiFromRow and the migration still read them. The unique key allows one row per user, module,
  // function and method, the parts from which an endpoint's address is made.
  Status registered = RegisterModel(
      Model("api",
            {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("-1"),
             Varchar("name", 200).Default(""), Varchar("user", 100).Default(""),
             Varchar("login_verification", 50).Default(""), Varchar("header_token", 50).Default(""),
             Varchar("header_user", 50).Default(""), Varchar("header_password", 50).Default(""),
             Varchar("module", 100).Default(""), Varchar("function", 100).Default(""),
             Varchar("method", 100).Default(""), Varchar("whitelist_ips", 1024).Default(""),
             Bool("enabled").Default("0"), Timestamp("create_at").AutoNowAdd(),
             Timestamp("update_at").AutoNow(), Text("header_token_sealed").Null(),
             Text("header_password_sealed").Null()},
            {Key({"workflow_id"}), Key({"name"}), Key({"user"}), Key({"login_verification"}),
             Key({"header_token"}), Key({"header_user"}), Key({"module"}), Key({"function"}),
             Key({"method"}), Key({"enabled"}),
             UniqueKey("api_uniq", {"user", "module", "function", "method"})}));
  if (!registered.ok()) return registered;
  // The same function serves both databases under one name; it uses only plain SELECT and UPDATE
  // statements that both understand.
  if (Status st = Models().AddSqliteMigration({"api-secrets-sealed", &SealStoredEndpointSecrets}); !st.ok())
    return st;
  return Models().AddMysqlMigration({"api-secrets-sealed", &SealStoredEndpointSecrets});
}

// The one place where a row becomes an API, shared by single reads, the list and the full reload.
// A new column must be added here as well as to the model.
API ApiFromRow(const storage::Row& r) {
  API a;
  a.Id = r.Int("id");
  a.WorkflowId = r.Int("workflow_id");
  a.Name = r.Text("name");
  a.User = r.Text("user");
  a.LoginVerification = r.Text("login_verification");
  // A row stored before the sealed columns holds its secrets in the clear ones.
  const std::string token = r.Text("header_token_sealed"),
                    password = r.Text("header_password_sealed");
  // The sealed column wins whenever it holds text; the clear one is used only when it is empty.
  // Token and password are decided separately.
  a.HeaderToken = token.empty() ? r.Text("header_token") : OpenEndpointSecret(token);
  a.HeaderUser = r.Text("header_user");
  a.HeaderPassword = password.empty() ? r.Text("header_password") : OpenEndpointSecret(password);
  a.Module = r.Text("module");
  a.Function = r.Text("function");
  a.Method = r.Text("method");
  a.WhitelistIps = r.Text("whitelist_ips");
  a.Enabled = r.Int("enabled") != 0;
  a.CreateAt = r.Text("create_at");
  a.UpdateAt = r.Text("update_at");
  return a;
}

std::string EndpointKey(const std::string& method, const std::string& owner,
                        const std::string& module, const std::string& function) {
  // Only the method is changed to upper case; the other parts keep their case. "get", "alice",
  // "crm" and "list" give "GET /v1/api/alice/crm/list".
  std::string m = method;
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m + " /v1/api/" + owner + "/" + module + "/" + function;
}

EndpointCache& Endpoints() {
  // Built on the first call and shared by the whole process; the language makes that first
  // construction thread-safe.
  static EndpointCache cache;
  return cache;
}

void EndpointCache::CacheWorkflowIdToAPI(int64_t workflow_id) {
  // The query runs before the lock is taken, so lookups of other workflows do not wait for the
  // database.
  auto api = ReadApi(workflow_id);
  std::lock_guard lock(api_mu_);
  if (api.ok()) {
    workflow_id_to_api_[workflow_id] = std::make_shared<const API>(*api);
    log::Debug("add cache api:", ApiText(*api), " to workflow:[", api->Id, "] ", api->Name);
  } else if (api.status().IsNotFound()) {
    workflow_id_to_api_.erase(workflow_id);
    log::Debug("delete cache api workflow:", workflow_id, " ");
  }
}

Result<std::shared_ptr<const API>> EndpointCache::GetAPIByWorkflowId(int64_t workflow_id) {
  {
    std::shared_lock lock(api_mu_);
    auto it = workflow_id_to_api_.find(workflow_id);
    if (it != workflow_id_to_api_.end()) {
      // The shared pointer keeps the record alive after the lock is gone, even if another thread
      // replaces or erases the entry. Records are const, so readers need no further locking.
      std::shared_ptr<const API> found = it->second;
      lock.unlock();
      log::Debug("get workflow(", workflow_id, ") from memory");
      return found;
    }
  }
  // On a miss this read gives the answer, and CacheWorkflowIdToAPI reads the row again to fill the
  // map. A workflow without an endpoint is not remembered, so each request for it reaches the
  // database.
  auto api = ReadApi(workflow_id);
  if (!api.ok()) return api.status();
  CacheWorkflowIdToAPI(workflow_id);
  return std::make_shared<const API>(std::move(*api));
}

// Refreshes the entry of one workflow after a change. The token argument matters only when the
// workflow no longer exists; callers that know just the id pass "".
void EndpointCache::CacheTokenToWorkflow(int64_t workflow_id, const std::string& token) {
  auto w = GetWorkflowById(workflow_id);
  std::lock_guard lock(token_mu_);
  if (w.ok()) {
    auto record = std::make_shared<const Workflow>(std::move(w).value());
    // Entries are found by workflow id, not by token, so a replaced token stops working here: when
    // workflow 7 changes from "a" to "b", "a" goes before "b" is added.
    EraseWorkflow(token_to_workflow_, workflow_id);
    token_to_workflow_[record->TriggerToken] = record;
    log::Debug("add cache trigger_token:", log::Masked(record->TriggerToken), " to workflow:[", workflow_id, "] ",
               record->Name);
  } else if (w.status().IsNotFound()) {
    EraseWorkflow(token_to_workflow_, workflow_id);
    token_to_workflow_.erase(token);
    log::Debug("delete cache trigger_token:", log::Masked(token), " ");
  }
}

// Refreshes row by row, taking the lock anew for each, so lookups can run in between. It visits
// only workflows that exist now; ReloadAll is the one that replaces the whole map.
void EndpointCache::CacheAllTokenToWorkflow() {
  auto db = DefaultDb();
  if (!db.ok()) return;
  auto rows = (*db)->Query("select id, trigger_token from workflow");
  if (!rows.ok()) return;
  for (const auto& r : *rows) CacheTokenToWorkflow(r.Int("id"), "");
}

// Touches memory only. If a workflow still has this token in the database, the next
// GetWebHookByToken finds it there and caches it again.
void EndpointCache::DeleteTokenCache(const std::string& token) {
  std::lock_guard lock(token_mu_);
  token_to_workflow_.erase(token);
  log::Debug("DeleteTokenCache token:", log::Masked(token));
}

Result<std::shared_ptr<const Workflow>> EndpointCache::GetWebHookByToken(const std::string& token) {
  {
    std::shared_lock lock(token_mu_);
    auto it = token_to_workflow_.find(token);
    if (it != token_to_workflow_.end()) {
      std::shared_ptr<const Workflow> found = it->second;
      lock.unlock();
      log::Debug("get workflow by token (", log::Masked(token), ") from memory");
      return found;
    }
  }
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // The enabled flag is not part of this search, so a disabled workflow is found too;
  // IsWebHookTokenValid is the check for that.
  auto r = (*db)->QueryRow("SELECT * FROM workflow WHERE trigger_token=? LIMIT 1", {token});
  if (!r.ok()) return r.status();
  auto record = std::make_shared<const Workflow>(WorkflowFromRow(*r));
  // Filled by id, which reads the workflow once more and drops any entry under an older token.
  CacheTokenToWorkflow(record->Id, "");
  return record;
}

// Builds both maps aside and swaps them in, so lookups never see a half-filled one. A query that
// fails leaves its own map as it was, while the other is still replaced.
void EndpointCache::ReloadAll() {
  auto db = DefaultDb();
  if (!db.ok()) return;
  auto workflows = (*db)->Query("SELECT * FROM workflow ORDER BY id");
  auto apis = (*db)->Query("SELECT * FROM api ORDER BY id");
  if (workflows.ok()) {
    std::map<std::string, std::shared_ptr<const Workflow>> tokens;
    for (const auto& r : *workflows) {
      auto w = std::make_shared<const Workflow>(WorkflowFromRow(r));
      // Rows come in order of id, so should two share a token, the one with the higher id stays.
      tokens[w->TriggerToken] = w;
    }
    // Declared after tokens, so the lock is released first and the old map, now in tokens, is
    // freed without holding up lookups.
    std::lock_guard lock(token_mu_);
    token_to_workflow_.swap(tokens);
  }
  if (apis.ok()) {
    std::map<int64_t, std::shared_ptr<const API>> by_id;
    for (const auto& r : *apis) {
      auto a = std::make_shared<const API>(ApiFromRow(r));
      by_id[a->WorkflowId] = a;
    }
    std::lock_guard lock(api_mu_);
    workflow_id_to_api_.swap(by_id);
  }
}

// Looks in memory only: false means "not cached", not that the token is unknown.
bool EndpointCache::HasToken(const std::string& token) const {
  std::shared_lock lock(token_mu_);
  return token_to_workflow_.count(token) > 0;
}

// As with HasToken, a false answer says nothing about the database.
bool EndpointCache::HasApi(int64_t workflow_id) const {
  std::shared_lock lock(api_mu_);
  return workflow_id_to_api_.count(workflow_id) > 0;
}

Result<std::vector<std::string>> GetAPIModuleList(const std::string& user) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("select distinct module from api where user=?", {user});
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Text("module"));
  return out;
}

Result<ApiPage> GetAPIList(const std::string& user, const std::string& name, const std::string& module,
                           const std::string& function, int64_t limit, const std::string& enabled,
                           int64_t offset) {
  // Each condition holds one "?" and its value is added right beside it, so both lists must keep
  // the same order. With a name and a function given, the values are name, user, function.
  std::vector<std::string> conds;
  std::vector<Param> args;
  if (!name.empty()) {
    conds.push_back("name like ?");
    args.emplace_back(Contains(name));
  }
  if (!module.empty()) {
    conds.push_back("module = ?");
    args.emplace_back(module);
  }
  // Added without a test, so the list stays within one user and the WHERE clause is never empty.
  conds.push_back("user = ?");
  args.emplace_back(user);
  if (!function.empty()) {
    // Quoted because FUNCTION is a reserved word in MySQL; SQLite accepts the backquotes too.
    conds.push_back("`function` like ?");
    args.emplace_back(Contains(function));
  }
  // Any other text, the empty one included, means no filter on this flag.
  if (enabled == "true" || enabled == "false") {
    conds.push_back("enabled = ?");
    args.emplace_back(enabled == "true");
  }
  const std::string columns =
      env::RunTimeCmdFlag.DbDriver == "sqlite3"
          ? "id,workflow_id,name,user,login_verification,header_token,header_user,header_password,"
            "module,`function`,method,enabled,create_at,update_at,header_token_sealed,header_"
            "password_sealed"
          : "*";
  auto counted = CountAndPage(columns, "FROM api WHERE " + JoinConditions(conds), " ORDER BY id DESC",
                              std::move(args), limit, offset);
  if (!counted.ok()) return counted.status();
  ApiPage page;
  page.total = counted->total;
  for (const auto& r : counted->rows) page.rows.push_back(ApiFromRow(r));
  return page;
}

// Asks the database and not the cache, so disabling a workflow takes effect at once.
Status IsWebHookTokenValid(const std::string& token) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("SELECT count(*) AS cnt FROM workflow WHERE trigger_token=? AND enabled=1",
                           {token});
  // A count gives a row even when nothing matches, so a failure here is one of the database and
  // not an unknown token.
  if (!r.ok()) return r.status();
  if (r->Int("cnt") > 0) return {};
  return Status::Error("webhook token:" + token + " is not exist or not enabled");
}

Result<int64_t> GetIdByTriggerToken(const std::string& token) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("select id from workflow where trigger_token=?", {token});
  if (!r.ok()) return r.status();
  return r->Int("id");
}

Result<TriggerDataAndMode> FastExecutionTriggerData(const std::string& uid) {
  auto fast = GetFastExecution(uid);
  if (!fast) return Status::Error("invalid *Execution data type");
  // Both fields are read under the record's own lock, so a change made under that lock cannot come
  // between them.
  std::lock_guard lock(fast->mu);
  return TriggerDataAndMode{fast->record.TriggerData, fast->record.Mode};
}

// The engine names the place of the record: "standard" is a table in the user's database, "fast"
// is memory. Any other name is an error.
Result<TriggerDataAndMode> GetWebHookDataAndType(const std::string& user, const std::string& uid,
                                                 const std::string& engine) {
  if (engine == "standard") {
    auto db = storage::GetDBOrmByUser(user);
    if (!db.ok()) return db.status();
    const std::string table = utils::GetExecutionTableByUid(uid);
    // A table name cannot be bound as a "?" parameter and is joined into the SQL text, so it has
    // to be a plain identifier first.
    if (!storage::IsPlainIdentifier(table)) return Status::Error("invalid execution table");
    auto r = (*db)->QueryRow("select trigger_data,mode from " + table + " where uid=? limit 1", {uid});
    if (!r.ok()) return r.status();
    return TriggerDataAndMode{r->Text("trigger_data"), r->Text("mode")};
  }
  if (engine == "fast") {
    auto r = FastExecutionTriggerData(uid);
    if (!r.ok()) log::Error("GetWebHookDataAndType=>GetCacheValue=>", uid, " ", r.status());
    return r;
  }
  return Status::Error("invalid engine");
}

void CacheTokenToWorkflowMng(const std::function<bool()>& try_lock, const std::function<bool()>& stop,
                             const std::function<void()>& sleep) {
  // With Redis, only the process that gets the lock goes on to the loop; the others return at once
  // and do not try again. A missing try_lock counts as a lock not obtained. Without Redis it is
  // not called at all.
  if (utils::RdsPool()) {
    if (!try_lock || !try_lock()) {
      log::Debug("CacheTokenToWorkflowMng node:", global::LocalIp, " lock fail");
      return;
    }
    log::Debug("CacheTokenToWorkflowMng node:", global::LocalIp, " lock success");
  }
  // stop and sleep are called without a test, so both must be set. stop is asked before each
  // refresh, so a stop during the sleep ends the loop without another pass.
  while (!stop()) {
    Endpoints().CacheAllTokenToWorkflow();
    sleep();
  }
}

}  // namespace vireon::models
