#include "tasks/jobs.h"

#include <chrono>

#include "base/app.h"
#include "engine/executor.h"
#include "engine/node_types.h"
#include "engine/sleeper.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/run_end.h"
#include "models/run_repair.h"
#include "models/run_store.h"
#include "models/statistic.h"
#include "pkg/lock/lock.h"
#include "tasks/consumers.h"
#include "utils/concurrent_maps.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::tasks {
namespace {

// Gives the slot back when the job ends, whichever way.
class SlotGuard {
 public:
  explicit SlotGuard(SlotQueue& slots) : slots_(slots) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { slots_.Release(); }

 private:
  SlotQueue& slots_;
};

// A run whose start failed half-way must not look pending for ever: it ends "error", and a
// standard run keeps the cause on its node instances (or its start node). A run that cannot be
// written now is ended by the repair once the database answers. On either engine the end is
// followed by the run's end listeners (a synchronous caller hears it at once).
void MarkStartFailed(const models::RunEndListeners& ends, const base::WorkflowData& graph, std::string_view engine,
                     const Status& cause) {
  const std::string text = "start of execution failed: " + ErrText(cause);
  models::ExecutionRuntime rt;
  rt.Uid = graph.uid;
  rt.User = graph.user;
  rt.WorkflowId = graph.workflow_id;
  rt.Engine = std::string(engine);
  rt.Status = std::string(utils::kStatusError);
  rt.Error = text;
  rt.EndAt = utils::FormatLocalTime(utils::Now());
  if (engine == utils::kEngineStandard) {
    models::Execution ended_run;
    auto ended = models::EndUnfinishedRun(graph.user, graph.uid, text, &ended_run);
    global::WorkflowError(graph.uid, text + ", set status error:" + ErrText(ended.status()));
    if (!ended.ok()) {
      models::NoteUnstoredRun(graph.user, graph.uid, engine, text);
      return;
    }
    // A run ended elsewhere meanwhile (stopped, say) had its listeners there.
    if (ended_run.Uid.empty()) return;
    rt.PUid = ended_run.PUid;
    (void)ends.Notify(rt);
    return;
  }
  if (auto run = models::GetExecutionById(graph.user, graph.uid, engine); run.ok()) rt.PUid = run->PUid;
  Status st = models::RunStoreFor(engine).StoreRunEnd(rt, ends);
  global::WorkflowError(graph.uid, text + ", set status error:" + ErrText(st));
}

// The start node's queued count, raised by the execution job: moved back (Back, or when it
// goes away) unless the start instance was queued (Keep).
class QueuedCount {
 public:
  QueuedCount(std::string uid, std::string engine) : uid_(std::move(uid)), engine_(std::move(engine)) {}
  QueuedCount(const QueuedCount&) = delete;
  QueuedCount& operator=(const QueuedCount&) = delete;
  ~QueuedCount() { Back(); }
  void Back() {
    if (!raised_) return;
    raised_ = false;
    auto after = utils::QueuedWork(uid_, engine_).Lower();
    global::WorkflowDebug(uid_, "DECR inqueue appinst, after:" + std::to_string(after.ok() ? *after : 0) +
                                    ", " + ErrText(after.status()));
  }
  void Keep() { raised_ = false; }

