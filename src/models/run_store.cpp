#include "models/run_store.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/app.h"
#include "env/settings.h"
#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst_rows.h"
#include "models/decoded_instances.h"
#include "models/delay.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"
#include "models/run_repair.h"
#include "models/wait.h"
#include "storage/database.h"
#include "utils/cache.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/snowflake.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::models {
namespace {

int64_t CountOr0(const Result<int64_t>& r) { return r.ok() ? *r : 0; }

// A cancelled rival's mark lasts as long as a stop request: past any start still to come.
constexpr int64_t kCancelMarkSeconds = 24 * 3600;
std::string CancelMarkKey(const std::string& uid, const std::string& node_id, int64_t index) {
  return "appinst#cancel#" + uid + "#" + node_id + "#" + std::to_string(index);
}

// The executor's form of a run's debug line: the parts joined without separators.
template <class... A>
void RunEndDebug(std::string_view uid, const A&... parts) {
  global::WorkflowJoined(log::Level::kDebug, uid, parts...);
}

// What both stores share: the steps the two engines take alike, and, for now, the calls still
// handed to a models function of their engine (an operation whose two sides moved into the
// stores, its engine branch gone from models, is not among those).
class EngineRunStore : public RunStore {
 public:
  explicit EngineRunStore(std::string_view engine) : engine_(engine) {}
  std::string_view Engine() const override { return engine_; }

  Status StoreNodeResult(ExecutionRuntime& run, base::AppData& node) const final {
    return StoreResult(run, node, true);
  }
  // The standard store writes the node's text, which takes the record from the node.
  Status StoreFinalNodeResult(ExecutionRuntime& run, base::AppData& node,
                              std::shared_ptr<const base::AppRuntimeData>* stored) const override {
    if (stored) stored->reset();
    return StoreResult(run, node, true);
  }
  Result<std::vector<AppInst>> GatewayRivals(const ExecutionRuntime& run, const std::string& gateway_id,
                                             const std::string& node_id) const override {
    return GetAppInstWithSameEventGatewayInDoingStatus(run.User, run.Uid, gateway_id, node_id);
  }
  // The mark goes first, where every server sees it: a rival's start written after the cancel
  // finds it (CancelledRival), one written before is cancelled here.
  Status CancelRival(const ExecutionRuntime& run, const AppInst& rival) const override {
    if (Status st = utils::SetCacheValue(CancelMarkKey(run.Uid, rival.NodeId, rival.Index), std::string("1"),
                                         kCancelMarkSeconds);
        !st.ok()) {
      return st;
    }
    return CancelAppInst(run.Uid, rival);
  }
  bool CancelledRival(const ExecutionRuntime& run, const base::AppData& node) const override {
    // The start first stored: a cancel that another process writes after this read lands on it.
    storage::DeferredWrites::AwaitThisThread();
    auto v = utils::GetCacheValueString(CancelMarkKey(run.Uid, node.inst_id, node.index));
    return v.ok() && !v->empty();
  }

  std::pair<int64_t, Status> DropDelays(const ExecutionRuntime& run, const std::string& node_id) const override {
    return DeleteAllDelayZSet(engine_, run.WorkflowId, run.Uid, node_id);
  }
  Status PushInstanceAgain(std::string_view element) const override {
    return utils::PushRunElement(element, kAppInstQueue, engine_);
  }
  void NoteUnstored(const ExecutionRuntime& run, const std::string& cause) const override {
    NoteUnstoredRun(run.User, run.Uid, engine_, cause);
  }

