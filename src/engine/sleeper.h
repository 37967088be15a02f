#pragma once
// The pauses of the engine and its jobs (retry intervals, lock polls): a wait on the
// process time source, which tests replace to count the pauses instead of waiting.

#include <chrono>
#include <cstdint>

#include "utils/time_source.h"

namespace vireon::engine {

inline void SleepMs(int64_t ms) { utils::SleepFor(std::chrono::milliseconds(ms)); }

}  // namespace vireon::engine
