// Executions: queries and maintenance.
#include "models/execution.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "base/app.h"
#include "env/settings.h"
#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/db_util.h"
#include "models/decoded_instances.h"
#include "models/delay.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"
#include "models/fast_execution_log.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::models {

using detail::DecodedGraph;
using detail::FastRecord;
using detail::IsFast;
using detail::IsFinalStatus;
using detail::IsStandard;
using detail::RecentGraphs;
using detail::RemoveCounters;
using detail::StandardByUid;
using detail::WithTable;
using detail::WithoutApps;
using storage::Param;

namespace {

// One node's runtime record merged from its instances: by_index holds the record of each index
// from 0 to the last row's (null: none or unreadable; of several rows of one index, the
// newest). nullopt when there is none.
using RuntimeRecord = std::optional<base::AppRuntimeData>;
RuntimeRecord MergedRuntime(const std::vector<const RuntimeRecord*>& by_index) {
  static const base::AppRuntimeData kNone;
  std::string start, end;
  List<json::Json> output = List<json::Json>::Empty();
  const RuntimeRecord* last = nullptr;
  for (const RuntimeRecord* parsed : by_index) {
    if (!parsed) continue;
    const base::AppRuntimeData& rt = *parsed ? **parsed : kNone;
    if (start.empty() && !rt.start_at.empty()) start = rt.start_at;
    if (end.empty() && !rt.end_at.empty()) end = rt.end_at;
    if (!rt.output.empty()) {
      output.push_back(rt.output[0]);
    } else {
      output.push_back(json::ToJson(rt.output));
    }
    last = parsed;
  }
  if (!last) return std::nullopt;
  // The last run's record without its output, which the list above replaces: a large output
  // is copied once, not twice, on every read of the run's graph.
  const base::AppRuntimeData& from = *last ? **last : kNone;
  base::AppRuntimeData base_rt = from.Scalars();
  base_rt.parameters = from.parameters;
  base_rt.output = std::move(output);
  base_rt.start_at = std::move(start);
  base_rt.end_at = std::move(end);
  return base_rt;
}

// Whether a node's merged record changes the graph beyond what the run's runtimes carry: an
// email approval's parameters take its id, and a record without a status is left out of them.
bool MergeChangesGraph(const base::AppData& node, const base::AppRuntimeData& merged) {
  return node.template_ == "email-approval" || merged.status.empty();
}

// The merged record on its node; an email approval's id goes into its parameters too.
void ApplyMerged(base::AppData& node, base::AppRuntimeData merged) {
  if (node.template_ == "email-approval") {
    json::Json v = nullptr;
    if (merged.parameters.is_object() && merged.parameters.contains("approval_id")) {
      v = merged.parameters["approval_id"];
    }
    if (!node.parameters.is_object()) node.parameters = json::Json::object();
    node.parameters["approval_id"] = v;
  }
  node.runtime = std::move(merged);
}

// Merges one node's instances into it: by_index holds the runtime record of each index from 0
// to the last row's (null: none or unreadable; of several rows of one index, the newest).
void MergeNode(base::AppData& node, const std::vector<const RuntimeRecord*>& by_index) {
  if (RuntimeRecord merged = MergedRuntime(by_index)) ApplyMerged(node, std::move(*merged));
}

void MergeNode(base::AppData& node, const std::vector<const base::AppData*>& by_index) {
  std::vector<const RuntimeRecord*> runtimes(by_index.size());
  for (size_t i = 0; i < by_index.size(); ++i) runtimes[i] = by_index[i] ? &by_index[i]->runtime : nullptr;
  MergeNode(node, runtimes);
}

// Whether a node's instances merge into the one record they hold, unchanged: a single index
// whose record has one output (a node that ran once, as most do).
bool MergesIntoItself(const std::vector<const RuntimeRecord*>& by_index) {
  return by_index.size() == 1 && by_index[0] && *by_index[0] && (*by_index[0])->output.size() == 1;
}

// One node's runtime record merged from the fast run's instances (none when there is none).
// The fast store keeps each instance decoded: nothing is parsed here, and the records are read
// from the versions held; one that merges into itself is shared with its version, not copied.
NodeRecord MergedFastRuntime(const detail::FastRun& run, const std::string& uid, int64_t workflow_id,
                             const base::AppData& node) {
  const std::vector<detail::FastEntry> list = run.List(node.inst_id);
  if (list.empty() || list.back()->Fixed().Index < 0) return {};
  std::vector<const RuntimeRecord*> by_index(static_cast<size_t>(list.back()->Fixed().Index) + 1);
  // The versions read, held while they are merged (a write may replace them meanwhile), and by
  // the record shared with one.
  std::vector<std::shared_ptr<const FastAppInst::Version>> held;
  held.reserve(list.size());
  for (const auto& a : list) {
    const int64_t k = a->Fixed().Index;
    if (k < 0 || k >= static_cast<int64_t>(by_index.size())) continue;
    Status st;
    held.push_back(a->Current());
    by_index[static_cast<size_t>(k)] = held.back()->Runtime(&st);
    if (!st.ok()) log::Error("Unmarshal appInst", workflow_id, uid, node.inst_id, k, held.back()->Text(), st);
  }
  if (held.size() == 1 && MergesIntoItself(by_index)) {
    return NodeRecord(std::shared_ptr<const base::AppRuntimeData>(std::move(held[0]), &**by_index[0]));
  }
  RuntimeRecord merged = MergedRuntime(by_index);
  return merged ? NodeRecord(std::move(*merged)) : NodeRecord();
}

}  // namespace

