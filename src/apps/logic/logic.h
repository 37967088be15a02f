#pragma once
// Logic nodes: conditions, joins and gateways, loops, waits, delays, variables and exits.

#include <span>

#include "base/app.h"

namespace vireon::apps::logic {

// The factory rows of this family.
std::span<const base::TemplateConstructor> LogicApps();

}  // namespace vireon::apps::logic
