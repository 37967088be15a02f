#pragma once
// The process's subsystems behind models::WorkflowSubsystems: the cron scheduler of the
// once-per-cluster jobs, the socket listeners, the daemon slots, the Redis-list listeners and
// the Go plug-in registry. One object for the process, built by the start-up (bootstrap.cpp);
// it holds no state of its own, every call goes to the subsystem's process-wide object.

#include "models/workflow_subsystems.h"

namespace vireon::cmd {

class ProcessSubsystems final : public models::WorkflowSubsystems {
 public:
  Status AddTimerTask(const std::string& name, const std::string& expression, int64_t workflow_id,
                      std::function<Status(int64_t)> task) const override;
  void DeleteTimerTask(const std::string& name) const override;
  Status StoreSocketListener(int64_t workflow_id) const override;
  Status StartSocketListener(int64_t workflow_id) const override;
  void StopSocketListener(int64_t workflow_id) const override;
  void EnableOrDisableDaemon(int64_t workflow_id, bool enabled) const override;
  void CreateOrUpdateDaemonList(int64_t workflow_id, int64_t count) const override;
  Status StopDaemonByWorkflowId(int64_t workflow_id) const override;
  void StartRedisListListener(const models::Workflow& w) const override;
  void StopRedisListListener(int64_t workflow_id) const override;
  Status RegisterOrUpdateGoPlugin(const std::string& user, int64_t workflow_id, const std::string& node_id,
                                  const std::string& file, const std::string& md5) const override;
};

}  // namespace vireon::cmd
