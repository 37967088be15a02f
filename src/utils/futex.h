#pragma once
// The kernel's wait on a word of memory (Linux futex), private to the process: the sleep and
// the wake-up under the in-process queues and the SQLite writer's waiting callers.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vireon::utils {

// Sleeps while word holds value, at most for timeout when it is not negative; spurious returns
// are possible. Wakes up to count sleepers of word; a wake-up of a word whose owner has gone
// is harmless (at worst a spurious return elsewhere).
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout);
void FutexWake(std::atomic<uint32_t>& word, int count);

}  // namespace vireon::utils