 private:
  std::string uid_;
  std::string engine_;
  bool raised_ = true;
};

// The cluster-wide lock of a node type that takes one when its lock flag is set, held from
// the first success to the end of the job. Renewed while held, so a run longer than its
// time-out stays exclusive; a holder that dies lets it lapse after the time-out. Waited for
// a bounded number of attempts, since the job holds its consumer's slot meanwhile.
class NodeLock {
 public:
  NodeLock(int64_t workflow_id, const base::AppData& node) {
    if (!engine::NodeTypeOf(node.template_).node_lock || !node.enable_distributed_lock) return;
    const std::string key = "rdl#" + std::to_string(workflow_id) + "#" + node.inst_id;
    lock_ = lock::NewDistributedLock(lock::DefaultLockKind(), key, lock::NewLockToken(),
                                     kNodeLockSeconds, true);
    if (!lock_) return;
    Status st = lock::LockWithRetry(*lock_, kNodeLockAttempts,
                                    std::chrono::milliseconds(kNodeLockPollMs), &engine::SleepMs);
    if (!st.ok()) {
      lock_.reset();
      error_ = "lock " + key + " not had after " + std::to_string(kNodeLockAttempts) +
               " attempts:" + ErrText(st);
    }
  }
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  ~NodeLock() {
    if (lock_) (void)lock_->UnLock();
  }
  // Empty when the job may run the node.
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<lock::IDistributedLock> lock_;
  std::string error_;
};

// A node instance the job drops still leaves its queue: its count goes, and the run ends
// "error" once nothing of it is running or queued, instead of staying "doing" for ever.
void DropInstance(const models::RunStore& store, const models::RunEndListeners& ends, models::ExecutionRuntime& record,
                  const std::string& why) {
  (void)store.Queued(record.Uid).Lower();
  record.Status = std::string(utils::kStatusError);
  if (record.Error.empty()) record.Error = why;
  record.EndAt = utils::FormatLocalTimeMs(utils::Now());
  if (store.DecideRunEnd(record, {})) (void)store.StoreRunEnd(record, ends);
  (void)store.ShortenWaitingNodeKeys(record);
}

// A node instance that cannot be run fails as its node: its record takes the error, then
// it is dropped as above.
void FailInstance(const models::RunStore& store, const models::RunEndListeners& ends, models::ExecutionRuntime& record,
                  base::AppData& node, const std::string& why) {
  global::WorkflowError(record.Uid, "execute " + node.ToStringDesc() + " error:" + why);
  models::NodeRecord& slot = record.Runtimes[node.inst_id];
  if (node.runtime) slot = *node.runtime;
  base::AppRuntimeData& e = slot.Edit();
  e.template_ = node.template_;
  e.name = node.name;
  e.end_at = utils::FormatLocalTimeMs(utils::Now());
  e.error = why;
  e.status = std::string(utils::kStatusError);
  (void)store.StoreNodeResult(record, node);
  DropInstance(store, ends, record, why);
}

// A node instance taken whose run could not be read: back onto its queue after a pause, its
// queued count unchanged (it still counts as queued). One that cannot be pushed back either is
// noted for the repair, which ends its run once the database answers.
void RequeueUnread(const std::string& user, const std::string& uid, std::string_view engine,
                   const base::AppData& node) {
  engine::SleepMs(kUnreadRequeuePauseMs);
  Status st = utils::PushRunElement(
      models::FormatAppInstElement({user, uid, node.inst_id, node.index, node.loop_index}),
      models::kAppInstQueue, engine);
  global::WorkflowWarn(uid, "re-queue unread " + node.ToStringDesc() + ", err:" + ErrText(st));
  if (!st.ok()) models::NoteUnstoredRun(user, uid, engine, "re-queue " + node.ToStringDesc() + ": " + st.message());
}

}  // namespace