  utils::QueuedWork Queued(const std::string& uid) const override { return utils::QueuedWork(uid, engine_); }
  Result<int64_t> RunningUp(const std::string& uid) const override {
    return utils::RunningAppInstCMapInt64().Incr(utils::GetExecutionRunningAppInstCountKey(uid), engine_);
  }
  Result<int64_t> RunningDown(const std::string& uid) const override {
    return utils::RunningAppInstCMapInt64().Decr(utils::GetExecutionRunningAppInstCountKey(uid), engine_);
  }
  Result<int64_t> RunningCount(const std::string& uid) const override {
    return utils::RunningAppInstCMapInt64().Get(utils::GetExecutionRunningAppInstCountKey(uid), engine_);
  }
  Result<int64_t> QueuedCount(const std::string& uid) const override {
    return utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid), engine_);
  }

  // A fast run lives on one server, but its stop may be asked of any: both engines keep the
  // stop mark and the status cache where every server sees them (Redis when in use).
  bool StopRequested(const std::string& uid) const final {
    auto v = utils::GetCacheValueString(detail::StopRequestKey(uid));
    return v.ok() && !v->empty();
  }
  Result<std::string> CachedStatus(const std::string& uid) const final {
    auto v = utils::GetCacheValue(utils::GetExecutionStatusKey(uid));
    if (!v.ok()) return v.status();
    return utils::ValueText(*v);
  }

  // The rules of both engines (models/run_end.h); the stored instances are asked by the
  // engine's store (HasWaitingInstance).
  bool DecideRunEnd(ExecutionRuntime& record, const RunEndRule& rule) const final {
    // Unsettled, an open run stays open: its counters need not be read.
    if (!rule.settle && record.Status == utils::kStatusDoing) return false;
    auto q = QueuedCount(record.Uid);
    auto r = RunningCount(record.Uid);
    if (rule.settle) {
      RunEndDebug(record.Uid, record.Uid, " running app_inst:", CountOr0(r), ", inqueue app_inst:", CountOr0(q),
                  ", e1:", ErrText(r.status()), ", e2:", ErrText(q.status()));
      // Settled only on counters read: an unread one may hide work still to come.
      if (r.ok() && q.ok() && *r <= 0 && *q <= 0) {
        record.EndAt = utils::FormatLocalTimeMs(utils::Now());
        if (rule.stopped && record.Status != utils::kStatusError) {
          record.Status = std::string(utils::kStatusStop);
        } else if (record.Status == utils::kStatusDoing || record.Status == utils::kStatusTodo) {
          const bool failed = record.ErrorTriggerRan || (rule.failed_branch && rule.failed_branch());
          record.Status = std::string(failed ? utils::kStatusError : utils::kStatusDone);
        }
        RunEndDebug(record.Uid, "execution execute finished, set ", record.Status, " status!");
      }
    }
    if (record.Status == utils::kStatusDoing) return false;
    int64_t queued = q.ok() ? *q : 0, running = r.ok() ? *r : 0;
    RunEndDebug(record.Uid, record.Uid, " inqueue app_inst:", queued, ", running app_inst:", running,
                ", e1:", q.status().message(), ", e2:", r.status().message());
    if (queued > 0 || running > 0) return false;
    // A node that waits for an outside event keeps the run open, unless it was stopped.
    for (const auto& [id, rt] : record.Runtimes) {
      if (record.Status == utils::kStatusStop) break;
      if (detail::IsWaitingTemplate(rt->template_) && rt->status == utils::kStatusDoing) {
        record.Status = std::string(utils::kStatusDoing);
      }
    }
    // This task's records can be older than a sibling's: a node that went on to wait, and whose
    // task ended first, still reads "todo" here. The stored instances tell.
    if (rule.may_wait && record.Status != utils::kStatusStop && record.Status != utils::kStatusDoing) {
      auto waiting = HasWaitingInstance(record);
      if (waiting.ok() && *waiting) record.Status = std::string(utils::kStatusDoing);
    }
    if (record.Status == utils::kStatusDone) {
      auto cached = CachedStatus(record.Uid);
      if (cached.ok() && *cached == utils::kStatusStop) record.Status = std::string(utils::kStatusStop);
    }
    return true;
  }

  // The end's status is stored by the engine's store (StoreEndStatus); the listeners run for
  // the one caller that stored a final status.
  Status StoreRunEnd(ExecutionRuntime& run, const RunEndListeners& ends) const final {
    bool won = true;
    Status result = StoreEndStatus(run, &won);
    if (!result.ok()) NoteUnstoredRun(run.User, run.Uid, run.Engine, result.message());
    if (won && detail::IsFinalStatus(run.Status)) {
      if (Status st = ends.Notify(run); !st.ok()) result = st;
    }
    return result;
  }

 protected:
  // The steps both engines take; the instance itself is written by the engine's store
  // (WriteInstance). A write that failed is noted for the repair of stranded runs. keep: the
  // node's runtime takes the record. stored: the record's parameters and output move into the
  // stored instance (StoreFinalNodeResult).
  Status StoreResult(ExecutionRuntime& run, base::AppData& node, bool keep,
                     std::shared_ptr<const base::AppRuntimeData>* stored = nullptr) const {
    Status result;
    auto it = run.Runtimes.find(node.inst_id);
    if (it != run.Runtimes.end()) {
      base::AppRuntimeData& record = it->second.Edit();
      record.index = node.index;
      int64_t cost = RuntimeCost(record);
      if (cost != 0) record.cost = cost;
      if (keep) node.runtime = record;
      result = stored ? WriteMovedInstance(run, node, record, cost, stored)
                      : WriteInstance(run, node, &record, record.status, cost);
      if (!result.ok()) NoteUnstoredRun(run.User, run.Uid, run.Engine, result.message());
      // A chat-reply wait ends with its node instance, so the bot and receiver are free again.
      if (detail::ClosesReplyWait(record.template_) &&
          (detail::IsFinalStatus(record.status) || record.status == utils::kStatusCancel ||
           record.status == utils::kStatusIgnore)) {
        (void)CloseWaitForReplyAppInst(run.Uid, node.inst_id, node.index, node.loop_index);
      }
    } else {
      result = WriteInstance(run, node, node.runtime ? &*node.runtime : nullptr,
                             node.runtime ? node.runtime->status : std::string(), 0);
      if (!result.ok()) NoteUnstoredRun(run.User, run.Uid, run.Engine, result.message());
    }
    if (Status st = ShortenWaitingNodeKeys(run); !st.ok()) result = st;
    return result;
  }
  // The node's instance with its runtime record (null: none), its status and its cost.
  virtual Status WriteInstance(const ExecutionRuntime& run, const base::AppData& node,
                               const base::AppRuntimeData* runtime, const std::string& status,
                               int64_t cost) const = 0;
  // The same with the record's parameters and output moved into the instance, which *stored
  // then reads (StoreFinalNodeResult); a store that keeps no record copies it.
  virtual Status WriteMovedInstance(const ExecutionRuntime& run, const base::AppData& node,
                                    base::AppRuntimeData& runtime, int64_t cost,
                                    std::shared_ptr<const base::AppRuntimeData>* stored) const {
    stored->reset();
    return WriteInstance(run, node, &runtime, runtime.status, cost);
  }
  // Whether an instance of the run, as stored, waits for an outside event ("doing" in a node
  // that awaits one).
  virtual Result<bool> HasWaitingInstance(const ExecutionRuntime& run) const = 0;
  // Stores the run's end once: *won tells whether this caller stored it.
  virtual Status StoreEndStatus(const ExecutionRuntime& run, bool* won) const = 0;

 private:
  std::string_view engine_;
};

