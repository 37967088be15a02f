/*
 * Sleeps and wakes threads on a 32-bit atomic through the raw futex system call; neither function
 * reports a result, so a waiter must check the word again after each return.
 */
#include "utils/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace vireon::utils {

// The kernel reads the word as a plain uint32_t, which the casts below rely on.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout) {
  timespec ts{};
  const timespec* limit = nullptr;
  // A negative timeout leaves limit null, which waits without end; 1.5 s becomes 1 s and 500000000
  // ns.
  if (timeout >= std::chrono::nanoseconds::zero()) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    limit = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, limit,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace vireon::utils
