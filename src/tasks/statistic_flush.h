#pragma once
// The flushes of the run figures into their daily tables, each under a cluster-wide lock
// ("CacheDailyStatisticToDB", "CacheDailyGeoStatisticToDB"): one node at a time writes, a node
// that finds the lock held writes nothing.

namespace vireon::tasks {

// One attempt each; false when the lock was held elsewhere (nothing written).
bool CacheDailyStatisticToDB();
bool CacheDailyGeoStatisticToDB();

}  // namespace vireon::tasks
