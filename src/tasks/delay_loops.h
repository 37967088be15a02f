#pragma once
// The loops that put delayed node instances onto "appInst#queue" once they are due: the
// table loop (rows of delay_appinst_queue, every process) and the Redis loop (members of
// the sorted set "delay_appinst_queue", with Redis). A row or member is released by the one
// loop whose delete or ZREM removed it, so each is queued exactly once across processes.

#include <chrono>
#include <functional>
#include <stop_token>

namespace vireon::tasks {

struct DelayLoopOptions {
  // The pauses (1 s, 200 ms, 10 s); empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends the loop; start-up never stops it.
  std::stop_token stop;
};

inline constexpr std::chrono::milliseconds kDelayTablePause{1000};
inline constexpr std::chrono::milliseconds kDelayRedisIdlePause{200};
inline constexpr std::chrono::milliseconds kDelayRedisErrorPause{10000};

// The loops themselves, run in the caller's thread. Due means at or before the process
// clock's current Unix second.
void RunDelayTableLoop(const DelayLoopOptions& options = {});
void RunDelayRedisLoop(const DelayLoopOptions& options = {});

// Start the loops in tasks of their own and return.
void IntervalMngTaskLocal();
void IntervalMngTask();

}  // namespace vireon::tasks
