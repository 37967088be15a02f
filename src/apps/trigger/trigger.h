#pragma once
// Trigger nodes: they start workflows and output what started the run.

#include <span>

#include "base/app.h"

namespace vireon::apps::trigger {

// The factory rows of this family.
std::span<const base::TemplateConstructor> TriggerApps();

}  // namespace vireon::apps::trigger
