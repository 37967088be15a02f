#pragma once
// Waiting nodes: "callback" waits for a call to the URL it hands out, "form-task" for a form
// submission, "workflow-execute" (operation "sync") for a child run. The first run sets up
// what is awaited and answers "not finished"; whoever completes the wait queues the same
// node instance again, and that run finds the set-up in the store and finishes.

#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"
#include "utils/timefmt.h"

namespace vireon::apps::logic {

// The callback token of a first run at time t: the ISO week-numbering year and week (no
// leading zeros) followed by 26 lowercase hexadecimal characters from the cryptographic
// random source, so nobody can compute the token of another run.
std::string NewCallbackToken(utils::TimePoint t);

// The rows of "callback", "form-task" and "workflow-execute".
std::span<const base::NodeType> WaitNodes();

}  // namespace vireon::apps::logic
