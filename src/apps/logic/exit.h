#pragma once
// Variable, output and exit nodes: "local-variable", "workflow-output", "stop",
// "throw-exception" and "de-duplicate".

#include <span>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::logic {

// The rows of "local-variable", "workflow-output", "stop", "throw-exception" and
// "de-duplicate".
std::span<const base::NodeType> ExitNodes();

}  // namespace vireon::apps::logic
