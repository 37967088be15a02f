#pragma once
// The instant the clock tests start from: 2024-10-25T02:40:37Z.

#include <chrono>

#include "utils/time_source.h"

namespace vireon::utils {

inline const TimePoint kBase{std::chrono::seconds(1729824037)};

}  // namespace vireon::utils
