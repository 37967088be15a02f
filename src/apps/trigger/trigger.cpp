#include "apps/trigger/trigger.h"

namespace vireon::apps::trigger {

std::span<const base::TemplateConstructor> TriggerApps() { return {}; }

}  // namespace vireon::apps::trigger
