/*
 * Each pass goes through UnderLock, which tries a named distributed lock once, runs the pass if it
 * got the lock and then gives the lock up, returning whether the pass ran.
 */
#include "tasks/statistic_flush.h"

#include <string>

#include "global/identity.h"
#include "models/approval.h"
#include "models/statistic.h"
#include "pkg/lock/lock.h"
#include "utils/logger.h"
#include "utils/time_source.h"

namespace vireon::tasks {

namespace {

constexpr int kFlushLockSeconds = 600;
constexpr int kApprovalLockSeconds = 120;

// Runs flush while this node holds the named lock.
bool UnderLock(const char* name, bool log_refusal, void (*flush)(), int seconds = kFlushLockSeconds) {
  auto lock = lock::NewDistributedLock(lock::DefaultLockKind(), name, lock::NewLockToken(), seconds,
                                       false);
  // Without a lock object the pass is skipped, just as when the lock is refused.
  if (!lock) return false;
  lock::LockAttempt attempt = lock->TryLock();
  if (!attempt.held) {
    // A refusal that carries no error is logged with <nil> in the error's place.
    if (log_refusal) log::Error(name, ":", attempt.error.ok() ? std::string("<nil>") : attempt.error.message());
    return false;
  }
  log::Debug(name, " ", global::LocalIp, " lock success");
  flush();
  (void)lock->UnLock();
  // True says that the pass ran, not that it succeeded: flush returns nothing.
  return true;
}

}  // namespace

bool CacheDailyStatisticToDB() { return UnderLock("CacheDailyStatisticToDB", false, models::FlushDailyStatistic); }

bool CacheDailyGeoStatisticToDB() {
  return UnderLock("CacheDailyGeoStatisticToDB", true, models::FlushDailyGeoStatistic);
}

bool MonitorApprovalTimeout() {
  return UnderLock(
      "monitorApprovalTimeout", false, [] { (void)models::TimeOutApprovals(utils::Now()); },
      kApprovalLockSeconds);
}

}  // namespace vireon::tasks
