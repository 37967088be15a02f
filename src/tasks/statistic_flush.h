#pragma once
// Passes that one node of a cluster makes at a time, each under a cluster-wide lock: the
// flushes of the run figures into their daily tables ("CacheDailyStatisticToDB",
// "CacheDailyGeoStatisticToDB") and the approvals' time-out ("monitorApprovalTimeout"). A node
// that finds the lock held does nothing.

#include <chrono>

namespace vireon::tasks {

// One attempt each; false when the lock was held elsewhere (nothing written).
bool CacheDailyStatisticToDB();
bool CacheDailyGeoStatisticToDB();

// One pass over the approvals past their deadline under the lock "monitorApprovalTimeout":
// each one this pass times out (-99) is queued again.
inline constexpr std::chrono::seconds kApprovalTimeoutPeriod{5};
bool MonitorApprovalTimeout();

}  // namespace vireon::tasks
