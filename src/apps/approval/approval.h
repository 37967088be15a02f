#pragma once
// The "approval" node: its first run stores an approval with one pending answer per approver
// and, with Telegram among its channels, sends each linked approver a yes/no message; it then
// waits. Queued again once decided or timed out, it finishes with the approval and its
// answers, from which the engine picks "true", "false" or "timeout_branch".

#include <span>

#include "base/node_type.h"

namespace vireon::apps::approval {

std::span<const base::NodeType> ApprovalApps();

}  // namespace vireon::apps::approval
