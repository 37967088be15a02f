#include "models/execution.h"

#include <algorithm>
#include <any>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/node_type.h"
#include "env/settings.h"
#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/db_util.h"
#include "models/delay.h"
#include "models/exec_sql.h"
#include "models/fast_execution_log.h"
#include "models/wait.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/cache.h"
#include "utils/containers.h"
#include "utils/logger.h"
#include "utils/net.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"
#include "utils/values.h"
#include "utils/vocabulary.h"

namespace vireon::models {

using detail::IsFast;
using detail::IsFinalStatus;
using detail::IsStandard;
using detail::kInvalidEngine;
using detail::WithTable;
using storage::Param;

namespace {

std::mutex hooks_mu;
ExecutionHooks hooks;

ExecutionHooks ExecHooks() {
  std::lock_guard lock(hooks_mu);
  return hooks;
}

Status InvalidEngine() { return Status::Error(std::string(kInvalidEngine)); }

std::string Rfc3339Now() { return detail::NowRfc3339(); }

// Writes the fast record's cache entry (the same shared object) with a lifetime.
void CacheFast(const std::string& uid, const std::shared_ptr<FastExecution>& fe, int64_t seconds) {
  utils::MemoryCacheSet(uid, fe, seconds);
}

Result<std::shared_ptr<FastExecution>> FastRecord(const std::string& uid) {
  auto v = utils::MemoryCacheGet(uid);
  if (!v) return Status::NotFound("key:" + uid + " not found");
  auto* fe = std::any_cast<std::shared_ptr<FastExecution>>(&*v);
  if (!fe || !*fe) return Status::Error("invalid *Execution data type");
  return *fe;
}

// The runs of one workflow start from one graph text: the last few texts decoded, shared
// by every run whose text is the same, so a busy workflow's graph is decoded once.
class GraphTexts {
 public:
  Result<std::shared_ptr<const base::WorkflowData>> Decode(const std::string& text) {
    const size_t hash = std::hash<std::string>{}(text);
    {
      std::lock_guard lock(mu_);
      for (const Entry& e : entries_) {
        if (e.hash == hash && *e.text == text) return e.graph;
      }
    }
    auto decoded = std::make_shared<base::WorkflowData>();
    if (Status st = json::Unmarshal(text, decoded.get()); !st.ok()) return st;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({hash, std::make_shared<const std::string>(text), decoded});
    return std::shared_ptr<const base::WorkflowData>(std::move(decoded));
  }

