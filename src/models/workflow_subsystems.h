#pragma once
// What saving, switching and deleting a workflow start and stop outside the store, in
// subsystems of layers the store and the API do not link: the cron scheduler's timer tasks
// (tasks/master), the socket listeners (pkg/socket), the daemon slots (pkg/daemon, run by
// cmd's daemon tasks), the Redis-list listeners (tasks) and the Go plug-in registry
// (apps/script). The workflow store calls the timers, the socket stop of a deleted workflow and
// the plug-in registration; the trigger kinds (controllers/builtin_trigger_kinds.cpp) the rest.
//
// cmd implements it once for the process (cmd/workflow_subsystems.cpp) and hands it by
// reference to the trigger kinds (RegisterBuiltinTriggerKinds) and to the handlers (the
// ApiWiring of controllers/api_wiring.h), which pass it to the store's calls below that need
// it; a test passes its own. Each default does nothing and answers no error: what a process
// without the subsystem gets.
//
// Thread-safety: called from request threads, concurrently; an implementation must allow that.

#include <cstdint>
#include <functional>
#include <string>

#include "utils/status.h"

namespace vireon::models {

struct Workflow;

class WorkflowSubsystems {
 public:
  virtual ~WorkflowSubsystems() = default;

  // ---- the cron scheduler ----
  // Registers (replacing) the timer task of that name: task(workflow id) at each firing.
  virtual Status AddTimerTask(const std::string& /*name*/, const std::string& /*expression*/,
                              int64_t /*workflow_id*/, std::function<Status(int64_t)> /*task*/) const {
    return {};
  }
  virtual void DeleteTimerTask(const std::string& /*name*/) const {}

  // ---- socket listeners ----
  // Creates or replaces the workflow's socket row from its "socket" node and announces the
  // change, so that a process holding the old row's listener lets it go.
  virtual Status StoreSocketListener(int64_t /*workflow_id*/) const { return {}; }
  // Starts the listener of the socket row when the row is enabled, else stops it.
  virtual Status StartSocketListener(int64_t /*workflow_id*/) const { return {}; }
  virtual void StopSocketListener(int64_t /*workflow_id*/) const {}
  // Runs a modified workflow's listener restart once the old listener has let go of its
  // port: on utils::Background(), 2 seconds later (dropped at shutdown).
  virtual void RestartSocketListenerLater(std::function<void()> restart) const;

  // ---- daemon slots ----
  // The configured process count when enabled, 0 when disabled.
  virtual void EnableOrDisableDaemon(int64_t /*workflow_id*/, bool /*enabled*/) const {}
  // Brings the slots to the count, stopping and removing processes above it.
  virtual void CreateOrUpdateDaemonList(int64_t /*workflow_id*/, int64_t /*count*/) const {}
  // Marks every slot of the workflow "stop".
  virtual Status StopDaemonByWorkflowId(int64_t /*workflow_id*/) const { return {}; }

  // ---- Redis-list listeners ----
  virtual void StartRedisListListener(const Workflow& /*w*/) const {}
  virtual void StopRedisListListener(int64_t /*workflow_id*/) const {}

  // ---- Go plug-ins ----
  // Registers (or replaces) a go-plugin node's compiled source: user, workflow id, node id,
  // code file, md5.
  virtual Status RegisterOrUpdateGoPlugin(const std::string& /*user*/, int64_t /*workflow_id*/,
                                          const std::string& /*node_id*/, const std::string& /*file*/,
                                          const std::string& /*md5*/) const {
    return {};
  }
};

// The defaults alone: nothing outside the store.
const WorkflowSubsystems& NoWorkflowSubsystems();

}  // namespace vireon::models
