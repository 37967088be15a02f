/*
 * Stores one run and then queues it, in that order, so that an element on the queue always names a
 * record already stored. The element carries just the user and the uid, so the stored record has
 * to supply the rest. When the push fails, the same engine value that chose the store is used
 * again to mark the record there.
 */
#include "tasks/async_job.h"

#include <memory>

#include "env/settings.h"
#include "global/execution_log.h"
#include "utils/cache.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::tasks {

namespace {

Status StoreExecution(std::string_view engine, models::Execution& record) {
  if (engine == utils::kEngineStandard) return models::InsertExecution(record);
  // Any other engine runs in process: the record lives in the fast store for the fast
  // runs' lifetime, where the execution consumer reads it.
  record.CreateAt = utils::FormatRfc3339(utils::Now());
  auto fast = std::make_shared<models::FastExecution>();
  // The copy is taken after CreateAt is set; the other way round the cached record would lack it.
  fast->record = record;
  fast->Recharge();
  utils::MemoryCacheSet(record.Uid, fast, env::RunTimeCmdFlag.FastWorkflowMaxExecTime);
  return {};
}

}  // namespace

Status asyncExecutionJob(std::string engine, models::Execution record, Slot slot) {
  if (Status st = StoreExecution(engine, record); !st.ok()) {
    global::WorkflowError(record.Uid,
                          log::Sprint({"asyncExecutionJob=>store execution error:", st}));
    return st;
  }
  // User "u1" and uid "abc" give the element "u1#abc".
  Status pushed =
      utils::PushRunElement(record.User + "#" + record.Uid, models::kExecutionQueue, record.Engine);
  if (!pushed.ok()) {
    global::WorkflowError(record.Uid,
                          log::Sprint({"asyncExecutionJob=>push execution queue error:", pushed}));
    models::ExecutionRuntime rt;
    rt.Uid = record.Uid;
    rt.User = record.User;
    rt.WorkflowId = record.WorkflowId;
    rt.Engine = engine;
    rt.Status = std::string(utils::kStatusError);
    rt.Error = pushed.message();
    rt.EndAt = utils::FormatLocalTime(utils::Now());
    if (Status st = models::UpdateExecutionStatus(record.User, record.Uid, rt.Status, engine, &rt);
        !st.ok()) {
      global::WorkflowError(record.Uid,
                            log::Sprint({"asyncExecutionJob=>mark execution error:", st}));
    }
    // The push error is returned even when marking the run failed too, so the caller sees the
    // first cause.
    return pushed;
  }
  // Reached by queued runs only; on the error returns the slot simply goes out of scope.
  slot.Release();
  return {};
}

}  // namespace vireon::tasks