 private:
  static constexpr size_t kEntries = 32;
  struct Entry {
    size_t hash;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const base::WorkflowData> graph;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

GraphTexts& RecentGraphs() {
  static GraphTexts texts;
  return texts;
}

// The run's graph decoded from record.Apps, decoded again once a change of the text reset it;
// the caller holds f.mu.
Result<std::shared_ptr<const base::WorkflowData>> DecodedGraph(FastExecution& f) {
  if (!f.graph) {
    auto decoded = RecentGraphs().Decode(f.record.Apps);
    if (!decoded.ok()) return decoded.status();
    f.graph = std::move(*decoded);
  }
  return f.graph;
}

// The record without its graph text, which is large and which the callers take decoded.
Execution WithoutApps(Execution& e) {
  std::string apps = std::move(e.Apps);
  Execution copy = e;
  e.Apps = std::move(apps);
  return copy;
}

Result<Execution> StandardByUid(const std::string& user, const std::string& uid) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      WithTable("select * from %s where uid=? limit 1", utils::GetExecutionTableByUid(uid)), {uid});
  if (!row.ok()) return row.status();
  return ExecutionFromRow(*row);
}

// A node of such a type that is still "doing" keeps the run open.
bool IsWaitingTemplate(const std::string& t) {
  const base::NodeType* type = base::FindNodeType(t);
  return type && type->awaits != base::Awaits::kNothing;
}

bool IsExpiringTemplate(const std::string& t) {
  const base::NodeType* type = base::FindNodeType(t);
  return type && type->expires_instance_keys;
}

bool ClosesReplyWait(const std::string& t) {
  const base::NodeType* type = base::FindNodeType(t);
  return type && type->closes_reply_wait;
}

void ParentWakeUp(const ExecutionRuntime& record) {
  std::string engine = GetExecutionEngineById(record.User, record.PUid);
  auto link = GetSubExecutionByCUid(record.Uid);
  if (!link.ok()) {
    log::Error("GetSubExecutionByCUid error", record.Uid, link.status());
    return;
  }
  (void)UpdateSubExecution(link->Id, std::string(utils::kStatusDone));
  auto n = utils::InQueueAppInstCMapInt64().Incr(
      utils::GetExecutionInQueueAppInstCountKey(link->PUid), engine);
  log::Info("subworkflow=>INCR inqueue appinst, after:", n.ok() ? *n : 0, ", ", n.status());
  Status pushed = utils::RPush(FormatAppInstElement({record.User, link->PUid, link->PNodeId,
                                                      link->PIndex, link->PLoopIndex}),
                               kAppInstQueue, engine);
  global::WorkflowInfo(link->PUid, "activate parent execution:" + link->PUid + ", index:" +
                                       std::to_string(link->PIndex) + "-" +
                                       std::to_string(link->PLoopIndex) + ", appinst:" +
                                       link->PName + "-" + link->PNodeId + " " + pushed.message());
}

// Stores a status; when once is set, a final status is stored only by the first caller and
// *won tells whether this one was it.
Status StoreExecutionStatus(const std::string& user, const std::string& uid,
                            const std::string& status, std::string_view engine,
                            const ExecutionRuntime* record, bool once, bool* won);

}  // namespace

void SetExecutionHooks(ExecutionHooks h) {
  std::lock_guard lock(hooks_mu);
  hooks = std::move(h);
}

Execution ExecutionFromRow(const storage::Row& r) {
  Execution e;
  e.Id = r.Int("id");
  e.WorkflowId = r.Int("workflow_id");
  e.Uid = r.Text("uid");
  e.PUid = r.Text("p_uid");
  e.Name = r.Text("name");
  e.Mode = r.Text("mode");
  e.User = r.Text("user");
  e.Executor = r.Text("executor");
  e.Status = r.Text("status");
  e.ExecuteIp = r.Text("execute_ip");
  e.TriggerData = r.Text("trigger_data");
  e.TriggerApp = r.Text("trigger_app");
  e.StartAppInstId = r.Text("start_app_inst_id");
  e.EndAppInstId = r.Text("end_app_inst_id");
  e.Engine = r.Text("engine");
  e.Apps = r.Text("apps");
  e.WorkflowOutput = r.Text("workflow_output");
  e.IpCountry = r.Text("ip_country");
  e.IpProvince = r.Text("ip_province");
  e.StartAt = r.Text("start_at");
  e.EndAt = r.Text("end_at");
  e.CreateAt = detail::TimestampToRfc3339(r.Text("create_at"));
  e.UpdateAt = detail::TimestampToRfc3339(r.Text("update_at"));
  return e;
}

std::shared_ptr<FastExecution> GetFastExecution(const std::string& uid) {
  auto r = FastRecord(uid);
  return r.ok() ? *r : nullptr;
}

bool WriteGraphText(const base::WorkflowData& graph, Execution& e) {
  auto text = json::Marshal(graph);
  if (!text.ok()) return false;
  e.Apps = std::move(*text);
  return true;
}

const Execution& WithApps(FastExecution& f) {
  if (f.apps_pending) {
    f.apps_pending = false;
    // Unencodable: the text stays the one the run started from, and so must the graph.
    if (!WriteGraphText(*f.graph, f.record)) f.graph.reset();
  }
  return f.record;
}

// ---------------------------------------------------------------- creation and queues

Status InsertExecution(Execution& e) {
  auto db = detail::UserDb(e.User);
  if (!db.ok()) return db.status();
  std::string now = detail::NowText();
  e.CreateAt = e.UpdateAt = detail::TimestampToRfc3339(now);
  std::string table = env::RunTimeCmdFlag.EnableSplitTable ? utils::GetExecutionTable()
                                                          : Execution::TableName();
  std::vector<Param> params = {e.Uid, e.PUid, e.WorkflowId, e.Name, e.Mode, e.User, e.Executor,
                               e.Status, e.ExecuteIp, e.TriggerData, e.TriggerApp,
                               e.StartAppInstId, e.EndAppInstId, e.Engine, e.Apps,
                               e.WorkflowOutput};
  if (env::RunTimeCmdFlag.EnableSplitTable) {
    params.insert(params.end(), {now, now});
    return (*db)
        ->Exec(WithTable("insert into %s (uid,p_uid,workflow_id,name,mode,user,executor,status,"
                         "execute_ip,trigger_data,trigger_app,start_app_inst_id,end_app_inst_id,"
                         "engine,apps,workflow_output,create_at,update_at) "
                         "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         table),
               params)
        .status();
  }
  params.insert(params.end(), {e.IpCountry, e.IpProvince, e.StartAt, e.EndAt, now, now});
  auto r = (*db)->Exec(
      "insert into execution (uid,p_uid,workflow_id,name,mode,`user`,executor,status,execute_ip,"
      "trigger_data,trigger_app,start_app_inst_id,end_app_inst_id,engine,apps,workflow_output,"
      "ip_country,ip_province,start_at,end_at,create_at,update_at) "
      "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      params);
  if (r.ok()) e.Id = r->last_insert_id;
  return r.status();
}

std::pair<std::string, Status> CreateExecution(Execution e) {
  e.Uid = utils::GenerateUid();
  const std::string uid = e.Uid;
  const bool redis = detail::RedisInUse();
  if (e.TriggerApp == "async-api") {
    if (redis && IsStandard(e.Engine)) {
      auto text = json::Marshal(e);
      if (!text.ok()) return {uid, text.status()};
      return {uid, utils::RPush(*text, kAsyncApiExecutionQueue, utils::kEngineStandard)};
    }
    // In process the queue carries texts; the record travels as its JSON all the same.
    auto text = json::Marshal(e);
    if (!text.ok()) return {uid, text.status()};
    std::string_view engine = IsFast(e.Engine) ? utils::kEngineFast : utils::kEngineStandard;
    return {uid, utils::RPush(*text, kAsyncApiExecutionQueue, engine)};
  }
  if (e.TriggerApp == "sync-api" && !redis) {
    if (Status st = utils::FastExecutionMapChannel().Set(uid, std::make_shared<utils::TextChannel>());
        !st.ok()) {
      return {uid, st};
    }
  }
  if (IsStandard(e.Engine)) {
    if (Status st = InsertExecution(e); !st.ok()) return {uid, st};
  } else if (IsFast(e.Engine)) {
    e.CreateAt = Rfc3339Now();
    auto fe = std::make_shared<FastExecution>();
    fe->record = e;
    CacheFast(uid, fe, detail::FastLifetime());
  } else {
    return {uid, InvalidEngine()};
  }
  if (Status st = utils::RPush(e.User + "#" + uid, kExecutionQueue, e.Engine); !st.ok()) {
    // A stored run nobody will ever pop must not look pending for ever.
    ExecutionRuntime rt;
    rt.Uid = uid;
    rt.User = e.User;
    rt.Engine = e.Engine;
    rt.Status = std::string(utils::kStatusError);
    rt.EndAt = detail::NowText();
    (void)UpdateExecutionStatus(e.User, uid, rt.Status, e.Engine, &rt);
    return {uid, st};
  }
  if (e.TriggerApp == "crontab") {
    if (auto h = ExecHooks(); h.add_crontab_log) {
      if (Status st = h.add_crontab_log(uid, e.WorkflowId); !st.ok()) return {uid, st};
    }
  }
  return {uid, Status()};
}

std::pair<std::string, Status> CreateExecutionTask(const TaskWorkflow& wf,
                                                   const std::string& trigger_data) {
  std::string ip = utils::GetLocalIpV4();
  if (ip.empty()) return {"", Status::Error("[crontab] can not get local ip")};
  base::WorkflowData graph;
  if (Status st = json::Unmarshal(wf.Apps, &graph); !st.ok()) return {"", st};
  for (const auto& app : graph.apps) {
    if (app.template_ != "crontab") continue;
    if (app.parameters.is_object() && app.parameters.contains("allow_repeated") &&
        !utils::InterfaceBoolToBool(app.parameters["allow_repeated"])) {
      int64_t n = GetExecutionCount(wf.User, wf.Id, std::string(utils::kStatusDoing));
      if (n > 0) {
        log::Warn("CreateExecutionTask=>", wf.Id, "-", wf.Name,
                  " has running execution count:", n, ", ignore");
        return {"", Status()};
      }
    }
    break;
  }
  Execution e;
  e.Mode = "trigger";
  e.Status = std::string(utils::kStatusTodo);
  e.WorkflowId = wf.Id;
  e.Apps = wf.Apps;
  e.Name = wf.Name;
  e.User = e.Executor = wf.User;
  e.ExecuteIp = ip;
  e.Engine = wf.Engine;
  e.TriggerApp = wf.TriggerApp;
  e.TriggerData = trigger_data;
  auto [uid, st] = CreateExecution(std::move(e));
  if (!st.ok()) {
    log::Error("CreateExecutionTask=>add execution with workflow id:", wf.Id, ", name:", wf.Name,
               ", error:", st.message());
  } else {
    log::Info("CreateExecutionTask=>add execution(uid:", uid, ") with workflow id:", wf.Id,
              ", name:", wf.Name, " success");
  }
  return {uid, st};
}

std::pair<std::string, Status> CreateExecutionTask(int64_t workflow_id,
                                                   const std::string& trigger_data) {
  if (utils::GetLocalIpV4().empty()) return {"", Status::Error("[crontab] can not get local ip")};
  auto wf = GetWorkflowById(workflow_id);
  if (!wf.ok()) return {"", wf.status()};
  return CreateExecutionTask(
      TaskWorkflow{wf->Id, wf->Name, wf->User, wf->Engine, wf->TriggerApp, wf->Apps},
      trigger_data);
}

int64_t GetExecutionCount(const std::string& user, int64_t workflow_id, const std::string& status) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(
      WithTable("select count(*) as cnt from %s where workflow_id=? and status=?",
                utils::GetExecutionTable()),
      {workflow_id, status});
  return row.ok() ? row->Int("cnt") : 0;
}

Result<std::pair<std::string, std::string>> ParseExecutionElement(std::string_view element) {
  size_t a = element.find('#');
  if (a == std::string_view::npos) {
    return Status::Error("invalid execution element:" + std::string(element));
  }
  size_t b = element.find('#', a + 1);
  return std::pair<std::string, std::string>(
      std::string(element.substr(0, a)),
      std::string(element.substr(a + 1, b == std::string_view::npos ? b : b - a - 1)));
}

Result<std::pair<std::string, std::string>> PopExecutionQueue(std::string_view engine) {
  auto got = utils::BLPopQueue(kExecutionQueue, engine, 0);
  if (!got.ok()) {
    log::Error("PopExecutionQueue=>blpop, key:", utils::QueueId(engine, kExecutionQueue),
               ", err:", got.status());
    return got.status();
  }
  if (!*got) return Status::Error("invalid result:");
  return ParseExecutionElement(**got);
}

Result<base::WorkflowData> GetTodoExecutionData(std::string_view engine) {
  auto popped = PopExecutionQueue(engine);
  if (!popped.ok()) return popped.status();
  const auto& [user, uid] = *popped;
  global::WorkflowInfo(uid, "<<< pop from execution queue", engine);
  Execution e;
  base::WorkflowData graph;
  Status decoded;
  if (IsStandard(engine)) {
    auto r = StandardByUid(user, uid);
    if (!r.ok()) return r.status();
    e = std::move(*r);
    decoded = json::Unmarshal(e.Apps, &graph);
  } else if (IsFast(engine)) {
    auto fe = FastRecord(uid);
    if (!fe.ok()) {
      log::Error("[", uid, "] get execution data structure from memory cache error:",
                 fe.status().message(), "=");
      return fe.status();
    }
    log::Debug("[", uid, "] get execution data structure from memory cache success");
    std::lock_guard lock((*fe)->mu);
    e = WithoutApps((*fe)->record);
    auto g = DecodedGraph(**fe);
    decoded = g.status();
    if (g.ok()) graph = **g;
  } else {
    return InvalidEngine();
  }
  if (!decoded.ok()) {
    log::Warn("get execution(", uid, ") in db success, but unmarshal error(", decoded.message(),
              "), try to fetch in db");
    return decoded;
  }
  graph.uid = uid;
  graph.executor = e.Executor;
  graph.workflow_id = e.WorkflowId;
  graph.mode = e.Mode;
  graph.trigger_data = e.TriggerData;
  graph.engine = e.Engine;
  graph.status = std::string(utils::kStatusTodo);
  return graph;
}

Result<Execution> PopAsyncAPIExecutionQueue(std::string_view engine) {
  auto got = utils::BLPopQueue(kAsyncApiExecutionQueue, engine, 0);
  if (!got.ok()) {
    log::Error("PopAsyncAPIExecutionQueue=>blpop", "error",
               utils::QueueId(engine, kAsyncApiExecutionQueue), got.status().message());
    return got.status();
  }
  if (!*got) return Status::Error("invalid result:");
  Execution e;
  if (Status st = json::Unmarshal(**got, &e); !st.ok()) {
    if (!detail::RedisInUse() || IsFast(engine)) {
      return Status::Error("invalid execution format:" + **got);
    }
    return st;
  }
  return e;
}

// ---------------------------------------------------------------- progress and caches

Status SetExecutionStatusCache(const std::string& uid, std::string_view /*engine*/,
                               const std::string& status) {
  int64_t seconds = (status == utils::kStatusTodo || status == utils::kStatusDoing)
                        ? 0
                        : detail::FastLifetime();
  return utils::SetCacheValue(utils::GetExecutionStatusKey(uid), status, seconds);
}

Result<std::string> GetExecutionCacheStatus(const std::string& uid, std::string_view /*engine*/) {
  auto v = utils::GetCacheValue(utils::GetExecutionStatusKey(uid));
  if (!v.ok()) return v.status();
  return utils::ValueText(*v);
}

int64_t RuntimeCost(const base::AppRuntimeData& rt) {
  if (rt.status != utils::kStatusDone && rt.status != utils::kStatusError &&
      rt.status != utils::kStatusStop) {
    return 0;
  }
  if (rt.start_at.empty() || rt.end_at.empty()) return 0;
  return detail::LocalDiffMs(rt.start_at, rt.end_at).value_or(0);
}

namespace {

void RemoveCounters(const std::string& uid, std::string_view engine) {
  (void)utils::InQueueAppInstCMapInt64().Remove(utils::GetExecutionInQueueAppInstCountKey(uid),
                                                engine);
  (void)utils::RunningAppInstCMapInt64().Remove(utils::GetExecutionRunningAppInstCountKey(uid),
                                                engine);
}

void DeliverToChannel(const std::string& uid, const std::string& status) {
  auto ch = utils::FastExecutionMapChannel().Get(uid);
  // Room for one status: a full slot (a timed-out caller's "stop") keeps its word.
  if (ch && ch->Len() == 0) ch->Enqueue(status);
}

Status StoreExecutionStatus(const std::string& user, const std::string& uid,
                            const std::string& status, std::string_view engine,
                            const ExecutionRuntime* record, bool once, bool* won) {
  if (won) *won = true;
  const bool final_status = IsFinalStatus(status);
  if (IsFast(engine)) {
    auto fe = FastRecord(uid);
    if (!fe.ok()) {
      (void)SetExecutionStatusCache(uid, engine, status);
      return fe.status();
    }
    Execution snapshot;
    std::shared_ptr<const base::WorkflowData> merged;
    {
      std::lock_guard lock((*fe)->mu);
      if (once && final_status && (*fe)->completed) {
        if (won) *won = false;
        return {};
      }
      (void)SetExecutionStatusCache(uid, engine, status);
      if (!detail::RedisInUse() && final_status) DeliverToChannel(uid, status);
      Execution& e = (*fe)->record;
      e.Status = status;
      e.UpdateAt = Rfc3339Now();
      if (!final_status) {
        CacheFast(uid, *fe, detail::FastLifetime());
        log::Debug("[", uid, "] update execution cache status ", status, " in memeory");
        return {};
      }
      if (record) e.EndAt = record->EndAt;
      auto decoded = DecodedGraph(**fe);
      if (!decoded.ok()) {
        log::Error("GetExecutionById=>Unmarshal executionData ", engine, decoded.status());
        return decoded.status();
      }
      auto graph = std::make_shared<base::WorkflowData>(**decoded);
      MergeAppInstRuntimes(user, uid, engine, *graph);
      merged = graph;
      (*fe)->graph = std::move(graph);
      (*fe)->apps_pending = true;
      (*fe)->completed = true;
      CacheFast(uid, *fe, 30);
      snapshot = WithoutApps(e);
    }
    RemoveCounters(uid, engine);
    AddFastExecutionLogCache(std::move(snapshot), true, std::move(merged));
    log::Warn("[", uid, "] is finished with status:", status);
    log::Debug("[", uid, "] update execution cache status ", status, " in memeory");
    return {};
  }
  if (!IsStandard(engine)) {
    (void)SetExecutionStatusCache(uid, engine, status);
    return InvalidEngine();
  }
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  std::string table = utils::GetExecutionTableByUid(uid);
  // The first final status wins; a second completion of the same run changes nothing.
  const bool guard = once && final_status;
  const std::string cond = guard ? " and status not in (?,?,?)" : "";
  std::vector<Param> params;
  std::string sql;
  if (record) {
    if ((*db)->dialect() == storage::Dialect::kSqlite) {
      sql = WithTable("update %s set end_at=?,status=?,update_at=strftime('%Y-%m-%d %H:%M:%f', "
                      "'now') where uid=?",
                      table);
      params = {record->EndAt, record->Status, record->Uid};
    } else {
      sql = WithTable("update %s set end_at=?,status=?,update_at=? where uid=?", table);
      params = {record->EndAt, record->Status, detail::NowText(), record->Uid};
    }
  } else {
    sql = WithTable("update %s set status=? where uid=?", table);
    params = {status, uid};
  }
  if (guard) {
    sql += cond;
    params.insert(params.end(), {std::string(utils::kStatusDone), std::string(utils::kStatusError),
                                 std::string(utils::kStatusStop)});
  }
  auto r = (*db)->Exec(sql, params);
  if (r.ok() && guard && r->affected_rows == 0) {
    if (won) *won = false;
    return {};
  }
  (void)SetExecutionStatusCache(uid, engine, status);
  if (!detail::RedisInUse() && final_status) DeliverToChannel(uid, status);
  if (!r.ok()) return r.status();
  if (final_status) {
    RemoveCounters(uid, engine);
    if (auto pool = utils::RdsPool()) {
      std::string key = utils::GetExecutionKey(uid);
      auto v = utils::RedisGetText(*pool, key);
      if (v.ok() && !v->empty()) {
        (void)utils::SetKeyEx(key, *v, 30);
        log::Debug("delete ", key, "(value:", *v, ") success, expired 30 second");
      }
      log::Warn("[", uid, "] is finished with status:", status);
    }
  }
  if (detail::RedisInUse()) log::Debug("[", uid, "] update execution cache status ", status, " in memeory");
  return {};
}

}  // namespace

Status UpdateExecutionStatus(const std::string& user, const std::string& uid,
                             const std::string& status, std::string_view engine,
                             const ExecutionRuntime* record) {
  return StoreExecutionStatus(user, uid, status, engine, record, false, nullptr);
}

namespace {

// The node's instance with its runtime: a fast run keeps the record as it is, a standard
// run's row gets its text.
Status StoreNodeRuntime(const ExecutionRuntime& record, const base::AppData& node,
                        const std::string& status, int64_t cost) {
  if (IsFast(record.Engine)) {
    return UpdateFastAppInst(record.Uid, node, status, cost, global::LocalIp);
  }
  auto text = json::Marshal(node);
  return UpdateAppInst(record.User, record.WorkflowId, record.Uid, node.inst_id, node.index,
                       node.loop_index, status, text.ok() ? *text : std::string(), cost,
                       global::LocalIp, record.Engine);
}

}  // namespace

Status UpdateAndCacheExecutionTask(ExecutionRuntime& record, base::AppData* node) {
  Status result;
  if (node) {
    auto it = record.Runtimes.find(node->inst_id);
    if (it != record.Runtimes.end()) {
      it->second.index = node->index;
      int64_t cost = RuntimeCost(it->second);
      if (cost != 0) it->second.cost = cost;
      node->runtime = it->second;
      result = StoreNodeRuntime(record, *node, it->second.status, cost);
      // A chat-reply wait ends with its node instance, so the bot and receiver are free again.
      if (ClosesReplyWait(it->second.template_) &&
          (IsFinalStatus(it->second.status) || it->second.status == utils::kStatusCancel ||
           it->second.status == utils::kStatusIgnore)) {
        (void)CloseWaitForReplyAppInst(record.Uid, node->inst_id, node->index);
      }
    } else {
      result = StoreNodeRuntime(record, *node,
                                node->runtime ? node->runtime->status : std::string(), 0);
    }
  }
  bool completed_now = false;
  if (record.Status != utils::kStatusDoing) {
    // Completion test.
    auto q = utils::InQueueAppInstCMapInt64().Get(
        utils::GetExecutionInQueueAppInstCountKey(record.Uid), record.Engine);
    auto r = utils::RunningAppInstCMapInt64().Get(
        utils::GetExecutionRunningAppInstCountKey(record.Uid), record.Engine);
    int64_t queued = q.ok() ? *q : 0, running = r.ok() ? *r : 0;
    global::WorkflowDebug(record.Uid, record.Uid + " inqueue app_inst:" + std::to_string(queued) +
                                          ", running app_inst:" + std::to_string(running) +
                                          ", e1:" + q.status().message() +
                                          ", e2:" + r.status().message());
    if (queued <= 0 && running <= 0) {
      for (const auto& [id, rt] : record.Runtimes) {
        if (IsWaitingTemplate(rt.template_) && rt.status == utils::kStatusDoing) {
          record.Status = std::string(utils::kStatusDoing);
        }
      }
      if (record.Status == utils::kStatusDone) {
        auto cached = GetExecutionCacheStatus(record.Uid, record.Engine);
        if (cached.ok() && *cached == utils::kStatusStop) record.Status = std::string(utils::kStatusStop);
      }
      bool won = true;
      result = StoreExecutionStatus(record.User, record.Uid, record.Status, record.Engine, &record,
                                    true, &won);
      if (won && IsFinalStatus(record.Status)) {
        completed_now = true;
        if (auto h = ExecHooks(); h.incr_workflow) h.incr_workflow(record.WorkflowId, record.Status);
      }
    }
  }
  if (detail::RedisInUse()) {
    for (const auto& [id, rt] : record.Runtimes) {
      if (IsExpiringTemplate(rt.template_) && rt.status == utils::kStatusDoing) {
        result = CleanRedisCache(record, 5);
        break;
      }
    }
  }
  if (IsFinalStatus(record.Status)) {
    global::WorkflowDebug(record.Uid, " execution(" + record.Uid + ") begin to clean redis cache....");
    if (detail::RedisInUse()) result = CleanRedisCache(record, 2);
    // Only once the run has ended: a branch that failed earlier must not take the files of
    // branches that still run.
    if (completed_now && IsStandard(record.Engine)) {
      if (Status st = CleanTemporaryFile(record.Uid); !st.ok()) result = st;
    }
    // The parent waits for one wake-up per child: only the call that completed the run.
    if (completed_now && !record.PUid.empty()) ParentWakeUp(record);
  }
  return result;
}

Status CleanRedisCache(const ExecutionRuntime& record, int64_t seconds) {
  auto pool = utils::RdsPool();
  if (!pool) return {};
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("CleanRedisCache=>get redis client error");
    return {};
  }
  Status last;
  for (const auto& [node_id, rt] : record.Runtimes) {
    auto list = GetAppInstList(record.User, record.Uid, node_id, record.Engine);
    if (!list.ok() || list->empty() || !IsStandard(record.Engine)) continue;
    for (int64_t i = 0; i <= list->back().Index; ++i) {
      std::string key = utils::GetAppInstKey(record.User, record.Uid, node_id, i, rt.loop_index);
      auto v = h.Command({"GET", key});
      if (!v.ok()) {
        last = v.status();
        continue;
      }
      if (v->IsNil()) {
        last = Status::NotFound(std::string(utils::kRedisNil));
        continue;
      }
      auto s = h.Command({"SET", key, v->str, "EX", std::to_string(seconds)});
      last = s.status();
    }
  }
  return last;
}

Status CleanTemporaryFile(const std::string& uid) {
  auto pool = utils::RdsPool();
  if (!pool) return {};
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("CleanTemporaryFile=>get redis client error");
    return {};
  }
  std::string list = utils::QueueId(utils::kEngineStandard, utils::GetFilesQueueKey(uid));
  // Nothing of the run adds files any more, so the list is drained without waiting on it (a
  // blocking pop held the finishing task for its whole time-out on every run).
  while (true) {
    auto r = h.Command({"LPOP", list});
    if (!r.ok() || r->IsNil() || r->str.empty()) break;
    (void)h.Command({"DEL", r->str});
  }
  return {};
}

