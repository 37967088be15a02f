#pragma once
// The leases of this process on the work it takes off the shared queues (utils/lease.h), and
// the once-per-cluster reclaim of the work of processes that ended without giving theirs back.
//
// With Redis, StartLeases names the process a holder ("<LocalIp>-<uuid>"), beats once and then
// every third of LeaseTimeoutMs on a thread of its own, and adds the reclaim to the master
// loops: every third of the bound, the process that takes the Redis lock "reclaimLostWork"
// looks for holders whose heartbeat has lapsed and ends the runs their lists name "error"
// with models::kProcessEndedError, each once (models::EndRunsTakenByEndedProcess). Without
// Redis nothing is leased: a lone process's start-up ends what it left.
//
// Thread-safety: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vireon::tasks {

// The queue ids whose taken elements are leased: the standard execution and node-instance queues.
std::vector<std::string> LeasedQueues();

// Before the consumers start; nothing without Redis.
void StartLeases();
// A clean end, once the consumers have stopped: the heartbeat ends and the holder's lists go.
void StopLeases();

// One reclaim pass over the holders other than this process's: those silent for the bound
// lose their lists, and the runs named there end. Answers how many runs it ended. Call it
// under the reclaim lock (the master loop does).
int64_t ReclaimLostWork();

}  // namespace vireon::tasks
