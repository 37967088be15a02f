#pragma once
// Trigger nodes: they start workflows and output what started the run.

#include <span>

#include "base/node_type.h"

namespace vireon::apps::trigger {

// The node-type rows of this family.
std::span<const base::NodeType> TriggerApps();

}  // namespace vireon::apps::trigger
