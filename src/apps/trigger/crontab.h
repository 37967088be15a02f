#pragma once
// The cron trigger ("crontab"): the workflow's timetable is kept by the scheduler; the node
// checks its expression and outputs the time it ran.

#include <span>
#include <string_view>

#include "base/node_type.h"
#include "utils/status.h"

namespace vireon::apps::trigger {

// The node's check of a five- or six-field expression: numbers without leading zeros in
// each field's range, lists, ranges and positive steps; no names, "?" or descriptors.
Status CheckCronExpression(std::string_view expr);

// The row of "crontab".
std::span<const base::NodeType> CronNodes();

}  // namespace vireon::apps::trigger
