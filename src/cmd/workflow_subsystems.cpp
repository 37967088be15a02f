/*
 * Passes workflow operations on to the process-wide object in charge of each. Timers are added to
 * and deleted from one scheduler by name. Socket listening is split in two: StoreSocketListener
 * saves the row and tells the other processes, while StartSocketListener and StopSocketListener
 * act on the listeners of this process.
 */
#include "cmd/workflow_subsystems.h"

#include "apps/script/go_plugin.h"
#include "models/workflow.h"
#include "models/workflow_change.h"
#include "pkg/daemon/daemon.h"
#include "pkg/socket/socket.h"
#include "tasks/master/master.h"
#include "tasks/redis_trigger.h"

namespace vireon::cmd {

// Workflow timers live in the scheduler of the process that holds the cron job; the others'
// saves reach it through the change announcements.
Status ProcessSubsystems::AddTimerTask(const std::string& name, const std::string& expression, int64_t workflow_id,
                                       std::function<Status(int64_t)> task) const {
  return tasks::master::ProcessMasterJobs().AddTimerTask(name, expression, workflow_id, std::move(task));
}

// Finds the timer by name alone, so the caller must pass the same text it gave to AddTimerTask.
void ProcessSubsystems::DeleteTimerTask(const std::string& name) const {
  tasks::master::ProcessMasterJobs().DeleteTimerTask(name);
}

Status ProcessSubsystems::StoreSocketListener(int64_t workflow_id) const {
  // The row is saved before the change is announced, and a failed save announces nothing:
  // receivers would otherwise act on a row that has not changed.
  Status st = models::AddOrUpdateSocket(workflow_id);
  // A process holding the old row's listener lets it go.
  if (st.ok()) models::PublishWorkflowChange(workflow_id);
  return st;
}

// The returned status is the same whatever StartOrStop does, so it does not tell whether a
// listener is now running.
Status ProcessSubsystems::StartSocketListener(int64_t workflow_id) const {
  socket::ProcessListeners().StartOrStop(workflow_id);
  return {};
}

void ProcessSubsystems::StopSocketListener(int64_t workflow_id) const { socket::ProcessListeners().Close(workflow_id); }

void ProcessSubsystems::EnableOrDisableDaemon(int64_t workflow_id, bool enabled) const {
  daemon::EnableOrDisableDaemon(workflow_id, enabled);
}

void ProcessSubsystems::CreateOrUpdateDaemonList(int64_t workflow_id, int64_t count) const {
  (void)daemon::CreateOrUpdateDaemonList(workflow_id, count);
}

Status ProcessSubsystems::StopDaemonByWorkflowId(int64_t workflow_id) const {
  return daemon::StopDaemonByWorkflowId(workflow_id);
}

// Starting takes the whole workflow, while stopping needs its id alone.
void ProcessSubsystems::StartRedisListListener(const models::Workflow& w) const {
  tasks::RunningRedisConnMap().CreateOrUpdate(w);
}

void ProcessSubsystems::StopRedisListListener(int64_t workflow_id) const { tasks::CloseRedisTriggerDaemon(workflow_id); }

Status ProcessSubsystems::RegisterOrUpdateGoPlugin(const std::string& user, int64_t workflow_id,
                                                   const std::string& node_id, const std::string& file,
                                                   const std::string& md5) const {
  return apps::script::RegisterOrUpdateGoPlugin(user, workflow_id, node_id, file, md5);
}

}  // namespace vireon::cmd
