// The end of a run: the decision, the registry of what follows it and the store's own
// listeners (clean-up, a waiting parent's wake-up).
#include "models/run_end.h"

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/run_repair.h"
#include "models/wait.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::models {

size_t RunEndListeners::Add(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(next_, std::move(listener));
  return next_++;
}

void RunEndListeners::Remove(size_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

Status RunEndListeners::Notify(const ExecutionRuntime& run) const {
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) copy.push_back(listener);
  }
  Status last;
  for (const Listener& listener : copy) {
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

std::string EndErrText(const Status& st) { return st.ok() ? "<nil>" : st.message(); }
int64_t CountOr0(const Result<int64_t>& r) { return r.ok() ? *r : 0; }

// The executor's form of a run's debug line: the parts joined without separators.
template <class... A>
void RunEndDebug(std::string_view uid, const A&... parts) {
  if (!log::Enabled(log::Level::kDebug)) return;
  global::WriteWorkflowLine(log::Level::kDebug, uid, {log::Arg(parts)...}, "");
}

}  // namespace

RunEndListeners& RunEnds() {
  static RunEndListeners* listeners = [] {
    auto* l = new RunEndListeners;
    l->Add(CleanUpEndedRun);
    l->Add(WakeWaitingParent);
    return l;
  }();
  return *listeners;
}

bool DecideRunEnd(ExecutionRuntime& record, const RunEndRule& rule) {
  // Unsettled, an open run stays open: its counters need not be read.
  if (!rule.settle && record.Status == utils::kStatusDoing) return false;
  auto q = utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(record.Uid),
                                                record.Engine);
  auto r = utils::RunningAppInstCMapInt64().Get(utils::GetExecutionRunningAppInstCountKey(record.Uid),
                                                record.Engine);
  if (rule.settle) {
    RunEndDebug(record.Uid, record.Uid, " running app_inst:", CountOr0(r), ", inqueue app_inst:", CountOr0(q),
                ", e1:", EndErrText(r.status()), ", e2:", EndErrText(q.status()));
    // Settled only on counters read: an unread one may hide work still to come.
    if (r.ok() && q.ok() && *r <= 0 && *q <= 0) {
      record.EndAt = utils::FormatLocalTimeMs(utils::Now());
      if (rule.stopped && record.Status != utils::kStatusError) {
        record.Status = std::string(utils::kStatusStop);
      } else if (record.Status == utils::kStatusDoing || record.Status == utils::kStatusTodo) {
        const bool failed = record.ErrorTriggerRan || (rule.failed_branch && rule.failed_branch());
        record.Status = std::string(failed ? utils::kStatusError : utils::kStatusDone);
      }
      RunEndDebug(record.Uid, "execution execute finished, set ", record.Status, " status!");
    }
  }
  if (record.Status == utils::kStatusDoing) return false;
  int64_t queued = q.ok() ? *q : 0, running = r.ok() ? *r : 0;
  global::WorkflowDebug(record.Uid, record.Uid + " inqueue app_inst:" + std::to_string(queued) +
                                        ", running app_inst:" + std::to_string(running) +
                                        ", e1:" + q.status().message() + ", e2:" + r.status().message());
  if (queued > 0 || running > 0) return false;
  // A node that waits for an outside event keeps the run open, unless it was stopped.
  for (const auto& [id, rt] : record.Runtimes) {
    if (record.Status == utils::kStatusStop) break;
    if (detail::IsWaitingTemplate(rt.template_) && rt.status == utils::kStatusDoing) {
      record.Status = std::string(utils::kStatusDoing);
    }
  }
  // This task's records can be older than a sibling's: a node that went on to wait, and whose
  // task ended first, still reads "todo" here. The stored instances tell.
  if (record.Status != utils::kStatusStop && record.Status != utils::kStatusDoing) {
    auto waiting = HasWaitingAppInst(record.User, record.Uid, record.Engine);
    if (waiting.ok() && *waiting) record.Status = std::string(utils::kStatusDoing);
  }
  if (record.Status == utils::kStatusDone) {
    auto cached = GetExecutionCacheStatus(record.Uid, record.Engine);
    if (cached.ok() && *cached == utils::kStatusStop) record.Status = std::string(utils::kStatusStop);
  }
  return true;
}

Status EndRunIfOver(ExecutionRuntime& record, const RunEndRule& rule) {
  if (!DecideRunEnd(record, rule)) return {};
  return StoreRunEnd(record);
}

}  // namespace vireon::models
