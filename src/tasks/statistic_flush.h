#pragma once
// The flushes of the run figures into their daily tables, each under a cluster-wide lock
// ("CacheDailyStatisticToDB", "CacheDailyGeoStatisticToDB"): one node at a time writes, a node
// that finds the lock held writes nothing.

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
