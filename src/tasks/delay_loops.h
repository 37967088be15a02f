#pragma once
// The loops that put delayed node instances onto "appInst#queue" once they are due: the
// table loop (rows of delay_appinst_queue, every process) and the Redis loop (members of
// the sorted set "delay_appinst_queue", with Redis). A row or member is released by the one
// loop whose delete or ZREM removed it, so each is queued exactly once across processes.

#include <chrono>
#include <stop_token>

namespace vireon::utils {
class ThreadGroup;
}  // namespace vireon::utils

namespace vireon::tasks {

struct DelayLoopOptions {
  // Ends the loop; its pauses (1 s, 200 ms, 10 s, on the process time source) wake on it.
  std::stop_token stop;
};

inline constexpr std::chrono::milliseconds kDelayTablePause{1000};
inline constexpr std::chrono::milliseconds kDelayRedisIdlePause{200};
inline constexpr std::chrono::milliseconds kDelayRedisErrorPause{10000};

// The loops themselves, run in the caller's thread. Due means at or before the process
// clock's current Unix second.
void RunDelayTableLoop(const DelayLoopOptions& options = {});
void RunDelayRedisLoop(const DelayLoopOptions& options = {});

// Start the loops in threads of the group (whose stop ends them) and return.
void IntervalMngTaskLocal(utils::ThreadGroup& group);
void IntervalMngTask(utils::ThreadGroup& group);

}  // namespace vireon::tasks
