#pragma once
// The script nodes' name for the run's stop watcher, which lives with the execution store.

#include "models/stop_watcher.h"

namespace vireon::apps::script {

using models::ProcessStopWatcher;
using models::StopWatcher;

}  // namespace vireon::apps::script
