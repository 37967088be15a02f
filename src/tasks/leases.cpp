#include "tasks/leases.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "env/settings.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "pkg/lock/lock.h"
#include "tasks/master/master.h"
#include "utils/crypto.h"
#include "utils/lease.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"
#include "utils/vocabulary.h"

namespace vireon::tasks {

namespace {

constexpr const char* kReclaimJob = "reclaimLostWork";

std::chrono::milliseconds Bound() { return std::chrono::milliseconds(env::RunTimeCmdFlag.LeaseTimeoutMs); }

utils::ThreadGroup& Heartbeat() {
  static auto* group = new utils::ThreadGroup();  // never freed: _exit ends the process
  return *group;
}

// Where a dead holder's list is moved before its runs are ended: a take the holder still makes
// (one that was only late) goes to a fresh list, which stays its own.
std::string AsideKey(const std::string& holder, const std::string& queue_id) {
  return "lease#reclaim#" + holder + "#" + queue_id;
}

// The run an element of a leased queue names: (user, uid).
Result<std::pair<std::string, std::string>> RunOf(const std::string& queue_id, const std::string& element) {
  if (queue_id == utils::QueueId(utils::kEngineStandard, models::kAppInstQueue)) {
    auto e = models::ParseAppInstElement(element);
    if (!e.ok()) return e.status();
    return std::pair<std::string, std::string>(e->User, e->ExecutionUid);
  }
  return models::ParseExecutionElement(element);
}

// A pass under the lock; a pass longer than the lock's time-out is still ended once per run
// by the store.
void ReclaimUnderLock() {
  const int seconds = static_cast<int>(std::max<int64_t>(1, (Bound().count() + 999) / 1000));
  auto held = lock::NewDistributedLock(lock::kLockKindRedis, kReclaimJob, lock::NewLockToken(), seconds, false);
  if (!held || !held->TryLock().held) return;
  (void)ReclaimLostWork();
  (void)held->UnLock();
}

}  // namespace

std::vector<std::string> LeasedQueues() {
  return {utils::QueueId(utils::kEngineStandard, models::kExecutionQueue),
          utils::QueueId(utils::kEngineStandard, models::kAppInstQueue)};
}

void StartLeases() {
  if (!utils::RdsPool()) return;
  const std::chrono::milliseconds bound = Bound();
  const std::string holder = global::LocalIp + "-" + utils::UUID();
  // Listed and alive before the first take, so no reclaim can miss or misread its lists.
  if (Status st = utils::BeatLease(holder, bound); !st.ok()) {
    log::Error("lease heartbeat of ", holder, ": ", st);
  } else {
    utils::NoteLeaseBeat(bound);
  }
  utils::SetLeaseHolder(holder);
  log::Info("lease holder ", holder, ", bound ", bound.count(), " ms");
  Heartbeat().Start([holder, bound](std::stop_token stop) {
    while (utils::SleepFor(bound / 3, stop)) {
      // First: a lapse found here makes the stop watcher cancel the nodes of runs ended meanwhile.
      utils::CheckLeaseLapse();
      if (Status st = utils::BeatLease(holder, bound); !st.ok()) {
        log::Warn("lease heartbeat of ", holder, ": ", st);
      } else {
        utils::NoteLeaseBeat(bound);
      }
    }
  });
  master::AddMasterLoop(kReclaimJob, bound / 3, &ReclaimUnderLock);
}

void StopLeases() {
  const std::string holder = utils::LeaseHolder();
  if (holder.empty()) return;
  Heartbeat().StopAndJoin();
  utils::SetLeaseHolder("");
  if (Status st = utils::DropLeaseHolder(holder, LeasedQueues()); !st.ok()) {
    log::Warn("lease holder ", holder, " not dropped: ", st);
  }
}

int64_t ReclaimLostWork() {
  auto pool = utils::RdsPool();
  if (!pool) return 0;
  const std::string me = utils::LeaseHolder();
  auto h = pool->Borrow();
  auto holders = h.Command({"SMEMBERS", utils::kLeaseHolders});
  if (!holders.ok()) {
    log::Error(kReclaimJob, "=>SMEMBERS ", holders.status());
    return 0;
  }
  int64_t total = 0;
  for (const utils::RedisReply& member : holders->elements) {
    const std::string& holder = member.str;
    if (holder == me) continue;
    auto alive = h.Command({"EXISTS", utils::LeaseAliveKey(holder)});
    if (!alive.ok() || alive->integer != 0) continue;
    std::vector<std::string> asides;
    std::vector<std::pair<std::string, std::string>> runs;
    bool read = true;
    for (const std::string& queue : LeasedQueues()) {
      const std::string aside = AsideKey(holder, queue);
      // A list moved aside by an earlier pass that could not end its runs is ended first.
      auto moved = h.Command({"EXISTS", aside});
      if (moved.ok() && moved->integer == 0) (void)h.Command({"RENAME", utils::LeaseTakenKey(holder, queue), aside});
      auto elements = h.Command({"LRANGE", aside, "0", "-1"});
      if (!elements.ok()) {
        read = false;
        break;
      }
      for (const utils::RedisReply& e : elements->elements) {
        auto run = RunOf(queue, e.str);
        if (run.ok()) runs.push_back(std::move(*run));
      }
      asides.push_back(aside);
    }
    if (!read) continue;
    auto ended = models::EndRunsTakenByEndedProcess(runs);
    if (!ended.ok()) {
      log::Error(kReclaimJob, "=>the runs of ", holder, ": ", ended.status());  // the next pass asks again
      continue;
    }
    total += *ended;
    if (!runs.empty()) {
      log::Warn(kReclaimJob, "=>", holder, " ended holding ", runs.size(), " taken elements, ", *ended,
                " runs ended");
    }
    for (const std::string& aside : asides) (void)h.Command({"DEL", aside});
    // A holder that was only late and took again keeps its listing.
    bool taking = false;
    for (const std::string& queue : LeasedQueues()) {
      auto exists = h.Command({"EXISTS", utils::LeaseTakenKey(holder, queue)});
      taking = taking || !exists.ok() || exists->integer != 0;
    }
    if (!taking) (void)h.Command({"SREM", utils::kLeaseHolders, holder});
  }
  return total;
}

}  // namespace vireon::tasks
