#pragma once
// The jobs the queue consumers start, one per popped element: the execution job turns a
// started execution into its first queued node instance; the node-instance job rebuilds the
// run's record from the store and hands the instance to the executor.
//
// Each job runs on a worker of its consumer and gives its consumer's slot back exactly once, on
// every way out. Errors are logged on the execution; the results are for tests. A job that
// stores a run's end runs ends, the listeners of every run's end (models/run_end.h), which cmd
// builds once and binds into the jobs it hands to the consumers; they must outlive the jobs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/workflow.h"
#include "models/execution.h"
#include "models/run_end.h"
#include "utils/status.h"

namespace vireon::tasks {

// The consumer's bound on running jobs, as a job sees it: one slot to give back.
class SlotQueue {
 public:
  virtual ~SlotQueue() = default;
  virtual void Release() = 0;
};

// Finds the start node, counts it as queued, marks the run "doing" (taken by this node),
// stores the start instance and queues it. Every failure moves the queued count back and ends
// the run "error" with its end time; a run that has already ended is not started. The start
// node is changed in graph (the job's own copy of the run's graph) to describe its instance.
Status executionJob(const models::RunEndListeners& ends, base::WorkflowData& graph, std::string_view engine,
                    SlotQueue& slots);

// Runs one popped node instance through the executor; a node whose type takes the per-node
// lock ("script-task"), with its lock flag set, runs under the cluster-wide lock
// "rdl#<workflow id>#<node id>", waited for kNodeLockAttempts attempts; a lock not had
// fails the node and its run.
// rows: the run's instance rows read with the node's (models::TodoAppInst), else null: read.
Status appInstJob(const models::RunEndListeners& ends, const std::string& user, const std::string& execution_uid,
                  std::string_view engine, base::AppData node, SlotQueue& slots,
                  models::RunInstanceRows* rows = nullptr);

// The jobs in the shape the queue consumers start them (tasks/consumers.h), ends bound in.
class Slot;
Status RunExecutionJob(const models::RunEndListeners& ends, base::WorkflowData data, std::string engine, Slot slot);
Status RunAppInstJob(const models::RunEndListeners& ends, std::string user, std::string execution_uid,
                     std::string engine, base::AppData&& app, models::RunInstanceRows* rows, Slot slot);

// The per-run record of a stored execution and its graph, as the executor gets it. merged,
// when given, holds each node's runtime merged from its instances in the graph's order
// (models::ExecutionForJob); those are moved into the record in place of the graph's own,
// which the record otherwise shares with the graph (null: no nodes).
models::ExecutionRuntime BuildExecutionRuntime(const models::Execution& execution,
                                               const std::shared_ptr<const base::WorkflowData>& graph,
                                               int64_t* fast_cost_ms,
                                               std::vector<models::NodeRecord>* merged = nullptr);

inline constexpr int64_t kFastBudgetMs = 60000;
// The pause before a node instance whose run could not be read goes back onto its queue.
inline constexpr int64_t kUnreadRequeuePauseMs = 500;
// The per-node lock: its time-out, the pause between attempts to take it, and the attempts
// (a minute of waiting).
inline constexpr int kNodeLockSeconds = 5;
inline constexpr int64_t kNodeLockPollMs = 100;
inline constexpr int kNodeLockAttempts = 600;

}  // namespace vireon::tasks