Status SetExecutionOutput(const std::string& user, const std::string& uid,
                          const std::string& output, std::string_view engine) {
  if (IsStandard(engine)) {
    auto db = detail::UserDb(user);
    if (!db.ok()) return db.status();
    return (*db)
        ->Exec(WithTable("update %s set workflow_output=? where uid=?",
                         utils::GetExecutionTableByUid(uid)),
               {output, uid})
        .status();
  }
  if (IsFast(engine)) {
    auto fe = FastRecord(uid);
    if (!fe.ok()) return fe.status();
    std::lock_guard lock((*fe)->mu);
    (*fe)->record.WorkflowOutput = output;
    if (!(*fe)->completed) CacheFast(uid, *fe, detail::FastLifetime());
    log::Debug("SetExecutionOutput set execution output in memory ", uid);
    return {};
  }
  return InvalidEngine();
}

Result<std::string> GetExecutionOutput(const std::string& user, const std::string& uid,
                                       std::string_view engine) {
  if (IsStandard(engine)) {
    auto db = detail::UserDb(user);
    if (!db.ok()) return db.status();
    auto row = (*db)->QueryRow(WithTable("select workflow_output from %s where uid=?",
                                         utils::GetExecutionTableByUid(uid)),
                               {uid});
    if (!row.ok()) return row.status();
    return row->Text("workflow_output");
  }
  if (IsFast(engine)) {
    auto fe = FastRecord(uid);
    if (!fe.ok()) {
      log::Error(uid, fe.status());
      return fe.status();
    }
    std::lock_guard lock((*fe)->mu);
    return (*fe)->record.WorkflowOutput;
  }
  return InvalidEngine();
}