// A run's rows in SQL, its counters, marks and node keys in Redis or their in-process stand-ins.
class StandardRunStore final : public EngineRunStore {
 public:
  StandardRunStore() : EngineRunStore(utils::kEngineStandard) {}

  // The row takes the description's text; the table's unique key refuses a repeat. The
  // description is kept decoded beside its text for the run's node jobs (decoded_instances.h).
  Status AddInstance(AppInst row, const base::AppData& described, const ExecutionRuntime*) const override {
    row.Apps = json::Dump(described);
    Status st = detail::InsertAppInstRow(row);
    if (st.ok()) {
      detail::KeepWrittenInstance(row.ExecutionUid, row.NodeId, row.Index, row.LoopIndex, row.Apps, described);
    }
    return st;
  }
  bool FirstToQueue(const ExecutionRuntime&, const std::string&, int64_t, int64_t) const override {
    return true;
  }
  ScheduledDelay ScheduleDelay(const ExecutionRuntime&, const base::AppData&,
                               base::IDelayApp& node) const override {
    base::DelayAdded r = node.AddDelayZSet();
    // The counts are only logged: the delay node answers 0 for both when it scheduled.
    return {r.status, "add delay zset success:" + std::to_string(r.added) + ", fail:" + std::to_string(r.failed) +
                          ", result:" + (r.status.ok() ? std::string("<nil>") : r.status.message())};
  }
  Result<std::vector<std::string>> FailedNodeIds(const ExecutionRuntime& run) const override {
    return InstanceColumn(run, "node_id", utils::kStatusError);
  }
  Result<AppInst> LastIndex(const ExecutionRuntime& run, const std::string& node_id) const override {
    return detail::LastAppInstRow(run.User, run.WorkflowId, run.Uid, node_id);
  }
  // Every turn of a loop is a row of the index.
  int64_t LoopCount(const ExecutionRuntime& run, const std::string& node_id, int64_t index) const override {
    return detail::CountAppInstRows(run.User, run.Uid, node_id, index);
  }
  // Every row of the run in one statement rather than one per node; a text this process wrote
  // reads as kept (decoded_instances.h).
  std::vector<StoredInstance> StoredInstances(const std::string& user, const std::string& uid,
                                              const std::vector<const base::AppData*>& nodes) const override {
    std::vector<StoredInstance> out(nodes.size());
    if (nodes.empty()) return out;
    auto rows = GetAppInstListsOfExecution(user, uid);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!rows.ok()) {
        out[i].read = rows.status();
        continue;
      }
      const base::AppData& node = *nodes[i];
      auto it = rows->find(node.inst_id);
      if (it == rows->end()) continue;
      for (const AppInst& a : it->second) {
        if (a.Index != node.index || a.LoopIndex != node.loop_index) continue;
        auto app = detail::DecodeInstance(uid, a.NodeId, a.Index, a.LoopIndex, a.Apps, false);
        if (app.ok()) out[i].app = std::move(*app);
        else out[i].decoded = app.status();
        break;
      }
    }
    return out;
  }

 protected:
  // The row gets the description's text (empty when it cannot be made). A text that a later
  // job of the run reads (not the "doing" of a node that runs now, which its result replaces)
  // is kept decoded beside it, before the write: a reading is kept by its text, so a row whose
  // write failed (its text another) never reads as it. Inside a node job (models::JobWrites) the
  // write is not waited for, and its failure is noted when the job's writes settle.
  Status WriteInstance(const ExecutionRuntime& run, const base::AppData& node, const base::AppRuntimeData*,
                       const std::string& status, int64_t cost) const override {
    auto text = json::Marshal(node);
    if (text.ok() && status != utils::kStatusDoing) {
      detail::KeepWrittenInstance(run.Uid, node.inst_id, node.index, node.loop_index, *text, node);
    }
    return detail::UpdateAppInstRow(
        run.User, run.WorkflowId, run.Uid, node.inst_id, node.index, node.loop_index, status,
        text.ok() ? std::move(*text) : std::string(), cost, global::LocalIp,
        [user = run.User, uid = run.Uid](const Status& st) {
          NoteUnstoredRun(user, uid, utils::kEngineStandard, st.message());
        });
  }
  // A waiting node's keys in Redis (when in use) are cut to a few seconds once it waits.
  Status ShortenWaitingNodeKeys(const ExecutionRuntime& run) const override {
    return models::ShortenWaitingNodeKeys(run);
  }
  Result<bool> HasWaitingInstance(const ExecutionRuntime& run) const override {
    auto templates = InstanceColumn(run, "template", utils::kStatusDoing);
    if (!templates.ok()) return templates.status();
    return std::any_of(templates->begin(), templates->end(), detail::IsWaitingTemplate);
  }
  // Once ended, the run's node jobs are over: their decoded descriptions go.
  Status StoreEndStatus(const ExecutionRuntime& run, bool* won) const override {
    Status st = detail::StoreStandardRunStatus(run.User, run.Uid, run.Status, &run, true, won);
    if (*won && detail::IsFinalStatus(run.Status)) detail::DropDecodedRun(run.Uid);
    return st;
  }

 private:
  // One column of the run's instance rows in the status.
  static Result<std::vector<std::string>> InstanceColumn(const ExecutionRuntime& run, const std::string& column,
                                                         std::string_view status) {
    auto db = detail::UserDb(run.User);
    if (!db.ok()) return db.status();
    auto rows = (*db)->Query(detail::WithTable("select " + column + " from %s where execution_uid=? and status=?",
                                               utils::GetAppInstTableByUid(run.Uid)),
                             {run.Uid, std::string(status)});
    if (!rows.ok()) return rows.status();
    std::vector<std::string> values;
    for (const auto& r : *rows) values.push_back(r.Text(column));
    return values;
  }
};

