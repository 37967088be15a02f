#pragma once
// Waiting for what another thread or process brings about, without sleeping for seconds.

#include <chrono>
#include <functional>

namespace vireon::testing {

// Polls every interval until cond holds; false when it still does not after the timeout
// (checked once more at the end). The bound only matters when the condition never holds, so
// it is generous: a loaded 2-core machine may take seconds to start a process.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace vireon::testing
