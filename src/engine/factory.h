#pragma once
// The node factory: one node description of a run becomes a node object of its template.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/app.h"

namespace vireon::engine {

// Checks the description, fills the node base and calls the constructor of the template's
// node type (engine/node_types.h); a template without a node type gives "invalid app
// template:<name>".
Result<std::unique_ptr<base::IApp>> NewApp(const std::string& user, int64_t workflow_id,
                                           const std::string& execution_uid,
                                           const base::AppData* data,
                                           const base::WorkflowData& graph);
// The same with the graph as the node object reads it (a source that makes it when read), the
// run's engine and, when its job read them, the run's trigger data and mode (base::BaseApp::Trigger).
Result<std::unique_ptr<base::IApp>> NewApp(const std::string& user, int64_t workflow_id,
                                           const std::string& execution_uid,
                                           const base::AppData* data, std::string_view engine,
                                           base::ExecutionGraph graph, const base::RunTrigger* trigger = nullptr);

// The checks common to every description, first failure wins.
Status checkAppComm(const base::AppData* data);

// Replaces (or adds) the constructor of a template for as long as the guard lives, for
// tests that need nodes of their own; the previous constructor comes back when the guard
// ends. Guards of one template must end in the reverse order of their making.
class ConstructorOverride {
 public:
  ConstructorOverride(std::string name, base::AppConstructor previous)
      : name_(std::move(name)), previous_(previous) {}
  ConstructorOverride(const ConstructorOverride&) = delete;
  ConstructorOverride& operator=(const ConstructorOverride&) = delete;
  ~ConstructorOverride();

 private:
  std::string name_;
  base::AppConstructor previous_;  // nullptr: none was overridden before
};
[[nodiscard]] std::unique_ptr<ConstructorOverride> OverrideConstructor(std::string name,
                                                                       base::AppConstructor ctor);

}  // namespace vireon::engine
