#include "apps/logic/logic.h"

namespace vireon::apps::logic {

std::span<const base::TemplateConstructor> LogicApps() { return {}; }

}  // namespace vireon::apps::logic