// A run in the process's memory only.
class FastRunStore final : public EngineRunStore {
 public:
  FastRunStore() : EngineRunStore(utils::kEngineFast) {}

  // The record is written from the run's runtimes: the node's own is not needed.
  Status StoreFinalNodeResult(ExecutionRuntime& run, base::AppData& node,
                              std::shared_ptr<const base::AppRuntimeData>* stored) const override {
    return StoreResult(run, node, false, stored);
  }

  // The record as it is: most versions of an instance are replaced before anyone reads their
  // text, so none is made unless a reader asks for it. Its definition is the run's graph's node
  // when that is the same (the engine describes a queued node from it), so that a kept run holds
  // no copy of its nodes' definitions.
  Status AddInstance(AppInst row, const base::AppData& described, const ExecutionRuntime* job) const override {
    auto node = detail::FastGraphNode(row.ExecutionUid, described.inst_id, job);
    auto run = detail::JobFastRun(row.ExecutionUid, job);
    detail::FastAdd(std::make_shared<FastAppInst>(std::move(row), described, std::move(node), 0), std::move(run));
    return {};
  }

  ScheduledDelay ScheduleDelay(const ExecutionRuntime& run, const base::AppData& succ,
                               base::IDelayApp& node) const override {
    DelayAppinstQueue row;
    row.Index = succ.index;
    row.LoopIndex = succ.loop_index;
    row.ExecutionUid = run.Uid;
    row.WorkflowId = run.WorkflowId;
    row.WorkflowUser = run.User;
    row.AppInstId = succ.inst_id;
    row.Name = succ.name;
    row.Ts = std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count() +
             node.IntervalSeconds();
    row.Engine = run.Engine;
    auto added = AddDelayAppinstQueue(row);
    return {added.status(), added.ok() ? std::string("<nil>") : added.status().message()};
  }
  bool FirstToQueue(const ExecutionRuntime& run, const std::string& node_id, int64_t index,
                    int64_t loop_index) const override {
    const std::string key = "appinst#dup#" + run.Uid + "#" + node_id + "#" + std::to_string(index) + "#" +
                            std::to_string(loop_index);
    std::lock_guard lock(join_marks_mu_);
    if (utils::MemoryCacheGet(key)) return false;
    utils::MemoryCacheSet(key, std::string("1"), env::RunTimeCmdFlag.FastWorkflowMaxExecTime);
    return true;
  }
  Result<std::vector<std::string>> FailedNodeIds(const ExecutionRuntime& run) const override {
    std::vector<std::string> ids;
    if (auto table = detail::JobFastRun(run.Uid, &run)) {
      table->AnyOf([&](const FastAppInst& e) {
        if (e.Current()->status == utils::kStatusError) ids.push_back(e.Fixed().NodeId);
        return false;
      });
    }
    return ids;
  }
  // The last of the node's instances from index 0 up to the first one missing.
  Result<AppInst> LastIndex(const ExecutionRuntime& run, const std::string& node_id) const override {
    auto list = GetFastAppInstList(run.Uid, node_id);
    if (list.empty()) return Status::NotFound("not found");
    return list.back()->Full();
  }
  // The turns of the index from 0 up to the first one missing.
  int64_t LoopCount(const ExecutionRuntime& run, const std::string& node_id, int64_t index) const override {
    auto table = detail::JobFastRun(run.Uid, &run);
    return table ? table->Loops(node_id, index) : 0;
  }
  // The instances kept decoded, all read at once: the branches that reach a join together
  // would otherwise queue on the run's table once per predecessor.
  std::vector<StoredInstance> StoredInstances(const std::string&, const std::string& uid,
                                              const std::vector<const base::AppData*>& nodes) const override {
    std::vector<StoredInstance> out(nodes.size());
    const auto found = GetFastAppInsts(uid, nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (found[i]) out[i].app = found[i]->App(&out[i].decoded);
    }
    return out;
  }