// ---------------------------------------------------------------- queries and maintenance

namespace {

// Merges one node's instances into it: by_index holds each index from 0 to the last row's
// (null: none or unreadable; of several rows of one index, the newest).
void MergeNode(base::AppData& node, const std::vector<const base::AppData*>& by_index) {
  static const base::AppRuntimeData kNone;
  std::string start, end;
  List<json::Json> output = List<json::Json>::Empty();
  const base::AppData* last = nullptr;
  for (const base::AppData* parsed : by_index) {
    if (!parsed) continue;
    const base::AppRuntimeData& rt = parsed->runtime ? *parsed->runtime : kNone;
    if (start.empty() && !rt.start_at.empty()) start = rt.start_at;
    if (end.empty() && !rt.end_at.empty()) end = rt.end_at;
    if (!rt.output.empty()) {
      output.push_back(rt.output[0]);
    } else {
      output.push_back(json::ToJson(rt.output));
    }
    last = parsed;
  }
  if (!last) return;
  // The last run's record without its output, which the list above replaces: a large output
  // is copied once, not twice, on every read of the run's graph.
  const base::AppRuntimeData& from = last->runtime ? *last->runtime : kNone;
  static_assert(std::tuple_size_v<decltype(base::AppRuntimeData::JsonFields())> == 11,
                "every field of the record is carried over here");
  base::AppRuntimeData base_rt;
  base_rt.parameters = from.parameters;
  base_rt.output = std::move(output);
  base_rt.start_at = std::move(start);
  base_rt.end_at = std::move(end);
  base_rt.error = from.error;
  base_rt.status = from.status;
  base_rt.index = from.index;
  base_rt.loop_index = from.loop_index;
  base_rt.template_ = from.template_;
  base_rt.name = from.name;
  base_rt.cost = from.cost;
  if (node.template_ == "email-approval") {
    json::Json v = nullptr;
    if (base_rt.parameters.is_object() && base_rt.parameters.contains("approval_id")) {
      v = base_rt.parameters["approval_id"];
    }
    if (!node.parameters.is_object()) node.parameters = json::Json::object();
    node.parameters["approval_id"] = v;
  }
  node.runtime = std::move(base_rt);
}

}  // namespace

