#pragma once
// The flushes of the run figures into their daily tables, each under a cluster-wide lock
// ("CacheDailyStatisticToDB", "CacheDailyGeoStatisticToDB"): one node at a time writes, a node
// that finds the lock held writes nothing.

#include <chrono>
#include <stop_token>

namespace vireon::tasks {

inline constexpr std::chrono::seconds kStatisticFlushPeriod{60};

// One attempt each; false when the lock was held elsewhere (nothing written).
bool CacheDailyStatisticToDB();
bool CacheDailyGeoStatisticToDB();
// Both flushes now, then every period on the process time source, until the stop.
void StatisticFlushLoop(std::stop_token stop);

}  // namespace vireon::tasks
