#include "engine/stop.h"

#include "engine/node_types.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/run_store.h"
#include "utils/vocabulary.h"

namespace vireon::engine {

Status StopExecution(const std::string& user, const std::string& uid, std::string_view engine) {
  auto run = models::GetExecutionWithGraph(user, uid, engine);
  const std::string& status = run.ok() ? run->record.Status : std::string();
  const bool open = run.ok() && status != utils::kStatusDone && status != utils::kStatusError &&
                    status != utils::kStatusStop;
  if (!open) {
    (void)models::SetExecutionStatusCache(uid, engine, std::string(utils::kStatusStop));
    return run.ok() || run.status().IsNotFound() ? Status() : run.status();
  }
  if (Status st = models::RequestExecutionStop(uid, engine); !st.ok()) return st;

  // The run's counters, delays and queue are asked of its engine's store, as its jobs ask them.
  const models::RunStore& store = models::RunStoreFor(engine);
  models::ExecutionRuntime target;
  target.Uid = uid;
  target.User = user;
  target.WorkflowId = run->record.WorkflowId;
  target.Engine = std::string(engine);
  const utils::QueuedWork queued = store.Queued(uid);
  // A delayed instance counts as queued until its delay falls due: the delay goes, and the
  // count it held with it. Whoever deletes an entry owns it, so a delay loop releasing it at
  // the same moment does not count it twice.
  for (const base::AppData& app : run->graph.apps) {
    if (NodeTypeOf(app.template_).on_cancel != base::OnCancel::kDropDelay) continue;
    auto [deleted, err] = store.DropDelays(target, app.inst_id);
    for (int64_t i = 0; i < deleted; ++i) (void)queued.Lower();
    if (deleted > 0 || !err.ok()) {
      global::WorkflowInfo(uid, "stop: drop the delay of " + app.inst_id + ", " + std::to_string(deleted) +
                                    " entries " + (err.ok() ? std::string("ok") : err.message()));
    }
  }

  auto running = store.RunningCount(uid);
  if (!running.ok()) return running.status();
  auto left = store.QueuedCount(uid);
  if (!left.ok()) return left.status();
  if (*running > 0 || *left > 0) return {};  // those instances end the run
  // Nothing would pop an instance of the run again: one open instance is queued once more.
  for (const base::AppData& app : run->graph.apps) {
    if (!app.runtime || app.runtime->status != utils::kStatusDoing) continue;
    auto n = queued.Raise();
    if (!n.ok()) return n.status();
    Status pushed = store.PushInstanceAgain(
        models::FormatAppInstElement({user, uid, app.inst_id, app.runtime->index, app.runtime->loop_index}));
    if (!pushed.ok()) (void)queued.Lower();
    global::WorkflowInfo(uid, "stopped while waiting: queue " + app.inst_id + " to end the run, " +
                                  (pushed.ok() ? std::string("ok") : pushed.message()));
    return pushed;
  }
  return {};
}

}  // namespace vireon::engine