void MergeAppInstRuntimes(const std::string& user, const std::string& uid, std::string_view engine,
                          base::WorkflowData& graph) {
  if (IsFast(engine)) {
    // The fast store keeps each instance decoded: nothing is parsed here.
    const auto lists = GetFastAppInstLists(uid);
    for (auto& node : graph.apps) {
      auto found = lists.find(node.inst_id);
      if (found == lists.end()) continue;
      const auto& list = found->second;
      if (list.empty() || list.back()->row.Index < 0) continue;
      std::vector<const base::AppData*> by_index(static_cast<size_t>(list.back()->row.Index) + 1);
      for (const auto& a : list) {
        const int64_t k = a->row.Index;
        if (k < 0 || k >= static_cast<int64_t>(by_index.size())) continue;
        Status st;
        by_index[static_cast<size_t>(k)] = a->App(&st);
        if (!st.ok()) {
          log::Error("Unmarshal appInst", graph.workflow_id, uid, node.inst_id, k, a->Text(), st);
        }
      }
      MergeNode(node, by_index);
    }
    return;
  }
  // A standard run's instances come in one statement: one per node made the editor's reads
  // of a large run queue up on SQLite's shared-memory lock.
  std::map<std::string, std::vector<AppInst>> stored;
  if (IsStandard(engine)) {
    auto all = GetAppInstListsOfExecution(user, uid);
    if (all.ok()) stored = std::move(*all);
  }
  for (auto& node : graph.apps) {
    auto it = stored.find(node.inst_id);
    if (it == stored.end() || it->second.empty()) continue;
    const std::vector<AppInst>& list = it->second;
    const int64_t last = list.back().Index;
    if (last < 0) continue;
    std::map<int64_t, const AppInst*> rows;
    for (const auto& a : list) rows[a.Index] = &a;
    std::vector<base::AppData> parsed;
    parsed.reserve(rows.size());
    std::vector<const base::AppData*> by_index(static_cast<size_t>(last) + 1);
    for (const auto& [k, row] : rows) {
      if (k < 0 || k > last) continue;
      base::AppData& d = parsed.emplace_back();
      if (Status st = json::Unmarshal(row->Apps, &d); !st.ok()) {
        log::Error("Unmarshal appInst", graph.workflow_id, uid, node.inst_id, k, row->Apps, st);
        continue;
      }
      by_index[static_cast<size_t>(k)] = &d;
    }
    MergeNode(node, by_index);
  }
}