Status executionJob(const models::RunEndListeners& ends, base::WorkflowData& graph, std::string_view engine,
                    SlotQueue& slots) {
  SlotGuard slot(slots);
  const std::string& uid = graph.uid;
  models::RunJobScope in_flight(uid);
  auto found = base::StartAppIndex(graph.apps, graph.start_app_inst_id);
  if (!found.ok()) {
    log::Error("consumeExecution=>GetStartApp error", found.status());
    MarkStartFailed(ends, graph, engine, found.status());
    return found.status();
  }
  // Changed where it is, not copied: the graph is the job's own.
  base::AppData* start = &graph.apps[*found];
  global::WorkflowJoined(log::Level::kDebug, uid, "Get start app, name:", graph.name, ", template:",
                         start->name, "(", start->template_, ")");
  auto queued = utils::QueuedWork(uid, graph.engine).Raise();
  global::WorkflowJoined(log::Level::kDebug, uid, "INCR inqueue appinst, after:",
                         queued.ok() ? *queued : 0, ", ", ErrText(queued.status()));
  if (!queued.ok()) {
    MarkStartFailed(ends, graph, engine, queued.status());
    return queued.status();
  }
  QueuedCount count(uid, graph.engine);
  // Any failure from here: the count goes back first, then the run ends "error".
  auto fail = [&](const Status& st) {
    count.Back();
    MarkStartFailed(ends, graph, engine, st);
    return st;
  };
  auto taken = models::MarkExecutionTaken(graph.user, uid, engine);
  global::WorkflowJoined(log::Level::kDebug, uid, "update execution status:doing, engine:", engine, ", ",
                         ErrText(taken.status()));
  if (!taken.ok()) return fail(taken.status());
  if (!*taken) {
    // Ended while it waited (stopped, or cleaned up after its node's process ended).
    count.Back();
    global::WorkflowWarn(uid, "execution has already ended, not started");
    return Status::Error("execution has already ended");
  }
  // The start instance is queued under index 0: a graph stored with other indexes (before
  // they were cleared on receipt) must not leave its row where the queue element is not.
  start->index = 0;
  start->loop_index = 0;
  // Its parameters resolve into its definition's runtime parameters; a definition without any
  // (the editor saves none) starts, as every queued successor does, from a copy of its own.
  base::AppRuntimeData& runtime = start->runtime ? *start->runtime : start->runtime.emplace();
  runtime.index = 0;
  runtime.loop_index = 0;
  if (runtime.status.empty()) runtime.status = std::string(utils::kStatusTodo);
  if (!runtime.parameters.is_object() || runtime.parameters.empty()) runtime.parameters = start->parameters;
  models::AppInst row;
  row.Index = start->index;
  row.ExecutionUid = uid;
  row.WorkflowId = graph.workflow_id;
  row.NodeId = start->inst_id;
  row.Name = start->name;
  row.Desc = start->desc;
  row.Template = start->template_;
  row.User = graph.user;
  row.Status = std::string(utils::kStatusTodo);
  Status st = models::RunStoreFor(engine).AddInstance(std::move(row), *start);
  global::WorkflowJoined(log::Level::kDebug, uid, "add start app([", start->index, "] ",
                         start->template_, "-", start->name, "), err:", ErrText(st));
  if (!st.ok()) return fail(st);
  st = utils::PushRunElement(models::FormatAppInstElement({graph.user, uid, start->inst_id, 0, 0}),
                             models::kAppInstQueue, engine);
  if (!st.ok()) {
    global::WorkflowError(uid, ">>> push start " + start->ToStringDesc() + " to appinst queue:" +
                                   std::string(models::kAppInstQueue) + ", err:" + st.message());
    return fail(st);
  }
  count.Keep();
  global::WorkflowWarn(uid, "start to execute err:<nil>");
  return {};
}

