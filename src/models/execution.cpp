#include "models/execution.h"

#include <any>

#include "base/node_type.h"
#include "env/settings.h"
#include "models/app_inst.h"
#include "models/delay.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"
#include "models/wait.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/cache.h"
#include "utils/expiring_cache.h"
#include "utils/snowflake.h"
#include "utils/queue.h"
#include "utils/time_source.h"

namespace vireon::models {

using detail::FastRecord;
using detail::WithTable;

namespace detail {

Status InvalidEngine() { return Status::Error(std::string(kInvalidEngine)); }

std::string Rfc3339Now() { return detail::NowRfc3339(); }

// Writes the fast record's cache entry (the same shared object) with a lifetime.
void CacheFast(const std::string& uid, const std::shared_ptr<FastExecution>& fe, int64_t seconds) {
  utils::MemoryCacheSet(uid, fe, seconds);
}

Result<std::shared_ptr<FastExecution>> FastRecord(const std::string& uid) {
  // A fast run's record is looked up several times a call: the pointer is copied out under the
  // store's lock, without a copy of the stored value (which allocates).
  if (auto held = utils::CacheDB().GetAs<std::shared_ptr<FastExecution>>(uid); held && *held) return *held;
  auto v = utils::MemoryCacheGet(uid);
  if (!v) return Status::NotFound("key:" + uid + " not found");
  auto* fe = std::any_cast<std::shared_ptr<FastExecution>>(&*v);
  if (!fe || !*fe) return Status::Error("invalid *Execution data type");
  return *fe;
}

Result<std::shared_ptr<FastExecution>> JobFastRecord(const std::string& uid, const ExecutionRuntime* job) {
  if (job && job->Fast) return job->Fast;
  return FastRecord(uid);
}

std::shared_ptr<FastRun> JobFastRun(const std::string& uid, const ExecutionRuntime* job) {
  if (job && job->FastInstances) return job->FastInstances;
  return FindFastRun(uid);
}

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

std::shared_ptr<const base::AppData> FastGraphNode(const std::string& uid, const std::string& node_id,
                                                   const ExecutionRuntime* job) {
  auto fe = JobFastRecord(uid, job);
  if (!fe.ok()) return nullptr;
  std::shared_ptr<const base::WorkflowData> graph;
  {
    std::lock_guard lock((*fe)->mu);
    auto decoded = DecodedGraph(**fe);
    if (!decoded.ok()) return nullptr;
    graph = std::move(*decoded);
  }
  for (const base::AppData& app : graph->apps) {
    if (app.inst_id == node_id) return std::shared_ptr<const base::AppData>(std::move(graph), &app);
  }
  return nullptr;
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

}  // namespace detail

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
    if (f.graph) {
      base::WorkflowData merged = *f.graph;
      detail::MergeFastRuntimes(f.instances.get(), f.record.Uid, merged);
      // Unencodable: the graph the run started from.
      if (!WriteGraphText(merged, f.record)) (void)WriteGraphText(*f.graph, f.record);
    }
    // The text holds the runtimes now.
    f.graph.reset();
    f.instances.reset();
    f.Recharge();
  }
  return f.record;
}

void FastExecution::Recharge() {
  charge.Add(static_cast<int64_t>(sizeof(FastExecution)) + detail::kStoreEntryBytes +
             detail::ApproxBytes(record) - charge.Bytes());
}

bool IsServerBusy(const Status& st) { return !st.ok() && st.message().starts_with("server busy"); }

namespace detail {

bool AdmitFastRun() { return FastStoreBudget().Admit(env::RunTimeCmdFlag.FastStoreMaxBytes, DropFastRun); }

void DropFastRun(const std::string& uid) {
  utils::MemoryCacheDelete(uid);
  utils::MemoryCacheDelete(FastRunKey(uid));
  if (!RedisInUse()) utils::MemoryCacheDelete(utils::GetExecutionStatusKey(uid));
}

void FastRunFinished(const std::string& uid) {
  // Past its lifetime the store has let it go already.
  FastStoreBudget().Finished(uid, utils::MonotonicMs(), FastLifetime() * 1000 + 2000);
}

}  // namespace detail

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
           Key({"user"}), Key({"executor"}), Key({"status"}), Key({"execute_ip"}),
           // The run list's filters, so that a page and its count read the index alone
           // whatever the history holds (the rows come in id order within equal keys).
           Key({"user", "workflow_id"}), Key({"user", "status"}),
           Key({"user", "workflow_id", "status"})}));
      !st.ok()) {
    return st;
  }
  if (Status st = RegisterAppInstModels(); !st.ok()) return st;
  if (Status st = RegisterDelayModels(); !st.ok()) return st;
  return RegisterWaitModels();
}

}  // namespace vireon::models
