#pragma once
// Logic nodes: conditions, joins and gateways, loops, waits, delays, variables and exits.

#include <span>

#include "base/node_type.h"

namespace vireon::apps::logic {

// The node-type rows of this family, each declared in its node's file.
std::span<const base::NodeType> LogicApps();

}  // namespace vireon::apps::logic
