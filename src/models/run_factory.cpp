/*
 * Builds the record of a new run in memory: Of reduces either kind of workflow to the same
 * RunWorkflow, and NewRun moves that into an Execution, which the caller still has to store.
 */
#include "models/run_factory.h"

#include "global/identity.h"
#include "models/workflow.h"

namespace vireon::models {

RunWorkflow RunWorkflow::Of(const Workflow& w) {
  return RunWorkflow{w.Id, w.Name, w.User, w.Engine, w.TriggerApp, w.StartAppInstId, w.EndAppInstId, w.Apps};
}

// The start and end node ids stay empty here, and so they do in the run.
RunWorkflow RunWorkflow::Of(const TaskWorkflow& w) {
  return RunWorkflow{w.Id, w.Name, w.User, w.Engine, w.TriggerApp, {}, {}, w.Apps};
}

namespace {

const char* ModeOf(RunStart start) {
  switch (start) {
    case RunStart::kTest:
    case RunStart::kRun:
      return "test";
    case RunStart::kTrigger:
      return "trigger";
    case RunStart::kSubWorkflow:
      return "webhook";
  }
  // Reached only by a value outside the enum.
  return "trigger";
}

}  // namespace

Execution NewRun(RunStart start, RunWorkflow workflow, std::string trigger_data) {
  Execution e;
  e.WorkflowId = workflow.id;
  e.Name = std::move(workflow.name);
  // Copied, since the next line moves the same string; swapped, the owner would be read after the
  // move.
  e.User = workflow.user;
  e.Executor = std::move(workflow.user);
  e.Mode = ModeOf(start);
  e.Status = "todo";
  e.ExecuteIp = global::LocalIp;
  e.TriggerApp = std::move(workflow.trigger_app);
  e.StartAppInstId = std::move(workflow.start_app_inst_id);
  e.EndAppInstId = std::move(workflow.end_app_inst_id);
  e.Engine = std::move(workflow.engine);
  e.Apps = std::move(workflow.apps);
  e.TriggerData = std::move(trigger_data);
  return e;
}

}  // namespace vireon::models