models::ExecutionRuntime BuildExecutionRuntime(const models::Execution& e,
                                               const std::shared_ptr<const base::WorkflowData>& graph,
                                               int64_t* fast_cost_ms, std::vector<models::NodeRecord>* merged) {
  models::ExecutionRuntime rt;
  rt.PUid = e.PUid;
  rt.Uid = e.Uid;
  rt.WorkflowId = e.WorkflowId;
  rt.User = e.User;
  rt.Executor = e.Executor;
  rt.Status = e.Status;
  rt.Engine = e.Engine;
  int64_t cost = 0;
  const size_t nodes = graph ? graph->apps.size() : 0;
  for (size_t i = 0; i < nodes; ++i) {
    const base::AppData& app = graph->apps[i];
    // The merged record, when given, is moved in; else the graph's own is shared with the graph.
    models::NodeRecord* from_merge =
        merged && i < merged->size() && (*merged)[i].has_value() ? &(*merged)[i] : nullptr;
    const base::AppRuntimeData* read = from_merge ? &**from_merge : app.runtime ? &*app.runtime : nullptr;
    // A record without a status holds only its definition's runtime parameters: the node has
    // not run in this execution.
    if (!read || read->status.empty()) continue;
    auto placed = from_merge
                      ? rt.Runtimes.insert_or_assign(app.inst_id, std::move(*from_merge))
                      : rt.Runtimes.insert_or_assign(
                            app.inst_id, models::NodeRecord(std::shared_ptr<const base::AppRuntimeData>(graph, read)));
    models::NodeRecord& r = placed.first->second;
    if (e.Engine == utils::kEngineFast) cost += r->cost;
    // Written only where the record names its node otherwise (one queued, not yet run).
    if (r->template_ != app.template_ || r->name != app.name) {
      base::AppRuntimeData& named = r.Edit();
      named.template_ = app.template_;
      named.name = app.name;
    }
    if (r->status == utils::kStatusError &&
        (app.error_handler.operation == "throw" || app.error_handler.operation == "retry")) {
      rt.Error = r->error;
    }
    // A graph may carry a "todo" record per node (saved before records were cleared on
    // receipt): only a record that moved on means the error trigger ran.
    if (engine::NodeTypeOf(app.template_).error_trigger && r->status != utils::kStatusTodo) {
      rt.ErrorTriggerRan = true;
    }
  }
  if (fast_cost_ms) *fast_cost_ms = cost;
  return rt;
}

Status appInstJob(const models::RunEndListeners& ends, const std::string& user, const std::string& execution_uid,
                  std::string_view engine, base::AppData node, SlotQueue& slots, models::RunInstanceRows* rows) {
  SlotGuard slot(slots);
  models::RunJobScope in_flight(execution_uid);
  auto execution = models::GetExecutionForJob(user, execution_uid, engine, rows);
  if (!execution.ok()) {
    global::WorkflowError(execution_uid,
                          "consumeAppInst=>GetExecutionByIdFromDB, error:" + execution.status().message());
    // Taken off its queue, the instance is not dropped while its run may still be read: it goes
    // back after a pause (the store may be down for a while).
    if (!execution.status().IsNotFound()) RequeueUnread(user, execution_uid, engine, node);
    return execution.status();
  }
  // The node's run counts in the workflow statistics whatever becomes of it.
  (void)models::IncrAppInst(execution->record.WorkflowId, node.inst_id);
  const base::WorkflowData& graph = *execution->graph;
  int64_t cost = 0;
  models::ExecutionRuntime record =
      BuildExecutionRuntime(execution->record, execution->graph, &cost, &execution->runtimes);
  // The trigger nodes answer these: the record's own, moved.
  record.Trigger = base::RunTrigger{std::move(execution->record.TriggerData), std::move(execution->record.Mode)};
  record.Fast = std::move(execution->fast);
  record.FastInstances = std::move(execution->instances);
  // The run's store, chosen once: every step below asks it, not the engine's name.
  const models::RunStore& store = models::RunStoreFor(record.Engine);
  if (record.Engine == utils::kEngineFast && cost > kFastBudgetMs) {
    const std::string text = "cost:" + std::to_string(cost) + " more than 1min";
    global::WorkflowError(execution_uid, text);
    DropInstance(store, ends, record, text);
    return Status::Error(text);
  }
  NodeLock lock(record.WorkflowId, node);
  if (!lock.error().empty()) {
    FailInstance(store, ends, record, node, lock.error());
    return Status::Error(lock.error());
  }
  engine::RunNodeInstance(store, ends, record, graph, node);
  return {};
}

Status RunExecutionJob(const models::RunEndListeners& ends, base::WorkflowData data, std::string engine, Slot slot) {
  SlotAs<SlotQueue> slots(std::move(slot));
  return executionJob(ends, data, engine, slots);
}

Status RunAppInstJob(const models::RunEndListeners& ends, std::string user, std::string execution_uid,
                     std::string engine, base::AppData&& app, models::RunInstanceRows* rows, Slot slot) {
  SlotAs<SlotQueue> slots(std::move(slot));
  return appInstJob(ends, user, execution_uid, engine, std::move(app), slots, rows);
}

}  // namespace vireon::tasks