namespace detail {

void MergeFastRuntimes(const FastRun* run, const std::string& uid, base::WorkflowData& graph) {
  if (!run) return;
  for (auto& node : graph.apps) {
    if (NodeRecord merged = MergedFastRuntime(*run, uid, graph.workflow_id, node); merged.has_value()) {
      ApplyMerged(node, std::move(merged).Take());
    }
  }
}

}  // namespace detail

void MergeAppInstRuntimes(const std::string& user, const std::string& uid, std::string_view engine,
                          base::WorkflowData& graph, RunInstanceRows* rows) {
  if (IsFast(engine)) {
    detail::MergeFastRuntimes(detail::FindFastRun(uid).get(), uid, graph);
    return;
  }
  // A standard run's instances come in one statement: one per node made the editor's reads
  // of a large run queue up on SQLite's shared-memory lock.
  RunInstanceRows stored;
  if (rows) {
    stored = std::move(*rows);
  } else if (IsStandard(engine)) {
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
    // Each row's text read through the decoded descriptions (decoded_instances.h): the ones
    // this process wrote or its node job just read are not parsed again.
    std::vector<detail::DecodedApp> parsed;
    parsed.reserve(rows.size());
    std::vector<const base::AppData*> by_index(static_cast<size_t>(last) + 1);
    for (const auto& [k, row] : rows) {
      if (k < 0 || k > last) continue;
      auto d = detail::DecodeInstance(uid, row->NodeId, row->Index, row->LoopIndex, row->Apps, false);
      if (!d.ok()) {
        log::Error("Unmarshal appInst", graph.workflow_id, uid, node.inst_id, k, row->Apps, d.status());
        continue;
      }
      by_index[static_cast<size_t>(k)] = d->get();
      parsed.push_back(std::move(*d));
    }
    MergeNode(node, by_index);
  }
}

