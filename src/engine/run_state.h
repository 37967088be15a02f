#pragma once
// What one call of engine::RunNodeInstance shares between its steps: the record, the graph, the
// node, the run's store (every question about the run's state goes there), the listeners of the
// run's end, its description text, the graph's index and join counts and the joins' once-only marks.
// Internal to the executor; one per call, never shared between tasks.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/app.h"
#include "global/execution_log.h"
#include "models/execution.h"
#include "models/join_marks.h"
#include "models/run_store.h"

namespace vireon::engine::detail {

// The graph the node objects of one call read (base::BaseApp::ExecutionData): the run's graph
// with each node's runtime as the call knows it, the records it read and what it recorded since
// for the node and the rivals it cancelled. Few node types read it, so the copy is made at the
// first read and kept up from then on; until then the call only notes what it recorded.
class NodeGraph final : public base::GraphSource {
 public:
  NodeGraph(const base::WorkflowData& graph, const std::map<std::string, models::NodeRecord>& runtimes)
      : graph_(graph), runtimes_(runtimes) {
    shown_.reserve(runtimes.size());
    for (const auto& entry : runtimes) shown_.push_back(entry.first);
  }
  NodeGraph(const NodeGraph&) = delete;
  NodeGraph& operator=(const NodeGraph&) = delete;

  const base::WorkflowData& Graph() const override {
    if (made_) return *made_;
    made_.emplace(graph_);
    for (base::AppData& app : made_->apps) {
      if (std::find(shown_.begin(), shown_.end(), app.inst_id) == shown_.end()) continue;
      if (const base::AppRuntimeData* rt = RecordOf(app.inst_id)) app.runtime = *rt;
    }
    return *made_;
  }
  // The node's record as the call holds it now is what node objects read from here on.
  void Show(std::string_view id) {
    auto it = runtimes_.find(std::string(id));
    if (it == runtimes_.end()) return;
    if (!made_) {
      if (std::find(shown_.begin(), shown_.end(), it->first) == shown_.end()) shown_.push_back(it->first);
      return;
    }
    const base::AppRuntimeData& rt = *RecordOf(it->first);
    for (base::AppData& app : made_->apps) {
      if (app.inst_id == id) app.runtime = rt;
    }
  }
  // The same with the node's whole record as stored, whose parameters and output the call's
  // record no longer holds (models::RunStore::StoreFinalNodeResult); null: the call's record.
  void ShowStored(std::string_view id, std::shared_ptr<const base::AppRuntimeData> stored) {
    auto it = runtimes_.find(std::string(id));
    if (it == runtimes_.end()) return;
    stored_id_ = stored ? std::string_view(it->first) : std::string_view();
    stored_ = std::move(stored);
    Show(id);
  }
  // The node's record is the call's again, whole (written over since it was stored).
  void Forget(std::string_view id) {
    if (!stored_ || id != stored_id_) return;
    stored_.reset();
    stored_id_ = {};
  }
  // The record node objects read of a node: the call's, or the one stored for it.
  const base::AppRuntimeData* RecordOf(std::string_view id) const {
    if (stored_ && id == stored_id_) return stored_.get();
    auto it = runtimes_.find(std::string(id));
    return it == runtimes_.end() ? nullptr : &*it->second;
  }
  // A node of the run's graph (def) as node objects read it.
  const base::AppData& Of(const base::AppData& def) const {
    return Graph().apps[static_cast<size_t>(&def - &graph_.apps[0])];
  }

