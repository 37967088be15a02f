// The second half of one node-instance run: the success record, the cancellation of the
// rivals of an event gateway, the choice of successors with their indexes, the join rules,
// the queuing (or delaying) of each successor, and the instance's part in deciding the run's end.

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "engine/factory.h"
#include "engine/executor.h"
#include "engine/node_types.h"
#include "engine/run_state.h"
#include "models/app_inst.h"
#include "models/approval.h"
#include "models/delay.h"
#include "models/run_end.h"
#include "utils/queue.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::engine {
namespace {

using detail::RunState;
using detail::ValueOr0;

// A parameter in its default text form: texts as they are, a missing value as "<nil>".
std::string ParamText(const base::Json& params, const char* key) {
  if (!params.is_object()) return "<nil>";
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : json::Dump(*it);
}

// The value under a key of an output record, matching the key without regard to case.
const base::Json* FieldFold(const base::Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

int64_t StatusOf(const base::Json* v) {
  if (!v || !v->is_number()) return 0;
  return v->is_number_integer() ? v->get<int64_t>() : static_cast<int64_t>(v->get<double>());
}

void CancelRivals(RunState& s) {
  auto rivals = s.store.GatewayRivals(s.ex, s.node.event_gateway, s.node.inst_id);
  if (!rivals.ok()) return;
  for (const models::AppInst& x : *rivals) {
    Status st = s.store.CancelRival(s.ex, x);
    detail::Debug(s, "cancel ", x.ToStringDesc(), " ", detail::ErrText(st));
    if (auto it = s.ex.Runtimes.find(x.NodeId); it != s.ex.Runtimes.end()) {
      it->second.Edit().status = std::string(utils::kStatusCancel);
      s.SyncToGraph(x.NodeId);
      detail::Debug(s, "set related event gateway AppInst ", x.Name, "/", x.NodeId, ", cancel status");
    }
    const base::OnCancel on_cancel = NodeTypeOf(x.Template).on_cancel;
    if (on_cancel == base::OnCancel::kDropDelay) {
      auto [deleted, err] = s.store.DropDelays(s.ex, x.NodeId);
      if (deleted > 0) {
        auto q = detail::DecrQueued(s);
        detail::Debug(s, "DECR inqueue appinst, after:", ValueOr0(q), ", other AppInst:", x.NodeId,
                      ", ", detail::ErrText(q.status()));
      }
      detail::Debug(s, "cancel delay ", x.ToStringDesc(), ", res:", detail::ErrText(err));
    } else if (on_cancel == base::OnCancel::kCancelApproval) {
      // Another branch of the gateway went on first: the rival's approval is void.
      models::CancelApproval(s.ex.Uid, x.NodeId, x.Index);
    }
  }
}

// The successor ids by the node type of the node that ran; nullopt: the branch stops here.
std::optional<std::vector<std::string>> ChooseSuccessors(RunState& s, const base::Json& output) {
  const base::Json& p = s.node.parameters;
  switch (NodeTypeOf(s.node.template_).successors) {
    case base::Successors::kByTruth: {
      bool yes = (output.is_boolean() && output.get<bool>()) ||
                 (output.is_string() && output.get<std::string>() == "true");
      return std::vector<std::string>{ParamText(p, yes ? "true" : "false")};
    }
    case base::Successors::kByApproval: {
      const base::Json* approval = FieldFold(output, "approval");
      int64_t st = StatusOf(approval ? FieldFold(*approval, "status") : nullptr);
      const char* key = st == 1 ? "true" : st == -1 ? "false" : "timeout_branch";
      return std::vector<std::string>{ParamText(p, key)};
    }
    case base::Successors::kByEmailApproval: {
      int64_t st = StatusOf(FieldFold(output, "Status"));
      const char* key = st == 1 ? "true" : st == -1 ? "false" : "terminate";
      return std::vector<std::string>{ParamText(p, key)};
    }
    case base::Successors::kNone:
      detail::Info(s, "reach stop ", s.desc, ", stop it...");
      return std::nullopt;
    case base::Successors::kConnections:
      break;
  }
  std::vector<std::string> out;
  for (const std::string& c : s.node.connections) out.push_back(c);
  return out;
}

// A new instance of a definition: what it is, without run state. The lock flag travels
// with it, so the node-instance job can take the node's lock.
base::AppData Instance(const base::AppData& def) {
  base::AppData d;
  d.inst_id = def.inst_id;
  d.name = def.name;
  d.desc = def.desc;
  d.template_ = def.template_;
  d.positions = def.positions;
  d.connections = def.connections;
  d.error_handler = def.error_handler;
  d.loop_handler = def.loop_handler;
  d.is_in_loop = def.is_in_loop;
  d.is_ignore = def.is_ignore;
  d.enable_distributed_lock = def.enable_distributed_lock;
  d.parameters = def.parameters;
  return d;
}

// The node-instance row of a description queued by this run, without its text (the store's
// AddInstance makes it where it is needed).
models::AppInst Row(const RunState& s, const base::AppData& d) {
  models::AppInst row;
  row.Index = d.index;
  row.LoopIndex = d.loop_index;
  row.NodeId = d.inst_id;
  row.Name = d.name;
  row.Desc = d.desc;
  row.Template = d.template_;
  row.ExecutionUid = s.ex.Uid;
  row.WorkflowId = s.ex.WorkflowId;
  row.User = s.graph.user;
  return row;
}

base::AppData SuccessorDescription(const base::AppData& def, int64_t index, int64_t iteration) {
  base::AppData d = Instance(def);
  d.index = index;
  d.loop_index = def.loop_handler.loop_type.empty() ? 0 : iteration;
  base::AppRuntimeData rt;
  rt.status = std::string(utils::kStatusTodo);
  rt.loop_index = def.loop_handler.loop_type.empty() ? def.loop_index : iteration;
  rt.index = index;
  rt.parameters = def.parameters;
  if (NodeTypeOf(def.template_).queued_doing) {
    rt.start_at = detail::NowMillis();
    rt.status = std::string(utils::kStatusDoing);
  }
  d.runtime = std::move(rt);
  return d;
}

enum class JoinDecision { kQueue, kSkip, kStop };

JoinDecision AggregationJoin(RunState& s, const base::AppData& def) {
  const std::string& id = def.inst_id;
  auto entry = s.ex.Runtimes.find(id);
  base::AppData probe;
  probe.name = entry != s.ex.Runtimes.end() && !entry->second->name.empty() ? entry->second->name : def.name;
  probe.inst_id = id;
  probe.template_ = def.template_;
  probe.parameters = def.parameters;
  probe.positions = def.positions;
  probe.index = def.index;
  probe.runtime = s.seen.Of(def).runtime.value_or(base::AppRuntimeData{});
  probe.runtime->parameters = def.parameters;
  auto app = NewApp(s.ex.User, s.ex.WorkflowId, s.ex.Uid, &probe, s.graph.engine, s.NodeObjectsGraph());
  auto* cond = app.ok() && *app ? dynamic_cast<base::IConditionOutput*>(app->get()) : nullptr;
  if (!cond) {
    Status err = !app.ok() ? app.status() : Status::Error("not an aggregation join");
    detail::Error(s, "appInstId:", id, ", acOutput:<nil>, panic err:", err.message());
    s.ex.Status = std::string(utils::kStatusError);
    s.ex.EndAt = detail::NowSeconds();
    return JoinDecision::kStop;
  }
  auto [output, err] = cond->GetConditionOutput();
  (void)(*app)->AfterRun(nullptr);
  if (!err.ok()) {
    detail::Error(s, "appInstId:", id, ", acOutput:", json::Dump(output), ",panic err:", err.message());
    s.ex.Status = std::string(utils::kStatusError);
    s.ex.EndAt = detail::NowSeconds();
    return JoinDecision::kStop;
  }
  if (!(output.is_boolean() && output.get<bool>())) return JoinDecision::kSkip;
  const std::string key = "appinst#dup#rdl#" + s.ex.Uid + "#" + id + "#" + std::to_string(def.index);
  auto first = s.marks->Take(key, 10);
  if (!first.ok()) {
    detail::Error(s, "AggregationConditon [", key, "] mark error:", first.status().message());
    return JoinDecision::kSkip;
  }
  if (!*first) {
    detail::Debug(s, "AggregationConditon [", key, "] is execute before, ignore...");
    return JoinDecision::kSkip;
  }
  detail::Debug(s, "AggregationConditon [", key, "] is first execute, go on...");
  return JoinDecision::kQueue;
}

JoinDecision JoinRule(RunState& s, const base::AppData& def, const base::AppData& succ) {
  const std::string& id = def.inst_id;
  auto entry = s.ex.Runtimes.find(id);
  const bool has_entry = entry != s.ex.Runtimes.end();
  const base::AppData* first_def = s.Find(id);
  const bool looped = first_def && first_def->is_in_loop;
  detail::Debug(s, id, " is multiCalledApp, has AppInstIdToData: ", has_entry, ", isLoopedApp:", looped);
  if (looped) {
    detail::Debug(s, id, " is isLoopedApp");
    return JoinDecision::kQueue;
  }
  // Decided by the definition, so a graph saved without runtime records follows the same
  // join rules; a missing runtime record counts as "todo".
  if (NodeTypeOf(def.template_).condition_join) return AggregationJoin(s, def);
  if (!has_entry) {
    detail::Debug(s, "[3] ", id, " is multiCalledApp, but is not executed before, continue");
  } else if (entry->second->status != utils::kStatusTodo) {
    detail::Debug(s, "[1] ", id, " is multiCalledApp, status:", entry->second->status,
                  ", and is executed before, ignore");
    return JoinDecision::kSkip;
  }
  if (!s.store.FirstToQueue(s.ex, id, succ.index, succ.loop_index)) {
    detail::Debug(s, "[1] ", id, " is multiCalledApp, and is queued before, ignore");
    return JoinDecision::kSkip;
  }
  return JoinDecision::kQueue;
}

// The failure of a successor that will not run: on its runtime and on the run.
void RecordSuccessorFailure(RunState& s, base::AppData& succ, const std::string& text) {
  models::NodeRecord& slot = s.ex.Runtimes[succ.inst_id];
  slot = *succ.runtime;
  base::AppRuntimeData& e = slot.Edit();
  s.seen.Forget(succ.inst_id);  // the record is the call's again, whole
  e.template_ = succ.template_;
  e.name = succ.name;
  e.end_at = detail::NowMillis();
  e.error = text;
  e.status = std::string(utils::kStatusError);
  s.ex.Status = std::string(utils::kStatusError);
  s.ex.Error = text;
  detail::Error(s, text);
}

// A successor counted as queued that cannot be queued (a delay not scheduled, a push that
// failed every try) fails its branch; its queued count goes, so the run ends "error" with the
// text.
void FailQueued(RunState& s, base::AppData& succ, const std::string& text) {
  auto q = detail::DecrQueued(s);
  detail::Debug(s, "DECR inqueue appinst, after:", ValueOr0(q), ", unqueued AppInst:", succ.inst_id,
                ", ", detail::ErrText(q.status()));
  RecordSuccessorFailure(s, succ, text);
  (void)s.store.StoreNodeResult(s.ex, succ);
}

// A successor whose row could not be written fails its branch (nothing was counted). Its row
// is tried once more, as failed, so that the run's other branches, which rebuild their record
// from the rows, see the failure too.
void FailUnwritten(RunState& s, base::AppData& succ, models::AppInst row, const std::string& text) {
  RecordSuccessorFailure(s, succ, text);
  succ.runtime = *s.ex.Runtimes[succ.inst_id];
  row.Status = succ.runtime->status;
  const std::string row_desc = row.ToStringDesc();
  Status st = s.store.AddInstance(std::move(row), succ, &s.ex);
  if (!st.ok()) detail::Debug(s, "add failed ", row_desc, " err:", st.message());
}

void Delay(RunState& s, base::AppData& succ, const std::string& row_desc) {
  auto app = NewApp(s.ex.User, s.ex.WorkflowId, s.ex.Uid, &succ, s.graph.engine, s.NodeObjectsGraph());
  auto* delayed = app.ok() && *app ? dynamic_cast<base::IDelayApp*>(app->get()) : nullptr;
  if (!delayed) {
    FailQueued(s, succ, "create new " + succ.ToStringDesc() + " error:" +
                             (app.ok() ? std::string("not a delayed node") : app.status().message()));
    return;
  }
  models::ScheduledDelay scheduled = s.store.ScheduleDelay(s.ex, succ, *delayed);
  detail::Info(s, scheduled.line);
  if (!scheduled.status.ok()) {
    FailQueued(s, succ, "schedule " + row_desc + " error:" + scheduled.status.message());
  }
  (void)(*app)->AfterRun(nullptr);
}

// Writes the successor's row, counts it as queued and pushes (or delays) it.
void Queue(RunState& s, base::AppData& succ, const std::string& gateway) {
  if (!s.ex.Runtimes.count(succ.inst_id)) {
    base::AppRuntimeData rt;
    rt.status = std::string(utils::kStatusTodo);
    rt.index = succ.index;
    rt.loop_index = succ.loop_index;
    s.ex.Runtimes.emplace(succ.inst_id, std::move(rt));
  }
  succ.runtime->index = succ.index;
  models::AppInst row = Row(s, succ);
  row.EventGatewayInstId = gateway;
  row.Status = succ.runtime->status;
  const std::string row_desc = row.ToStringDesc();
  detail::Debug(s, "add ", row_desc);
  if (Status st = s.store.AddInstance(std::move(row), succ, &s.ex); !st.ok()) {
    detail::Debug(s, "add ", row_desc, " err:", st.message());
    // A refused repeat is a join reached again: the first arrival queued it.
    if (!models::IsDuplicateAppInst(st)) {
      models::AppInst again = Row(s, succ);
      again.EventGatewayInstId = gateway;
      FailUnwritten(s, succ, std::move(again), "add " + row_desc + " error:" + st.message());
    }
    return;
  }
  const utils::QueuedWork queued = s.store.Queued(s.ex.Uid);
  if (NodeTypeOf(succ.template_).delayed) {
    auto q = queued.Raise();
    detail::Debug(s, "[2]INCR inqueue appinst, after:", ValueOr0(q), ", ", detail::ErrText(q.status()));
    Delay(s, succ, row_desc);
    return;
  }
  auto pushed = queued.Push(models::FormatAppInstElement({s.ex.User, s.ex.Uid, succ.inst_id, succ.index,
                                                          succ.loop_index}),
                            models::kAppInstQueue);
  detail::Debug(s, "[2]INCR inqueue appinst, after:", ValueOr0(pushed.count), ", ",
                detail::ErrText(pushed.count.status()));
  const Status& st = pushed.status;
  detail::Info(s, ">>> push next ", row_desc, " to appinst queue:", models::kAppInstQueue, ", err:",
               detail::ErrText(st));
  if (!st.ok()) FailQueued(s, succ, "push next " + row_desc + " error:" + st.message());
}

// A failure that ends its branch: neither ignored nor caught.
bool EndsBranch(const base::AppData& app) {
  const std::string& op = app.error_handler.operation;
  return op != "ignore" && op != "catch";
}

// Whether a node of the run failed in a way that ends its branch: such a run ends "error"
// even when a later task rebuilt its record from the stored "doing". This task's records
// can miss a sibling's failure (the sibling ended first, this task read the run before it
// failed): the stored instances tell.
bool RunHasFailedBranch(const RunState& s) {
  for (const base::AppData& app : s.graph.apps) {
    auto it = s.ex.Runtimes.find(app.inst_id);
    if (it != s.ex.Runtimes.end() && it->second->status == utils::kStatusError && EndsBranch(app))
      return true;
  }
  auto stored = s.store.FailedNodeIds(s.ex);
  if (!stored.ok()) return false;
  for (const std::string& id : *stored) {
    const base::AppData* app = s.Find(id);
    if (app && EndsBranch(*app)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

void Succeed(RunState& s, base::Json output) {
  // The success record of the node.
  base::AppRuntimeData& entry = s.Entry();
  entry.output = List<base::Json>::Of(std::move(output));
  entry.end_at = NowMillis();
  entry.status = std::string(s.node.is_ignore        ? utils::kStatusIgnore
                             : !entry.error.empty() ? utils::kStatusError
                                                    : utils::kStatusDone);
  // The call reads the node's runtime no more: the record is stored, not copied into it too,
  // and its parameters and output are read as stored from here on.
  std::shared_ptr<const base::AppRuntimeData> stored;
  (void)s.store.StoreFinalNodeResult(s.ex, s.node, &stored);
  const base::AppRuntimeData& record = stored ? *stored : entry;  // kept alive by stored
  s.SyncStoredToGraph(s.node.inst_id, stored);
  // The first branch of an event gateway to finish cancels the others.
  if (!s.node.event_gateway.empty()) CancelRivals(s);
  // Successors by the node's row; a run stopped meanwhile queues none.
  if (RunStopped(s)) {
    Info(s, s.desc, " is finished, its execution is stopped: no successor");
    return;
  }
  auto chosen = ChooseSuccessors(s, record.output[0]);
  if (!chosen) return;
  // The run's end node queues nothing.
  if (s.node.inst_id == s.graph.end_app_inst_id) {
    Debug(s, "hit EndAppInstId:", s.desc, ", stop continue running...");
    return;
  }
  // A gateway's successors carry its id; a "for" loop repeats the node until its count.
  const std::string gateway = NodeTypeOf(s.node.template_).gateway ? s.node.inst_id : std::string();
  int64_t iteration = 0;
  bool repeat = false;
  if (s.node.loop_handler.loop_type == "for") {
    iteration = s.store.LoopCount(s.ex, s.node.inst_id, s.node.index);
    Warn(s, "========> [", s.desc, "] find loop config:", s.node.loop_handler.loop_type, ", cur iter:",
         iteration, ", max iter:", s.node.loop_handler.max_iteration);
    if (iteration < s.node.loop_handler.max_iteration) {
      chosen = std::vector<std::string>{s.node.inst_id};
      repeat = true;
    }
  }
  // Each successor with its index, by the join rules, written and queued.
  for (const std::string& id : *chosen) {
    const base::AppData* def = s.Find(id);
    if (!def) {
      Error(s, "appInstIdToAppData:", id, " not exist");
      return;
    }
    int64_t index = s.node.index;
    if (def->is_in_loop || s.node.is_in_loop) {
      auto last = s.store.LastIndex(s.ex, id);
      index = !last.ok() ? 0 : repeat ? s.node.index : last->Index + 1;
    }
    base::AppData succ = SuccessorDescription(*def, index, iteration);
    if (s.IsJoin(id)) {
      JoinDecision d = JoinRule(s, *def, succ);
      if (d == JoinDecision::kStop) return;
      if (d == JoinDecision::kSkip) continue;
    }
    Queue(s, succ, gateway);
  }
  Info(s, s.desc, " is finished");
}

void PushNamedNode(RunState& s, const std::string& node_id, const std::string& trigger_data) {
  const base::AppData* def = s.Find(node_id);
  if (!def || RunStopped(s)) return;
  base::AppData d = Instance(*def);
  base::AppRuntimeData rt;
  rt.status = std::string(utils::kStatusTodo);
  rt.parameters = def->parameters;
  d.runtime = std::move(rt);
  models::AppInst row = Row(s, d);
  row.TriggerData = trigger_data;
  (void)s.store.AddInstance(std::move(row), d, &s.ex);
  const std::string element = models::FormatAppInstElement({s.ex.User, s.ex.Uid, node_id, 0, 0});
  auto pushed = s.store.Queued(s.ex.Uid).Push(element, models::kAppInstQueue);
  Debug(s, "[3]INCR inqueue appinst, after:", ValueOr0(pushed.count), ", nextAppInstKey:", element, ", ",
        ErrText(pushed.count.status()));
  const Status& st = pushed.status;
  Warn(s, "push error ", d.ToStringDesc(), " to appinst queue:", models::kAppInstQueue, ", err:",
       ErrText(st));
  if (!st.ok()) FailQueued(s, d, "push " + d.ToStringDesc() + " error:" + st.message());
}

bool DecideEnd(RunState& s, bool counted) {
  if (counted) {
    auto after = s.store.RunningDown(s.ex.Uid);
    Debug(s, "[FINAL]DECR running appinst, after:", ValueOr0(after), " ", ErrText(after.status()));
  }
  // The instances of a run are of its graph's nodes.
  const bool may_wait = std::any_of(s.graph.apps.begin(), s.graph.apps.end(), [](const base::AppData& a) {
    return NodeTypeOf(a.template_).awaits != base::Awaits::kNothing;
  });
  return s.store.DecideRunEnd(s.ex, {counted, s.stopped, [&s] { return RunHasFailedBranch(s); }, may_wait});
}

}  // namespace detail
}  // namespace vireon::engine
