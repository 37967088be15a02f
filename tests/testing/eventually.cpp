/*
 * Polls a condition on the calling thread until a steady-clock deadline.
 */
#include "testing/eventually.h"

#include <thread>

namespace vireon::testing {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  // Catches a condition that came true during the last sleep.
  return cond();
}

}  // namespace vireon::testing