namespace {

// The record's graph with the node instances' runtimes merged in.
Status MergedGraph(const std::string& user, const std::string& uid, std::string_view engine,
                   const Execution& e, base::WorkflowData* graph) {
  auto decoded = RecentGraphs().Decode(e.Apps);
  if (!decoded.ok()) {
    log::Error("[", uid, "] Unmarshal executionData error:", decoded.status().message());
    return decoded.status();
  }
  *graph = **decoded;
  MergeAppInstRuntimes(user, uid, engine, *graph);
  return {};
}

// The same, written back into Apps.
Status MergeIntoRecord(const std::string& user, const std::string& uid, std::string_view engine,
                       Execution& e) {
  base::WorkflowData graph;
  if (Status st = MergedGraph(user, uid, engine, e, &graph); !st.ok()) return st;
  auto text = json::Marshal(graph);
  if (text.ok()) e.Apps = *text;
  return {};
}

Result<Execution> StandardExecution(const std::string& user, const std::string& uid) {
  auto e = StandardByUid(user, uid);
  if (!e.ok()) {
    log::Error("[", uid, "] get execution from db(table:", utils::GetExecutionTableByUid(uid),
               ") error:", e.status().message());
  }
  return e;
}

}  // namespace

namespace {

// A fast run's record as the reads of a whole run take it, with their log lines.
Result<std::shared_ptr<FastExecution>> ReadFastRecord(const std::string& uid,
                                                      std::string_view engine) {
  auto fe = FastRecord(uid);
  if (!fe.ok()) {
    log::Error("[", uid, "] get execution from memory cache error:", fe.status().message());
    return fe.status();
  }
  log::Debug("[", uid, "] get execution(", engine, ") from memroy success");
  return fe;
}

}  // namespace

