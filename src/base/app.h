#pragma once
// The node interface every node type implements, and the identity record each node object
// carries. A node object lives for one run of one node instance and is never shared, except
// that all node objects of one run read the same execution graph.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/workflow.h"
#include "utils/logger.h"
#include "utils/status.h"

namespace vireon::base {

// Where the run's graph comes from when a node object reads it: the executor makes the graph
// with its call's records only at the first read, since few node types read it.
class GraphSource {
 public:
  virtual const WorkflowData& Graph() const = 0;

 protected:
  ~GraphSource() = default;
};

// The whole graph of the run as a node object reads it (read-only): a graph, or a source
// that makes it when read. Read on the node object's thread; the graph or the source must
// outlive the node object.
class ExecutionGraph {
 public:
  ExecutionGraph() = default;
  ExecutionGraph(const WorkflowData* graph) : graph_(graph) {}  // stands for a plain pointer
  explicit ExecutionGraph(const GraphSource* source) : source_(source) {}

  const WorkflowData* get() const { return source_ ? &source_->Graph() : graph_; }
  const WorkflowData* operator->() const { return get(); }
  const WorkflowData& operator*() const { return *get(); }
  explicit operator bool() const { return source_ != nullptr || graph_ != nullptr; }
  bool operator==(const WorkflowData* other) const { return get() == other; }

 private:
  const WorkflowData* graph_ = nullptr;
  const GraphSource* source_ = nullptr;
};

// Identity of one node object, filled by the node factory.
struct BaseApp {
  int64_t WorkflowId = 0;
  std::string Engine;
  std::string ExecutionUid;
  std::string AppInstUid;  // left empty by the factory
  int64_t Index = 0;
  int64_t LoopIndex = 0;
  std::string Template;
  std::string AppInstId;
  std::string Name;
  std::string User;
  List<std::string> Connections;
  std::string Error;
  ErrorHandler ErrorHandler_{"ignore", 0, 0};
  ExecutionGraph ExecutionData;  // the whole graph of the run; read-only
  // The run's trigger data and mode as the node's job read them with its run (null: not read).
  const RunTrigger* Trigger = nullptr;

  void SetError(std::string error) { Error = std::move(error); }

  // "[uid] [Template:%s,Index:%d,InstId:%s,Name:%s] LocalIp ## [v1 v2 ...]" at the level.
  void WriteNodeLine(log::Level level, std::initializer_list<log::Arg> values) const;
  template <class... A>
  void WorkflowError(const A&... a) const {
    if (!log::Enabled(log::Level::kError)) return;
    WriteNodeLine(log::Level::kError, {log::Arg(a)...});
  }
  template <class... A>
  void WorkflowWarn(const A&... a) const {
    if (!log::Enabled(log::Level::kWarn)) return;
    WriteNodeLine(log::Level::kWarn, {log::Arg(a)...});
  }
  template <class... A>
  void WorkflowInfo(const A&... a) const {
    if (!log::Enabled(log::Level::kInfo)) return;
    WriteNodeLine(log::Level::kInfo, {log::Arg(a)...});
  }
  template <class... A>
  void WorkflowDebug(const A&... a) const {
    if (!log::Enabled(log::Level::kDebug)) return;
    WriteNodeLine(log::Level::kDebug, {log::Arg(a)...});
  }
};

// What Run and Resume answer: an error means the run failed (the output is still recorded);
// no error and !finished means the node waits for an outside event.
struct RunResult {
  bool finished = true;
  Json output;  // null: no output
  Status error;
};

// The node interface. The operations a node type does not need keep these defaults:
// nothing happens, and Resume does what Run does.
class IApp {
 public:
  explicit IApp(BaseApp base) : base_(std::move(base)) {}
  virtual ~IApp() = default;
  IApp(const IApp&) = delete;
  IApp& operator=(const IApp&) = delete;

  virtual Status AfterRun(const Json& /*value*/) { return {}; }
  virtual Status BeforeCheck() { return {}; }
  virtual Status BeforeRun(const Json& /*value*/) { return {}; }
  virtual Status Check() { return {}; }
  virtual Status Pause(const Json& /*value*/) { return {}; }
  virtual RunResult Resume(const Json& /*value*/) { return Run(); }
  virtual RunResult Run() = 0;
  virtual Status Terminate(const Json& /*value*/) { return {}; }
  // Once the node is built: what its run records as its parameters, given the resolved ones;
  // true when it changed them.
  virtual bool RecordParameters(Json& /*resolved*/) const { return false; }

  BaseApp& Base() { return base_; }
  const BaseApp& Base() const { return base_; }

 protected:
  BaseApp base_;
};

// An aggregation join: whether it may run now, asked by the executor before queuing it.
class IConditionOutput {
 public:
  virtual ~IConditionOutput() = default;
  virtual std::pair<Json, Status> GetConditionOutput() = 0;
};

// A delayed node ("interval"): scheduled instead of queued.
struct DelayAdded {
  int64_t added = 0;
  int64_t failed = 0;
  Status status;
};
class IDelayApp {
 public:
  virtual ~IDelayApp() = default;
  virtual int64_t IntervalSeconds() const = 0;
  virtual DelayAdded AddDelayZSet() = 0;
};

// A node type's constructor: checks its description and parameters and answers the node or
// the error. Each node type names its own in its row (base/node_type.h).
using AppConstructor = Result<std::unique_ptr<IApp>> (*)(const AppData* data, BaseApp base);

// The node an execution starts at: the node named inst_id, or with none named the first
// node whose type starts workflows; else "can not find start app".
Result<AppData> GetStartApp(const List<AppData>& apps, std::string_view inst_id);
// The same node's place in apps, for a caller that changes it there instead of copying it.
Result<size_t> StartAppIndex(const List<AppData>& apps, std::string_view inst_id);

}  // namespace vireon::base
