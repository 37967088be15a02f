#pragma once
// A stop on request (the execution endpoints' stop): the run ends at once.

#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::engine {

// Marks the run stopped (models::RequestExecutionStop), so that what watches its status
// cancels its work and the executor starts nothing more of it; drops its pending delays; and,
// when nothing of it is then queued or running, queues one of its open instances once more,
// which the executor ends "cancel" without running it, so the run ends "stop" now rather than
// when a delay falls due or a wait ends. A run that has ended only gets the status cache.
Status StopExecution(const std::string& user, const std::string& uid, std::string_view engine);

}  // namespace vireon::engine
