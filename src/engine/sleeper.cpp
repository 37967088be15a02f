/*
 * Hands out one process-wide pause object, a real thread sleep unless another is installed.
 */
#include "engine/sleeper.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vireon::engine {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

RealSleeper real_sleeper;
std::atomic<Sleeper*> current{nullptr};

}  // namespace

Sleeper& ProcessSleeper() {
  Sleeper* s = current.load(std::memory_order_acquire);
  return s ? *s : real_sleeper;
}

// Keeps only the pointer, so the object must outlive its use; null restores the real sleeper.
void SetSleeper(Sleeper* sleeper) { current.store(sleeper, std::memory_order_release); }

}  // namespace vireon::engine