Result<Execution> GetExecutionById(const std::string& user, const std::string& uid,
                                   std::string_view engine) {
  if (IsStandard(engine)) {
    auto e = StandardExecution(user, uid);
    if (!e.ok()) return e.status();
    if (Status st = MergeIntoRecord(user, uid, engine, *e); !st.ok()) return st;
    return e;
  }
  if (IsFast(engine)) {
    auto fe = ReadFastRecord(uid, engine);
    if (!fe.ok()) return fe.status();
    std::lock_guard lock((*fe)->mu);
    (void)WithApps(**fe);
    if (Status st = MergeIntoRecord(user, uid, engine, (*fe)->record); !st.ok()) return st;
    (*fe)->graph.reset();  // the text now holds the runtimes
    return (*fe)->record;
  }
  return Status::Error("invalid engine:" + std::string(engine));
}

Result<ExecutionWithGraph> GetExecutionWithGraph(const std::string& user, const std::string& uid,
                                                 std::string_view engine) {
  ExecutionWithGraph out;
  if (IsStandard(engine)) {
    auto e = StandardExecution(user, uid);
    if (!e.ok()) return e.status();
    if (Status st = MergedGraph(user, uid, engine, *e, &out.graph); !st.ok()) return st;
    e->Apps.clear();
    out.record = std::move(*e);
    return out;
  }
  if (IsFast(engine)) {
    auto fe = ReadFastRecord(uid, engine);
    if (!fe.ok()) return fe.status();
    std::shared_ptr<const base::WorkflowData> graph;
    {
      std::lock_guard lock((*fe)->mu);
      auto decoded = DecodedGraph(**fe);
      if (!decoded.ok()) {
        log::Error("[", uid, "] Unmarshal executionData error:", decoded.status().message());
        return decoded.status();
      }
      graph = std::move(*decoded);
      out.record = WithoutApps((*fe)->record);
    }
    // The instances live in their own store: no need to hold the record meanwhile.
    out.graph = *graph;
    MergeAppInstRuntimes(user, uid, engine, out.graph);
    return out;
  }
  return Status::Error("invalid engine:" + std::string(engine));
}

Result<base::WorkflowData> GetExecutionData(const std::string& user, int64_t workflow_id,
                                            const std::string& uid, std::string_view engine) {
  Execution e;
  base::WorkflowData graph;
  if (IsStandard(engine)) {
    // Straight from the merged graph: no second encoding and decoding of a large run.
    auto r = StandardExecution(user, uid);
    if (!r.ok()) return r.status();
    e = std::move(*r);
    if (Status st = MergedGraph(user, uid, engine, e, &graph); !st.ok()) return st;
  } else {
    if (IsFast(engine) && workflow_id > 0) {
      auto logged = GetFastExecutionLogCache(workflow_id, uid);
      if (!logged) return Status::NotFound("not found");
      e = std::move(*logged);
    } else {
      auto r = GetExecutionById(user, uid, engine);
      if (!r.ok()) return r.status();
      e = std::move(*r);
    }
    if (Status st = json::Unmarshal(e.Apps, &graph); !st.ok()) return st;
  }
  graph.status = e.Status;
  graph.uid = e.Uid;
  graph.mode = e.Mode;
  graph.executor = e.Executor;
  graph.start_app_inst_id = e.StartAppInstId;
  graph.end_app_inst_id = e.EndAppInstId;
  graph.trigger_data = e.TriggerData;
  return graph;
}

std::pair<ExecutionCounts, Status> GetExecutionInfo(const std::string& user) {
  ExecutionCounts counts{};
  auto db = detail::UserDb(user);
  if (!db.ok()) return {counts, db.status()};
  // Only the caller's runs: a shared database holds every user's.
  auto rows = (*db)->Query(
      WithTable("select count(*) as count, status from %s where user=? group by status",
                utils::GetExecutionTable()),
      {user});
  if (!rows.ok()) return {counts, rows.status()};
  static constexpr std::array<std::string_view, 8> kOrder = {
      utils::kStatusTodo,  utils::kStatusDoing, utils::kStatusDone,     utils::kStatusError,
      utils::kStatusPause, utils::kStatusStop,  utils::kStatusStopping, utils::kStatusResume};
  for (const auto& r : *rows) {
    std::string s = r.Text("status");
    for (size_t i = 0; i < kOrder.size(); ++i) {
      if (s == kOrder[i]) counts[i] = r.Int("count");
    }
  }
  return {counts, Status()};
}

std::string GetExecutionEngineById(const std::string& user, const std::string& uid) {
  auto db = detail::UserDb(user);
  if (db.ok()) {
    auto row = (*db)->QueryRow(WithTable("select engine from %s where uid=? limit 1",
                                         utils::GetExecutionTableByUid(uid)),
                               {uid});
    if (row.ok() && !row->Text("engine").empty()) return row->Text("engine");
  }
  return std::string(utils::kEngineFast);
}

Result<std::pair<std::string, std::string>> GetExecutionTriggerDataById(const std::string& user,
                                                                        const std::string& uid) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(WithTable("select trigger_app,trigger_data from %s where uid=? limit 1",
                                       utils::GetExecutionTableByUid(uid)),
                             {uid});
  if (!row.ok()) return row.status();
  return std::pair<std::string, std::string>(row->Text("trigger_app"), row->Text("trigger_data"));
}

Result<std::vector<std::string>> GetExecutionTableList(const std::string& user) {
  if (!env::RunTimeCmdFlag.EnableSplitTable) return std::vector<std::string>{"execution"};
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("SHOW TABLES LIKE 'execution%';");
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r[0].Text());
  return out;
}