namespace {

// The record's graph with the node instances' runtimes merged in (MergeAppInstRuntimes).
Status MergedGraph(const std::string& user, const std::string& uid, std::string_view engine,
                   const Execution& e, base::WorkflowData* graph, RunInstanceRows* rows = nullptr) {
  auto decoded = RecentGraphs().Decode(e.Apps);
  if (!decoded.ok()) {
    log::Error("[", uid, "] Unmarshal executionData error:", decoded.status().message());
    return decoded.status();
  }
  *graph = **decoded;
  MergeAppInstRuntimes(user, uid, engine, *graph, rows);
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
                                                 std::string_view engine, RunInstanceRows* rows) {
  ExecutionWithGraph out;
  if (IsStandard(engine)) {
    auto e = StandardExecution(user, uid);
    if (!e.ok()) return e.status();
    if (Status st = MergedGraph(user, uid, engine, *e, &out.graph, rows); !st.ok()) return st;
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

namespace {

// A fast run as its node job reads it, into the job's result.
Status FastRunForJob(const std::string& uid, std::string_view engine, ExecutionForJob& out) {
  auto fe = ReadFastRecord(uid, engine);
  if (!fe.ok()) return fe.status();
  {
    std::lock_guard lock((*fe)->mu);
    auto decoded = DecodedGraph(**fe);
    if (!decoded.ok()) {
      log::Error("[", uid, "] Unmarshal executionData error:", decoded.status().message());
      return decoded.status();
    }
    out.graph = std::move(*decoded);
    // The record without its graph text, copied straight into the result.
    Execution& shared = (*fe)->record;
    std::string apps = std::move(shared.Apps);
    out.record = shared;
    shared.Apps = std::move(apps);
  }
  out.fast = std::move(*fe);
  // The instances live in their own store: no need to hold the record meanwhile.
  out.instances = detail::FindFastRun(uid);
  if (!out.instances) return {};
  const detail::FastRun* run = out.instances.get();
  const base::WorkflowData& graph = *out.graph;
  out.runtimes.resize(graph.apps.size());
  bool changes_graph = false;
  for (size_t i = 0; i < graph.apps.size(); ++i) {
    out.runtimes[i] = MergedFastRuntime(*run, uid, graph.workflow_id, graph.apps[i]);
    if (out.runtimes[i].has_value() && MergeChangesGraph(graph.apps[i], *out.runtimes[i])) {
      changes_graph = true;
    }
  }
  if (changes_graph) {
    // Rare: the job runs by a graph of its own, merged as GetExecutionWithGraph merges it.
    auto own = std::make_shared<base::WorkflowData>(graph);
    for (size_t i = 0; i < own->apps.size(); ++i) {
      if (out.runtimes[i].has_value()) ApplyMerged(own->apps[i], std::move(out.runtimes[i]).Take());
    }
    out.graph = std::move(own);
    out.runtimes.clear();
  }
  return {};
}

}  // namespace

Result<ExecutionForJob> GetExecutionForJob(const std::string& user, const std::string& uid,
                                           std::string_view engine, RunInstanceRows* rows) {
  // One result, filled where it is and returned as it is: its record is not moved on the way.
  Result<ExecutionForJob> result = ExecutionForJob{};
  if (!IsFast(engine)) {
    auto whole = GetExecutionWithGraph(user, uid, engine, rows);
    if (!whole.ok()) {
      result = whole.status();
    } else {
      result->record = std::move(whole->record);
      result->graph = std::make_shared<const base::WorkflowData>(std::move(whole->graph));
    }
    return result;
  }
  if (Status st = FastRunForJob(uid, engine, *result); !st.ok()) result = st;
  return result;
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
      // A finished run of a saved workflow is in the log of recent fast runs; one still running
      // (the log takes runs as they end) is only in the fast store, as a test run of an unsaved one.
      if (auto logged = GetFastExecutionLogCache(workflow_id, uid)) {
        e = std::move(*logged);
      } else {
        auto r = GetExecutionById(user, uid, engine);
        if (!r.ok() || r->WorkflowId != workflow_id || r->User != user) return Status::NotFound("not found");
        e = std::move(*r);
      }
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
  // A fast run's record lives in the process, not in the execution table.
  if (auto fast = GetFastExecution(uid)) {
    std::lock_guard lock(fast->mu);
    return std::pair<std::string, std::string>(fast->record.TriggerApp, fast->record.TriggerData);
  }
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

namespace detail {

ExecutionListSql ExecutionListStatements(const std::string& table, const std::string& user,
                                         const std::string& status, int64_t workflow_id,
                                         const std::string& start, const std::string& end) {
  std::vector<std::string> conds;
  ExecutionListSql out;
  if (workflow_id >= 0) {
    conds.push_back("`workflow_id` = ?");
    out.params.emplace_back(workflow_id);
  }
  if (!start.empty()) {
    conds.push_back("`create_at` >= ?");
    out.params.emplace_back(start);
  }
  if (!end.empty()) {
    conds.push_back("`create_at` <= ?");
    out.params.emplace_back(end);
  }
  conds.push_back("`user` = ?");
  out.params.emplace_back(user);
  if (!status.empty()) {
    conds.push_back("`status` = ?");
    out.params.emplace_back(status);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  out.count = "SELECT count(*) AS cnt FROM `" + table + "` WHERE " + where;
  out.rows =
      "SELECT `id`,`workflow_id`,`uid`,`name`,`mode`,`user`,`executor`,`status`,`trigger_app`,"
      "`start_app_inst_id`,`end_app_inst_id`,`engine`,`start_at`,`end_at`,`create_at`,"
      "`update_at` FROM `" +
      table + "` WHERE " + where + " ORDER BY `id` DESC LIMIT ? OFFSET ?";
  return out;
}

}  // namespace detail

Result<ExecutionPage> GetExecutionListByTable(const std::string& table, const std::string& user,
                                              const std::string& status, int64_t limit,
                                              int64_t offset, int64_t workflow_id,
                                              const std::string& start, const std::string& end) {
  if (!storage::IsPlainIdentifier(table)) return Status::Error("invalid table name:" + table);
  auto sql = detail::ExecutionListStatements(table, user, status, workflow_id, start, end);
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  ExecutionPage page;
  auto cnt = (*db)->QueryRow(sql.count, sql.params);
  if (!cnt.ok()) return cnt.status();
  page.total = cnt->Int("cnt");
  sql.params.emplace_back(limit);
  sql.params.emplace_back(offset);
  auto rows = (*db)->Query(sql.rows, sql.params);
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

namespace {

// The execution and node-instance tables that can hold a run left unfinished: this week's
// and last week's with split tables (a run started before the week turned), else the one pair.
std::vector<std::pair<std::string, std::string>> RecentRunTables() {
  std::vector<std::pair<std::string, std::string>> out = {
      {utils::GetExecutionTable(), utils::GetAppInstTable()}};
  if (env::RunTimeCmdFlag.EnableSplitTable) {
    const std::string week = utils::IsoWeekSuffix(utils::Now() - std::chrono::hours(24 * 7));
    out.emplace_back("execution_" + week, "app_inst_" + week);
  }
  return out;
}

bool IsUnfinishedStatus(std::string_view s) {
  return s == utils::kStatusTodo || s == utils::kStatusDoing || s == utils::kStatusPause ||
         s == utils::kStatusResume || s == utils::kStatusStopping;
}

// The elements of a Redis list (none without Redis).
Result<std::vector<std::string>> RedisListElements(std::string_view key) {
  std::vector<std::string> out;
  auto pool = utils::RdsPool();
  if (!pool) return out;
  auto r = pool->Borrow().Command({"LRANGE", key, "0", "-1"});
  if (!r.ok()) return r.status();
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

// The run's unfinished node instances (running, waiting, queued or delayed) end "error" with
// the text, inside the caller's transaction. Answers the nodes whose instances took it (none:
// the run had no unfinished instance); any write that fails is the error, so the end is never
// stored half.
Result<std::vector<std::string>> EndUnfinishedInstances(storage::Session& tx, const std::string& app_inst_table,
                                                        const Execution& e, const std::string& text) {
  auto rows = tx.Query(WithTable("select * from %s where execution_uid=?", app_inst_table), {e.Uid});
  if (!rows.ok()) return rows.status();
  const std::string now = utils::FormatLocalTimeMs(utils::Now());
  const std::string status(utils::kStatusError);
  std::vector<std::string> nodes;
  for (const auto& r : *rows) {
    AppInst a = AppInstFromRow(r);
    if (!IsUnfinishedStatus(a.Status)) continue;
    base::AppData node;
    if (json::Unmarshal(a.Apps, &node).ok()) {
      base::AppRuntimeData& rt = node.runtime ? *node.runtime : node.runtime.emplace();
      rt.status = status;
      rt.end_at = now;
      rt.error = text;
      if (auto t = json::Marshal(node); t.ok()) a.Apps = std::move(*t);
    }
    auto u = tx.Exec(WithTable("update %s set status=?,apps=? where id=?", app_inst_table),
                     {status, a.Apps, a.Id});
    if (!u.ok()) return u.status();
    if (std::find(nodes.begin(), nodes.end(), a.NodeId) == nodes.end()) nodes.push_back(a.NodeId);
  }
  return nodes;
}

// A run with no unfinished instance to tell (one never started): the text goes on its start
// node in the run's graph, which shows it while the node has no instance.
Status TellOnStartNode(storage::Session& tx, const std::string& table, const Execution& e,
                       const std::string& text) {
  base::WorkflowData graph;
  if (!json::Unmarshal(e.Apps, &graph).ok()) return {};
  auto start = base::GetStartApp(graph.apps, graph.start_app_inst_id.empty() ? e.StartAppInstId
                                                                             : graph.start_app_inst_id);
  if (!start.ok()) return {};
  for (auto& app : graph.apps) {
    if (app.inst_id != start->inst_id) continue;
    base::AppRuntimeData& rt = app.runtime ? *app.runtime : app.runtime.emplace();
    rt.status = std::string(utils::kStatusError);
    rt.error = text;
    rt.end_at = utils::FormatLocalTimeMs(utils::Now());
  }
  auto t = json::Marshal(graph);
  if (!t.ok()) return {};
  auto u = tx.Exec(WithTable("update %s set apps=? where uid=?", table), {*t, e.Uid});
  return u.ok() ? Status() : u.status();
}

}  // namespace

Result<bool> MarkExecutionTaken(const std::string& user, const std::string& uid,
                                std::string_view engine) {
  if (!IsStandard(engine)) {
    if (Status st = UpdateExecutionStatus(user, uid, std::string(utils::kStatusDoing), engine, nullptr);
        !st.ok()) {
      return st;
    }
    return true;
  }
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  const std::string table = utils::GetExecutionTableByUid(uid);
  auto r = (*db)->Exec(WithTable("update %s set status=?,execute_ip=? where uid=? and status not in (?,?,?)", table),
                       {std::string(utils::kStatusDoing), global::LocalIp, uid,
                        std::string(utils::kStatusDone), std::string(utils::kStatusError),
                        std::string(utils::kStatusStop)});
  if (!r.ok()) return r.status();
  if (r->affected_rows == 0) {
    // No row changed: gone, ended, or already "doing" here (MySQL counts changed rows only).
    auto row = (*db)->QueryRow(WithTable("select status from %s where uid=? limit 1", table), {uid});
    if (!row.ok()) return row.status();
    if (IsFinalStatus(row->Text("status"))) return false;
  }
  (void)SetExecutionStatusCache(uid, engine, std::string(utils::kStatusDoing));
  return true;
}

namespace {

// Ends the standard run left unfinished by a process that ended, unless another node ended it
// meanwhile: "error" with its end time, its unfinished instances "error" with
// kProcessEndedError (or, with none, its start node), its delays, counters, caches and files
// gone. Answers whether this call ended it. With instances_of_ended_run, a run already ended
// whose instances' rows were not all stored (its end was written, a node's was not) has those
// instances ended too, and the answer says whether any was.
Result<bool> EndLeftRun(storage::Database& db, const std::string& table, const std::string& app_inst_table,
                        const Execution& e, const std::string& text = std::string(kProcessEndedError),
                        bool instances_of_ended_run = false, bool* run_ended = nullptr) {
  if (run_ended) *run_ended = false;
  const std::string todo(utils::kStatusTodo), doing(utils::kStatusDoing);
  const std::string end_at = utils::FormatLocalTime(utils::Now());
  const bool sqlite = db.dialect() == storage::Dialect::kSqlite;
  // The run's row and its instances' rows in one transaction: a store that takes only some of
  // the writes (a full disk, a connection lost on the way) leaves the run unended, to be
  // ended by the next try, never "error" with its instances still running and no cause.
  auto session = db.Borrow();
  if (!session.ok()) return session.status();
  auto tx = storage::Transaction::Begin(*session);
  if (!tx.ok()) return tx.status();
  // Only while still unfinished: another node may have ended it meanwhile.
  auto u = session->Exec(
      WithTable(sqlite ? "update %s set status=?,end_at=?,update_at=strftime('%Y-%m-%d %H:%M:%f', "
                         "'now') where uid=? and status in (?,?)"
                       : "update %s set status=?,end_at=?,update_at=? where uid=? and status in (?,?)",
                table),
      sqlite ? std::vector<Param>{std::string(utils::kStatusError), end_at, e.Uid, todo, doing}
             : std::vector<Param>{std::string(utils::kStatusError), end_at, detail::NowText(), e.Uid, todo,
                                  doing});
  if (!u.ok()) return u.status();
  const bool run_ended_here = u->affected_rows > 0;
  if (!run_ended_here && !instances_of_ended_run) return false;
  auto nodes = EndUnfinishedInstances(*session, app_inst_table, e, text);
  if (!nodes.ok()) return nodes.status();
  if (!run_ended_here && nodes->empty()) return false;
  if (run_ended_here && nodes->empty()) {
    if (Status st = TellOnStartNode(*session, table, e, text); !st.ok()) return st;
  }
  if (Status st = tx->Commit(); !st.ok()) return st;
  if (run_ended) *run_ended = run_ended_here;
  // Their delays go, so the delay loops never release them.
  for (const auto& node_id : *nodes) {
    (void)DeleteDelayAppInst(e.Uid, node_id);
    if (utils::RdsPool()) (void)DeleteAllDelayZSet(utils::kEngineStandard, e.WorkflowId, e.Uid, node_id);
  }
  // A run its own end stored has had its caches, counters and files seen to by that end.
  if (!run_ended_here) {
    global::WorkflowError(e.Uid, text);
    return true;
  }
  log::Warn("EndUnFinishedExecutionByExecuteIp=>", e.Id, e.Name, e.Uid);
  global::WorkflowError(e.Uid, text);
  (void)SetExecutionStatusCache(e.Uid, utils::kEngineStandard, std::string(utils::kStatusError));
  RemoveCounters(e.Uid, utils::kEngineStandard);
  if (utils::RdsPool()) {
    ExecutionRuntime rt;
    rt.Uid = e.Uid;
    rt.WorkflowId = e.WorkflowId;
    rt.User = e.User;
    rt.Engine = std::string(utils::kEngineStandard);
    base::WorkflowData graph;
    if (json::Unmarshal(e.Apps, &graph).ok()) {
      for (const auto& app : graph.apps) {
        rt.Runtimes[app.inst_id] = app.runtime.value_or(base::AppRuntimeData{});
      }
    }
    (void)CleanRedisCache(rt, 2);
  }
  (void)CleanTemporaryFile(e.Uid);
  return true;
}

// The queued instances of runs just ended must not run on another node.
void DropQueuedInstances(const std::set<std::string>& ended_uids) {
  auto pool = utils::RdsPool();
  if (!pool || ended_uids.empty()) return;
  const std::string key = utils::QueueId(utils::kEngineStandard, kAppInstQueue);
  auto elements = RedisListElements(key);
  for (const auto& element : elements.ok() ? *elements : std::vector<std::string>{}) {
    auto parsed = ParseAppInstElement(element);
    if (parsed.ok() && ended_uids.count(parsed->ExecutionUid)) {
      (void)pool->Borrow().Command({"LREM", key, "0", element});
    }
  }
}

}  // namespace

Result<int64_t> EndUnFinishedExecutionByExecuteIp(const std::string& user) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  const std::string todo(utils::kStatusTodo), doing(utils::kStatusDoing);
  // With Redis a run still queued there is not lost: any node may start it. A queue that
  // cannot be read may hold every "todo" run, so none of them is ended then.
  auto queued = RedisListElements(utils::QueueId(utils::kEngineStandard, kExecutionQueue));
  auto still_queued = [&](const Execution& e) {
    if (e.Status != utils::kStatusTodo) return false;
    if (!queued.ok()) return true;
    return std::find(queued->begin(), queued->end(), e.User + "#" + e.Uid) != queued->end();
  };
  std::set<std::string> ended_uids;
  Status first;
  for (const auto& [table, app_inst_table] : RecentRunTables()) {
    // This node's: taken (or, not yet taken, made) here, or with an instance left unfinished here.
    auto rows = (*db)->Query(
        WithTable("select * from %s where status in (?,?) and engine=? and (execute_ip=? or uid in "
                  "(select execution_uid from " + app_inst_table +
                      " where execute_ip=? and status in (?,?))) order by id",
                  table),
        {todo, doing, std::string(utils::kEngineStandard), global::LocalIp, global::LocalIp, todo, doing});
    if (!rows.ok()) {
      // Last week's table need not exist.
      if (table == utils::GetExecutionTable() && first.ok()) first = rows.status();
      continue;
    }
    for (const auto& r : *rows) {
      Execution e = ExecutionFromRow(r);
      if (still_queued(e)) continue;
      auto ended = EndLeftRun(**db, table, app_inst_table, e);
      if (!ended.ok()) {
        if (first.ok()) first = ended.status();
      } else if (*ended) {
        ended_uids.insert(e.Uid);
      }
    }
  }
  DropQueuedInstances(ended_uids);
  if (!first.ok() && ended_uids.empty()) return first;
  return static_cast<int64_t>(ended_uids.size());
}

Result<bool> EndUnfinishedRun(const std::string& user, const std::string& uid, const std::string& text,
                              Execution* ended_run) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  const std::string table = utils::GetExecutionTableByUid(uid);
  auto row = (*db)->QueryRow(WithTable("select * from %s where uid=? and engine=? limit 1", table),
                             {uid, std::string(utils::kEngineStandard)});
  if (!row.ok()) {
    if (row.status().IsNotFound()) return false;  // gone: nothing to end
    return row.status();
  }
  Execution e = ExecutionFromRow(*row);
  bool run_ended = false;
  auto ended = EndLeftRun(**db, table, utils::GetAppInstTableByUid(uid), e, text, true, &run_ended);
  if (ended.ok() && *ended) DropQueuedInstances({uid});
  if (run_ended && ended_run) {
    e.Status = std::string(utils::kStatusError);
    *ended_run = std::move(e);
  }
  return ended;
}

Result<int64_t> EndRunsTakenByEndedProcess(const std::vector<std::pair<std::string, std::string>>& runs) {
  std::set<std::string> ended_uids;
  Status first;
  for (const auto& [user, uid] : runs) {
    if (ended_uids.count(uid)) continue;
    auto db = detail::UserDb(user);
    if (!db.ok()) {
      if (first.ok()) first = db.status();
      continue;
    }
    const std::string table = utils::GetExecutionTableByUid(uid);
    auto row = (*db)->QueryRow(WithTable("select * from %s where uid=? and engine=? limit 1", table),
                               {uid, std::string(utils::kEngineStandard)});
    if (!row.ok()) {
      if (!row.status().IsNotFound() && first.ok()) first = row.status();  // gone: nothing to end
      continue;
    }
    Execution e = ExecutionFromRow(*row);
    auto ended = EndLeftRun(**db, table, utils::GetAppInstTableByUid(uid), e);
    if (!ended.ok()) {
      if (first.ok()) first = ended.status();
    } else if (*ended) {
      ended_uids.insert(uid);
    }
  }
  DropQueuedInstances(ended_uids);
  if (!first.ok()) return first;
  return static_cast<int64_t>(ended_uids.size());
}

}  // namespace vireon::models
