// Executions: progress, completion and the caches.
#include "models/execution.h"

#include <optional>

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"
#include "models/fast_execution_log.h"
#include "models/run_end.h"
#include "models/run_repair.h"
#include "models/run_store.h"
#include "storage/database.h"
#include "utils/cache.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"
#include "utils/vocabulary.h"

namespace vireon::models {

using detail::CacheFast;
using detail::DecodedGraph;
using detail::FastRecord;
using detail::InvalidEngine;
using detail::IsExpiringTemplate;
using detail::IsFast;
using detail::IsFinalStatus;
using detail::IsStandard;
using detail::RemoveCounters;
using detail::Rfc3339Now;
using detail::WithTable;
using detail::WithoutApps;
using storage::Param;

// The engine is ignored: the key comes from the uid alone, so a run of either engine has one
// status entry and the last writer wins.
Status SetExecutionStatusCache(const std::string& uid, std::string_view /*engine*/,
                               const std::string& status) {
  int64_t seconds = (status == utils::kStatusTodo || status == utils::kStatusDoing)
                        ? 0
                        : detail::FastLifetime();
  return utils::SetCacheValue(utils::GetExecutionStatusKey(uid), status, seconds);
}

Result<std::string> GetExecutionCacheStatus(const std::string& uid, std::string_view engine) {
  return RunStoreFor(engine).CachedStatus(uid);
}

namespace detail {

std::string StopRequestKey(const std::string& uid) { return "execution#stop#request#" + uid; }

}  // namespace detail

namespace {

constexpr int64_t kStopRequestSeconds = 24 * 3600;

}  // namespace

// Two entries are written because they live differently: the status can be overwritten by the next
// SetExecutionStatusCache of the run, say a node storing "doing", while the request mark has a key
// of its own and stays. Only the mark's result is returned; a failed status write is dropped.
Status RequestExecutionStop(const std::string& uid, std::string_view engine) {
  (void)SetExecutionStatusCache(uid, engine, std::string(utils::kStatusStop));
  return utils::SetCacheValue(detail::StopRequestKey(uid), std::string("1"), kStopRequestSeconds);
}

bool ExecutionStopRequested(const std::string& uid, std::string_view engine) {
  return RunStoreFor(engine).StopRequested(uid);
}

// Only an ended node (done, error or stop) has a cost. One still running, one lacking either time,
// and one whose times give no difference all count 0, so a sum over nodes needs no special cases.
int64_t RuntimeCost(const base::AppRuntimeData& rt) {
  if (rt.status != utils::kStatusDone && rt.status != utils::kStatusError &&
      rt.status != utils::kStatusStop) {
    return 0;
  }
  if (rt.start_at.empty() || rt.end_at.empty()) return 0;
  return detail::LocalDiffMs(rt.start_at, rt.end_at).value_or(0);
}

namespace detail {

void RemoveCounters(const std::string& uid, std::string_view engine) {
  (void)utils::InQueueAppInstCMapInt64().Remove(utils::GetExecutionInQueueAppInstCountKey(uid),
                                                engine);
  (void)utils::RunningAppInstCMapInt64().Remove(utils::GetExecutionRunningAppInstCountKey(uid),
                                                engine);
}

}  // namespace detail

ResumeResult ResumeWaitingNode(const std::string& user, const std::string& uid,
                               const std::string& node_id, int64_t index, int64_t loop_index) {
  ResumeResult r;
  // The caller need not know the engine. GetExecutionEngineById reads it from the execution table
  // and answers "fast" when it finds no row there, which is how a fast run's uid is recognised.
  r.engine = GetExecutionEngineById(user, uid);
  auto pushed = utils::QueuedWork(uid, r.engine)
                    .Push(FormatAppInstElement({user, uid, node_id, index, loop_index}), kAppInstQueue);
  r.count = std::move(pushed.count);
  r.pushed = std::move(pushed.status);
  // The node stays waiting if its element was not queued, so the failure is noted against the run
  // as well as handed back in pushed.
  if (!r.pushed.ok()) NoteUnstoredRun(user, uid, r.engine, "resume of its node " + node_id + ": " + r.pushed.message());
  return r;
}

namespace detail {

Status StoreFastRunStatus(const std::string& uid, const std::string& status, const ExecutionRuntime* record,
                          bool once, bool* won) {
  constexpr std::string_view engine = utils::kEngineFast;
  if (won) *won = true;
  const bool final_status = IsFinalStatus(status);
  // Without a record there is nothing to complete: the status cache is still set, the error is
  // returned, and *won keeps the true it was given above.
  auto fe = JobFastRecord(uid, record);
  if (!fe.ok()) {
    (void)SetExecutionStatusCache(uid, engine, status);
    return fe.status();
  }
  std::optional<Execution> snapshot;  // made only for the final status, as a copy at once
  std::shared_ptr<const base::WorkflowData> graph;
  std::shared_ptr<const detail::FastRun> instances;
  {
    // One lock covers both the test of completed and its setting further down, so of two nodes
    // finishing the run at once exactly one gets past the test when both pass once.
    std::lock_guard lock((*fe)->mu);
    if (once && final_status && (*fe)->completed) {
      if (won) *won = false;
      return {};
    }
    (void)SetExecutionStatusCache(uid, engine, status);
    Execution& e = (*fe)->record;
    e.Status = status;
    e.UpdateAt = Rfc3339Now();
    // A run that goes on is cached again for the full lifetime and leaves here; what follows is
    // for final statuses only.
    if (!final_status) {
      CacheFast(uid, *fe, detail::FastLifetime());
      log::Debug("[", uid, "] update execution cache status ", status, " in memeory");
      return {};
    }
    // Only the end time is taken from the job's runtime; the status stored is the argument.
    if (record) e.EndAt = record->EndAt;
    auto decoded = DecodedGraph(**fe);
    if (!decoded.ok()) {
      log::Error("GetExecutionById=>Unmarshal executionData ", engine, decoded.status());
      return decoded.status();
    }
    // Not merged: the graph the run started from (shared with the other runs of its text) and
    // its node instances (shared with the store) make the merged text when it is read.
    graph = *decoded;
    instances = JobFastRun(uid, record);
    (*fe)->instances = instances;
    (*fe)->apps_pending = true;
    (*fe)->completed = true;
    // The graph and the instances are already held above, so the text can go. clear() alone would
    // keep the string's capacity, hence the request to shrink it. apps_pending marks that the text
    // has to be made again for a reader.
    e.Apps.clear();
    e.Apps.shrink_to_fit();
    (*fe)->Recharge();
    // A finished run stays 30 seconds in the expiring store for late readers, instead of the full
    // lifetime.
    CacheFast(uid, *fe, 30);
    // Copied after Apps was emptied, so the copy carries no graph text; the log gets the graph and
    // the instances beside it.
    snapshot.emplace(e);
  }
  // From here on the record's lock is released, and the work uses only the snapshot and the shared
  // pointers.
  RemoveCounters(uid, engine);
  detail::FastRunFinished(uid);
  AddFastExecutionLogCache(std::move(*snapshot), true, std::move(graph), std::move(instances));
  log::Warn("[", uid, "] is finished with status:", status);
  log::Debug("[", uid, "] update execution cache status ", status, " in memeory");
  return {};
}

Status StoreStandardRunStatus(const std::string& user, const std::string& uid, const std::string& status,
                              const ExecutionRuntime* record, bool once, bool* won) {
  constexpr std::string_view engine = utils::kEngineStandard;
  if (won) *won = true;
  const bool final_status = IsFinalStatus(status);
  // A database that cannot be opened ends the call before the status cache is touched, unlike a
  // failed update below.
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  std::string table = utils::GetExecutionTableByUid(uid);
  // The first final status wins; a second completion of the same run changes nothing.
  const bool guard = once && final_status;
  const std::string cond = guard ? " and status not in (?,?,?)" : "";
  std::vector<Param> params;
  std::string sql;
  // With a record, the row takes record->Status, while the status argument feeds the cache and
  // decides whether the run is final. Callers must pass the same status in both.
  if (record) {
    // SQLite stamps update_at itself, in UTC with fractional seconds, so it binds three values;
    // the other dialect binds the time as a fourth. The order of params must follow the question
    // marks.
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
  // All three statements end in "where uid=?", so the condition can be appended to any of them and
  // its three values go last in params.
  if (guard) {
    sql += cond;
    params.insert(params.end(), {std::string(utils::kStatusDone), std::string(utils::kStatusError),
                                 std::string(utils::kStatusStop)});
  }
  auto r = (*db)->Exec(sql, params);
  // Example: the row says "done" and a second finisher brings "error". The condition matches no
  // row, affected_rows is 0, *won turns false, and the cache and counters stay as the first
  // finisher left them. A uid without a row ends the same way.
  if (r.ok() && guard && r->affected_rows == 0) {
    if (won) *won = false;
    return {};
  }
  (void)SetExecutionStatusCache(uid, engine, status);
  // Checked after the cache is set, so readers of the cache see the new status even when the row
  // was not updated. The counters are kept in that case.
  if (!r.ok()) return r.status();
  if (final_status) {
    RemoveCounters(uid, engine);
    if (auto pool = utils::RdsPool()) {
      std::string key = utils::GetExecutionKey(uid);
      auto v = utils::RedisGetText(*pool, key);
      // The run's Redis text is written back unchanged to give it a 30 second expiry; a missing or
      // empty one is left alone.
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

}  // namespace detail

Status UpdateExecutionStatus(const std::string& user, const std::string& uid,
                             const std::string& status, std::string_view engine,
                             const ExecutionRuntime* record) {
  // once is false on this path, so a final status is stored even over an earlier one. Callers that
  // must finish a run only once use the store functions directly.
  if (IsFast(engine)) return detail::StoreFastRunStatus(uid, status, record, false, nullptr);
  if (!IsStandard(engine)) {
    (void)SetExecutionStatusCache(uid, engine, status);
    return InvalidEngine();
  }
  return detail::StoreStandardRunStatus(user, uid, status, record, false, nullptr);
}

Status StoreNodeResult(ExecutionRuntime& record, base::AppData& node) {
  return RunStoreFor(record.Engine).StoreNodeResult(record, node);
}

Status ShortenWaitingNodeKeys(const ExecutionRuntime& record) {
  if (!detail::RedisInUse()) return {};
  // One waiting node is enough: CleanRedisCache goes through every node of the record, so the
  // search stops at the first match.
  for (const auto& [id, rt] : record.Runtimes) {
    if (IsExpiringTemplate(rt->template_) && rt->status == utils::kStatusDoing) {
      return CleanRedisCache(record, 5);
    }
  }
  return {};
}

// Deletes nothing: each node-instance key is read and set again with the same value and the given
// expiry. A failed key does not stop the rest, and the status returned is that of the last key
// handled, so a later success hides an earlier failure.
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
    // Runs over every index up to the last row's, not over the rows. With rows 0 and 2, keys 0, 1
    // and 2 are tried, and a key that is gone only sets NotFound.
    for (int64_t i = 0; i <= list->back().Index; ++i) {
      std::string key = utils::GetAppInstKey(record.User, record.Uid, node_id, i, rt->loop_index);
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
  // The list holds names of Redis keys; each one popped is then deleted. An error, an empty list
  // or an empty element ends the loop.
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
    // Only the statement's status is returned, so a uid that matches no row still counts as
    // success.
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
    (*fe)->Recharge();
    // A completed run is not cached again: that would replace its 30 seconds with the full
    // lifetime. Its output is still changed in the shared record.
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
    // The output is copied into the result before the lock is released, so a concurrent
    // SetExecutionOutput cannot change it halfway.
    std::lock_guard lock((*fe)->mu);
    return (*fe)->record.WorkflowOutput;
  }
  return InvalidEngine();
}

}  // namespace vireon::models