 protected:
  // The record as it is, kept decoded.
  Status WriteInstance(const ExecutionRuntime& run, const base::AppData& node, const base::AppRuntimeData* runtime,
                       const std::string& status, int64_t cost) const override {
    return UpdateFastAppInst(run.Uid, node, runtime, status, cost, global::LocalIp,
                             detail::JobFastRun(run.Uid, &run));
  }
  // The heavy parts of the record (its parameters and output) move, the rest is copied: the run's
  // record still answers its status, template and times. Back in place when nothing was stored.
  Status WriteMovedInstance(const ExecutionRuntime& run, const base::AppData& node, base::AppRuntimeData& runtime,
                            int64_t cost, std::shared_ptr<const base::AppRuntimeData>* stored) const override {
    base::AppRuntimeData whole = runtime.Scalars();
    whole.parameters = std::move(runtime.parameters);
    whole.output = std::move(runtime.output);
    whole.start_at = runtime.start_at;
    whole.end_at = runtime.end_at;
    runtime.parameters = nullptr;
    runtime.output.reset();
    Status st = UpdateFastAppInst(run.Uid, node, std::move(whole), runtime.status, cost, global::LocalIp, stored,
                                  detail::JobFastRun(run.Uid, &run));
    if (!*stored) {
      runtime.parameters = std::move(whole.parameters);
      runtime.output = std::move(whole.output);
    }
    return st;
  }
  // A fast run's instances keep no keys in Redis.
  Status ShortenWaitingNodeKeys(const ExecutionRuntime&) const override { return {}; }
  Result<bool> HasWaitingInstance(const ExecutionRuntime& run) const override {
    auto table = detail::JobFastRun(run.Uid, &run);
    return table && table->AnyOf([](const FastAppInst& e) {
      return e.Current()->status == utils::kStatusDoing && detail::IsWaitingTemplate(e.Fixed().Template);
    });
  }
  Status StoreEndStatus(const ExecutionRuntime& run, bool* won) const override {
    return detail::StoreFastRunStatus(run.Uid, run.Status, &run, true, won);
  }

 private:
  mutable std::mutex join_marks_mu_;  // a mark's read and write are one step
};

}  // namespace

const RunStore& RunStoreFor(std::string_view engine) {
  static const StandardRunStore standard;
  static const FastRunStore fast;
  if (engine == utils::kEngineFast) return fast;
  return standard;
}

}  // namespace vireon::models
