#pragma once
// The pauses of the engine and its jobs (retry intervals, lock polls) go through one
// replaceable sleeper, so tests can count them instead of waiting.

#include <cstdint>

namespace vireon::engine {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void SleepMs(int64_t ms) = 0;
};

// The real sleeper until SetSleeper installs another; nullptr restores it. The installed
// sleeper must outlive its use and be safe from any thread.
Sleeper& ProcessSleeper();
void SetSleeper(Sleeper* sleeper);
inline void SleepMs(int64_t ms) { ProcessSleeper().SleepMs(ms); }

}  // namespace vireon::engine
