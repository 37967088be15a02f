// The end of a run: the decision, the registry of what follows it and the store's own
// listeners (clean-up, a waiting parent's wake-up).
#include "models/run_end.h"

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/exec_sql.h"
#include "models/run_repair.h"
#include "models/run_store.h"
#include "models/wait.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/vocabulary.h"

namespace vireon::models {

void RunEndListeners::Add(Listener listener) { listeners_.push_back(std::move(listener)); }

Status RunEndListeners::Notify(const ExecutionRuntime& run) const {
  Status last;
  for (const Listener& listener : listeners_) {
    if (Status st = listener(run); !st.ok()) last = st;
  }
  return last;
}

namespace {

// The run's node keys expire soon and, for a standard run, its temporary files go: nothing of
// the run reads them any more.
Status CleanUpEndedRun(const ExecutionRuntime& record) {
  global::WorkflowDebug(record.Uid, " execution(" + record.Uid + ") begin to clean redis cache....");
  Status result;
  if (detail::RedisInUse()) result = CleanRedisCache(record, 2);
  if (detail::IsStandard(record.Engine)) {
    if (Status st = CleanTemporaryFile(record.Uid); !st.ok()) result = st;
  }
  return result;
}

// The parent waits for one wake-up per child: its waiting node is queued again.
Status WakeWaitingParent(const ExecutionRuntime& record) {
  if (record.PUid.empty()) return {};
  std::string engine = GetExecutionEngineById(record.User, record.PUid);
  auto link = GetSubExecutionByCUid(record.Uid);
  if (!link.ok()) {
    log::Error("GetSubExecutionByCUid error", record.Uid, link.status());
    return {};
  }
  (void)UpdateSubExecution(link->Id, std::string(utils::kStatusDone));
  auto queued = utils::QueuedWork(link->PUid, engine)
                    .Push(FormatAppInstElement({record.User, link->PUid, link->PNodeId, link->PIndex,
                                                link->PLoopIndex}),
                          kAppInstQueue);
  const Result<int64_t>& n = queued.count;
  log::Info("subworkflow=>INCR inqueue appinst, after:", n.ok() ? *n : 0, ", ", n.status());
  const Status& pushed = queued.status;
  if (!pushed.ok()) NoteUnstoredRun(record.User, link->PUid, engine, "wake-up of its node " + link->PNodeId + ": " + pushed.message());
  global::WorkflowInfo(link->PUid, "activate parent execution:" + link->PUid + ", index:" +
                                       std::to_string(link->PIndex) + "-" +
                                       std::to_string(link->PLoopIndex) + ", appinst:" +
                                       link->PName + "-" + link->PNodeId + " " + pushed.message());
  return {};
}

}  // namespace

void AddStoreEndListeners(RunEndListeners& ends) {
  ends.Add(CleanUpEndedRun);
  ends.Add(WakeWaitingParent);
}

bool DecideRunEnd(ExecutionRuntime& record, const RunEndRule& rule) {
  return RunStoreFor(record.Engine).DecideRunEnd(record, rule);
}

Status StoreRunEnd(ExecutionRuntime& record, const RunEndListeners& ends) {
  return RunStoreFor(record.Engine).StoreRunEnd(record, ends);
}

Status EndRunIfOver(ExecutionRuntime& record, const RunEndListeners& ends, const RunEndRule& rule) {
  if (!DecideRunEnd(record, rule)) return {};
  return StoreRunEnd(record, ends);
}

}  // namespace vireon::models
