#pragma once
// What the trigger nodes of this family share: the run's trigger data as they read it.

#include <string>

#include "base/app.h"
#include "utils/status.h"

namespace vireon::apps::trigger {

struct TriggerRead {
  std::string mode;
  std::string text;
  bool debug = false;  // text is the node's debug data
  Status status;
};
// The trigger data of the run, or the debug data in a test run when the node has one.
TriggerRead ReadTriggerData(const base::BaseApp& b, const std::string* debug_data);

}  // namespace vireon::apps::trigger