 private:
  const base::WorkflowData& graph_;
  const std::map<std::string, models::NodeRecord>& runtimes_;
  std::vector<std::string_view> shown_;  // the ids whose record the call holds (keys of runtimes_)
  std::string_view stored_id_;  // the node whose record is read as stored (a key of runtimes_)
  std::shared_ptr<const base::AppRuntimeData> stored_;
  mutable std::optional<base::WorkflowData> made_;
};

struct RunState {
  models::ExecutionRuntime& ex;
  const base::WorkflowData& graph;  // the run's definitions; read-only, shared by the run's jobs
  base::AppData& node;
  const models::RunStore& store;  // of the run's engine, chosen once per run
  const models::RunEndListeners& ends;  // run by the call that stores the run's end
  std::string desc;  // the node's description text for log lines
  std::unordered_map<std::string_view, const base::AppData*> by_id;
  std::unordered_map<std::string_view, int> named;  // how often connections name each id
  std::optional<models::JoinMarks> marks;  // the joins' once-only marks, for the whole call
  bool stopped = false;  // the run was seen stopped on request: it ends "stop" once its counters are 0
  NodeGraph seen;  // the graph as the call's node objects read it

  // The node's own record, the one the call writes.
  base::AppRuntimeData& Entry() { return ex.Runtimes[node.inst_id].Edit(); }
  const base::AppData* Find(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
  // Node objects built later in this call read the graph: it must show what this call
  // recorded for the node.
  void SyncToGraph(std::string_view id) { seen.Show(id); }
  // The same once the node's record was stored with its parameters and output moved (null: not).
  void SyncStoredToGraph(std::string_view id, std::shared_ptr<const base::AppRuntimeData> stored) {
    seen.ShowStored(id, std::move(stored));
  }
  base::ExecutionGraph NodeObjectsGraph() const { return base::ExecutionGraph(&seen); }
  bool IsJoin(std::string_view id) const {
    auto it = named.find(id);
    return it != named.end() && it->second > 1;
  }
};

// One execution log line made of the parts joined without separators; nothing is formatted
// when the level is off.
template <class... A>
void Line(log::Level level, std::string_view uid, const A&... parts) {
  global::WorkflowJoined(level, uid, parts...);
}
template <class... A>
void Debug(const RunState& s, const A&... parts) {
  Line(log::Level::kDebug, s.ex.Uid, parts...);
}
template <class... A>
void Info(const RunState& s, const A&... parts) {
  Line(log::Level::kInfo, s.ex.Uid, parts...);
}
template <class... A>
void Warn(const RunState& s, const A&... parts) {
  Line(log::Level::kWarn, s.ex.Uid, parts...);
}
template <class... A>
void Error(const RunState& s, const A&... parts) {
  Line(log::Level::kError, s.ex.Uid, parts...);
}

std::string NowSeconds();  // "YYYY-MM-DD hh:mm:ss"
std::string NowMillis();   // "YYYY-MM-DD hh:mm:ss.mmm"
using vireon::ErrText;  // "<nil>" for no error

// Whether the run was stopped on request (its record's status is "stop", or it carries the
// stop request's mark); such a run starts no further instance and queues no successor.
// Remembers the answer. A stop node does not count: the other branches run on.
bool RunStopped(RunState& s);
// Stopped on request or by a stop node (the status cache says "stop"): what is cancelled now
// was cancelled by the stop.
bool StopSeen(RunState& s);

// The queued count goes down for an instance popped or dropped (utils::QueuedWork, which also
// raises it with a push); answers the new value and logs nothing.
Result<int64_t> DecrQueued(const RunState& s);
// A counter's new value for a log line; 0 when the move failed.
inline int64_t ValueOr0(const Result<int64_t>& r) { return r.ok() ? *r : 0; }

// The second half of Run: success record, gateway cancellation, successors and joins. The output
// goes into the node's record.
void Succeed(RunState& s, base::Json output);
// Queues the named node with index 0 and the trigger data; not subject to join rules.
void PushNamedNode(RunState& s, const std::string& node_id, const std::string& trigger_data);
// The closing step of a call: an instance counted as running leaves that count, and whether
// the run has ended, and how, is decided (models::DecideRunEnd); true when the caller is to
// store the end.
bool DecideEnd(RunState& s, bool counted);

}  // namespace vireon::engine::detail