Result<ExecutionPage> GetExecutionListByTable(const std::string& table, const std::string& user,
                                              const std::string& status, int64_t limit,
                                              int64_t offset, int64_t workflow_id,
                                              const std::string& start, const std::string& end) {
  if (!storage::IsPlainIdentifier(table)) return Status::Error("invalid table name:" + table);
  std::vector<std::string> conds;
  std::vector<Param> params;
  if (workflow_id >= 0) {
    conds.push_back("`workflow_id` = ?");
    params.emplace_back(workflow_id);
  }
  if (!start.empty()) {
    conds.push_back("`create_at` >= ?");
    params.emplace_back(start);
  }
  if (!end.empty()) {
    conds.push_back("`create_at` <= ?");
    params.emplace_back(end);
  }
  conds.push_back("`user` = ?");
  params.emplace_back(user);
  if (!status.empty()) {
    conds.push_back("`status` = ?");
    params.emplace_back(status);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  ExecutionPage page;
  auto cnt = (*db)->QueryRow("SELECT count(*) AS cnt FROM `" + table + "` WHERE " + where, params);
  if (!cnt.ok()) return cnt.status();
  page.total = cnt->Int("cnt");
  params.emplace_back(limit);
  params.emplace_back(offset);
  auto rows = (*db)->Query(
      "SELECT `id`,`workflow_id`,`uid`,`name`,`mode`,`user`,`executor`,`status`,`trigger_app`,"
      "`start_app_inst_id`,`end_app_inst_id`,`engine`,`start_at`,`end_at`,`create_at`,"
      "`update_at` FROM `" +
          table + "` WHERE " + where + " ORDER BY `id` DESC LIMIT ? OFFSET ?",
      params);
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) page.rows.push_back(ExecutionFromRow(r));
  return page;
}

Result<ExecutionPage> GetExecutionList(const std::string& user, const std::string& status,
                                       int64_t limit, int64_t offset, const std::string& start,
                                       int64_t workflow_id, const std::string& end,
                                       std::string_view workflow_engine) {
  std::string engine(workflow_engine);
  if (workflow_id > 0 && engine.empty()) {
    auto wf = GetWorkflow(workflow_id);
    if (!wf.ok()) return wf.status();
    engine = wf->Engine;
  }
  if (workflow_id > 0 && IsFast(engine)) {
    return GetAllFastExecutionLogCache(workflow_id, limit, offset, status, start, end);
  }
  auto tables = GetExecutionTableList(user);
  ExecutionPage page;
  if (!tables.ok()) return page;
  std::mutex mu;
  {
    std::vector<std::jthread> tasks;
    for (const auto& t : *tables) {
      tasks.emplace_back([&, t] {
        auto r = GetExecutionListByTable(t, user, status, limit, offset, workflow_id, start, end);
        if (!r.ok()) return;
        std::lock_guard lock(mu);
        page.total += r->total;
        for (auto& e : r->rows) page.rows.push_back(std::move(e));
      });
    }
  }
  std::stable_sort(page.rows.begin(), page.rows.end(),
                   [](const Execution& a, const Execution& b) { return a.Uid > b.Uid; });
  if (limit >= 0 && static_cast<int64_t>(page.rows.size()) > limit) page.rows.resize(limit);
  return page;
}

Result<int64_t> DeleteExecutionByDays(const std::string& user, const std::string& days) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
  // A bad value must not read as 0 days and wipe every run before today.
  if (days.empty() || ec != std::errc() || p != days.data() + days.size() || n <= 0) {
    return Status::Error("invalid days:" + days);
  }
  std::string date = detail::LocalDateDaysAgo(n);
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(WithTable("delete from %s where user=? and create_at <= ?",
                                 utils::GetExecutionTable()),
                       {user, date});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

Status ResetUnFinishedExecutionByExecuteIp(const std::string& user) {
  log::Warn("ResetUnFinishedExecutionByExecuteIp start...");
  auto pool = utils::RdsPool();
  if (!pool) return Status::Error("redis is not in use");
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("ResetUnFinishedExecutionByExecuteIp=>get redis client error");
    return h.status();
  }
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      WithTable("select * from %s where uid in (select execution_uid from " +
                    utils::GetAppInstTable() +
                    " where execute_ip=?) and status in (?,?) and create_at >= ? "
                    "order by id desc",
                utils::GetExecutionTable()),
      {global::LocalIp, std::string(utils::kStatusTodo), std::string(utils::kStatusDoing),
       StoredStartOfToday(**db)});
  if (!rows.ok()) return rows.status();
  Status last;
  for (const auto& r : *rows) {
    Execution e = ExecutionFromRow(r);
    log::Warn("ResetUnFinishedExecutionByExecuteIp=>", e.Id, e.Name);
    base::WorkflowData graph;
    if (Status st = json::Unmarshal(e.Apps, &graph); !st.ok()) {
      log::Error("consumeAppInst=>Unmarshal executionData", st);
      return st;
    }
    ExecutionRuntime rt;
    rt.Uid = e.Uid;
    rt.WorkflowId = e.WorkflowId;
    rt.User = e.User;
    for (const auto& app : graph.apps) {
      rt.Runtimes[app.inst_id] = app.runtime.value_or(base::AppRuntimeData{});
    }
    (void)CleanRedisCache(rt, 2);
    last = CleanTemporaryFile(e.Uid);
  }
  return last;
}

Status RegisterExecutionModels() {
  using namespace storage;  // NOLINT: the column helpers
  if (Status st = RegisterModel(Model(
          "execution",
          {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("-1"),
           Varchar("uid", 32).Default(""), Varchar("p_uid", 32).Default(""),
           Varchar("name", 200).Default(""), Varchar("mode", 10).Default(""),
           Varchar("user", 100).Default(""), Varchar("executor", 100).Default(""),
           Varchar("status", 10).Default("todo"), Varchar("execute_ip", 15).Default(""),
           MediumText("trigger_data").Null(), Varchar("trigger_app", 30).Default(""),
           Varchar("start_app_inst_id", 100).Default(""),
           Varchar("end_app_inst_id", 100).Default(""), Varchar("engine", 100).Default("fast"),
           MediumText("apps").Null(), MediumText("workflow_output").Null(),
           Varchar("ip_country", 255).Default(""), Varchar("ip_province", 255).Default(""),
           Varchar("start_at", 64).Default(""), Varchar("end_at", 64).Default(""),
           Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNowAdd().AutoNow()},
          {Key({"workflow_id"}), Key({"uid"}), Key({"p_uid"}), Key({"name"}), Key({"mode"}),
           Key({"user"}), Key({"executor"}), Key({"status"}), Key({"execute_ip"})}));
      !st.ok()) {
    return st;
  }
  if (Status st = RegisterAppInstModels(); !st.ok()) return st;
  if (Status st = RegisterDelayModels(); !st.ok()) return st;
  return RegisterWaitModels();
}

}  // namespace vireon::models
