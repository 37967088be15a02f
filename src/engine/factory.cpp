/*
 * Turns a node description into a node object: the description is checked, its fields and the
 * run's data are copied into a base object, and that base is handed to a constructor. A
 * constructor registered through an override guard comes before the one of the template's node
 * type. The overrides sit in one process-wide map behind a shared mutex, with an atomic count that
 * lets lookups skip the lock while no guard lives.
 */
#include "engine/factory.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/node_types.h"
#include "global/execution_log.h"

namespace vireon::engine {
namespace {

// Constructors swapped in by tests; looked at only while one exists.
std::atomic<int> override_count{0};
std::shared_mutex override_mu;
// Built on first use; callers hold override_mu, shared to look up and exclusive to change.
std::unordered_map<std::string, base::AppConstructor>& Overrides() {
  static std::unordered_map<std::string, base::AppConstructor> map;
  return map;
}

// Returns a copy of the entry, so the lock is already released when the caller runs the
// constructor.
base::AppConstructor FindOverride(const std::string& name) {
  if (override_count.load(std::memory_order_acquire) == 0) return nullptr;
  std::shared_lock lock(override_mu);
  auto it = Overrides().find(name);
  return it == Overrides().end() ? nullptr : it->second;
}

}  // namespace

Status checkAppComm(const base::AppData* data) {
  // Must come first, since the checks below dereference data.
  if (!data) return Status::Error("[checkAppComm]data input can not be nil");
  if (data->inst_id.empty()) return Status::Error("[checkAppComm]InstId should be set");
  if (data->template_.empty()) return Status::Error("[checkAppComm]Template should be set");
  if (data->name.empty()) return Status::Error("[checkAppComm]Name should be set");
  if (data->positions.size() != 2) return Status::Error("[checkAppComm]invalid Position field");
  return {};
}

Result<std::unique_ptr<base::IApp>> NewApp(const std::string& user, int64_t workflow_id,
                                           const std::string& execution_uid,
                                           const base::AppData* data,
                                           const base::WorkflowData& graph) {
  return NewApp(user, workflow_id, execution_uid, data, graph.engine, &graph);
}

Result<std::unique_ptr<base::IApp>> NewApp(const std::string& user, int64_t workflow_id,
                                           const std::string& execution_uid,
                                           const base::AppData* data, std::string_view engine,
                                           base::ExecutionGraph graph, const base::RunTrigger* trigger) {
  // Nothing below tests data again; a failure is also written to the run's log before it is
  // returned.
  if (Status st = checkAppComm(data); !st.ok()) {
    global::WorkflowError(execution_uid, "checkAppComm error:" + st.message());
    return st;
  }
  base::BaseApp b;
  b.WorkflowId = workflow_id;
  b.Engine = std::string(engine);
  b.ExecutionUid = execution_uid;
  b.Index = data->index;
  b.LoopIndex = data->loop_index;
  b.Template = data->template_;
  b.AppInstId = data->inst_id;
  b.Name = data->name;
  b.User = user;
  b.Connections = data->connections;
  b.ExecutionData = graph;
  b.Trigger = trigger;
  // Asked before the node types, so an override also works for a template that has none.
  if (base::AppConstructor ctor = FindOverride(data->template_)) return ctor(data, std::move(b));
  const base::NodeType* type = FindNodeType(data->template_);
  if (type && type->construct) return type->construct(data, std::move(b));
  return Status::Error("invalid app template:" + data->template_);
}

ConstructorOverride::~ConstructorOverride() {
  std::unique_lock lock(override_mu);
  // With guards A then B on one template, B's end puts A's constructor back and A's end erases the
  // entry, taking the count from 2 to 0.
  if (previous_) {
    Overrides()[name_] = previous_;
  } else {
    Overrides().erase(name_);
  }
  override_count.fetch_sub(1, std::memory_order_release);
}

std::unique_ptr<ConstructorOverride> OverrideConstructor(std::string name,
                                                         base::AppConstructor ctor) {
  std::unique_lock lock(override_mu);
  // A name not yet in the map gets an empty slot here, so previous is null and the guard later
  // erases the entry.
  base::AppConstructor& slot = Overrides()[name];
  base::AppConstructor previous = slot;
  slot = ctor;
  override_count.fetch_add(1, std::memory_order_release);
  return std::make_unique<ConstructorOverride>(std::move(name), previous);
}

}  // namespace vireon::engine
