// The one way to make a run record from a workflow and what started it.
#pragma once

#include <cstdint>
#include <string>

#include "models/execution.h"

namespace vireon::models {

struct Workflow;

// What started a run. It decides the run's mode: the editor's runs are "test", those started
// from outside or by a timer "trigger", a parent's sub-workflow "webhook".
enum class RunStart {
  kTest,         // the editor's test of the graph it sends
  kRun,          // the editor's run of the saved workflow
  kTrigger,      // published API, webhook, form, cron, feed, Redis list, socket, daemon, chat
  kSubWorkflow,  // a parent run's sub-workflow node
};

// The fields of a workflow a run is made from.
struct RunWorkflow {
  int64_t id = 0;
  std::string name;
  std::string user;
  std::string engine;
  std::string trigger_app;
  std::string start_app_inst_id;
  std::string end_app_inst_id;
  std::string apps;  // the graph as stored

  static RunWorkflow Of(const Workflow& w);
  static RunWorkflow Of(const TaskWorkflow& w);
};

// A run record ready for CreateExecution: owner and runner (the owner), status "todo", the mode
// of `start`, this node's address, the workflow's graph, engine, trigger and end nodes, and the
// trigger data. Callers add only what their start alone knows (the caller's place, the parent
// run, a chat's user as runner).
Execution NewRun(RunStart start, RunWorkflow workflow, std::string trigger_data = {});

}  // namespace vireon::models
