#pragma once
// The newest 100 finished fast runs of every workflow: a sorted set per workflow in Redis
// ("fast_executions#<id>", score the uid), else a ring per workflow in the process, saved to
// "files/fast_execution_logs.json" at shutdown and read back at start. The file holds
// trigger data, so it and its folder are private to the process's user.
//
// Thread-safety: every function may be called from any thread; the in-process log is
// guarded by one lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/execution.h"

namespace vireon::models {

inline constexpr int64_t kFastExecutionLogSize = 100;

// graph, when given, is the run's graph that record.Apps is to hold, merged with the run's node
// instances (when given): the text is written from them only when the record is read.
void AddFastExecutionLogCache(Execution record, bool take_lock = true,
                              std::shared_ptr<const base::WorkflowData> graph = nullptr,
                              std::shared_ptr<const detail::FastRun> instances = nullptr);
std::optional<Execution> GetFastExecutionLogCache(int64_t workflow_id, const std::string& uid);
ExecutionPage GetAllFastExecutionLogCache(int64_t workflow_id, int64_t limit, int64_t offset,
                                          const std::string& status, const std::string& start,
                                          const std::string& end);
// root: the working directory the file "files/fast_execution_logs.json" is relative to.
void SaveFastExecutionLogToLocalToJsonFile(const std::string& root = ".");
void LoadFromFastExecutionLogJsonFile(const std::string& root = ".");
// Empties the in-process log (tests, and a fresh start).
void ResetFastExecutionLogs();

}  // namespace vireon::models
