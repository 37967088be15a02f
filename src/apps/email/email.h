#pragma once
// "email-approval": people asked by mail to approve or reject, the run going on along the
// branch of their decision. The node mails every member two decision links and every
// follower the approval itself, records the approval, and waits: not on its consumer's slot
// (a day's wait there would starve the engine) but in the approval waiter, one thread of its
// own that looks at every waiting approval's answers each pause (5 s). A decision, the
// time-out or a stop of the run ends the wait; the first two queue the node again, whose
// run then answers the approval.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/node_type.h"
#include "models/email_approval.h"

namespace vireon::apps::email {

std::span<const base::NodeType> EmailApps();

// The status a decision rule gives the answers, in the order read ("any", "and", "or"): 1,
// -1, or 0 while undecided.
int64_t Decide(const std::string& type, const std::vector<models::EmailApprovalOperation>& ops);

// The approval waiter's pause between two looks: 5 s on the process clock by default; tests
// install their own (false: the waiter is stopping). nullptr restores the default.
using LookPause = std::function<bool(std::stop_token)>;
void SetLookPause(LookPause pause);
// The waits held now, apart from the consumers' slots.
size_t WaitingApprovals();
// Ends the waiter's thread and drops its waits (shutdown): their runs are ended by the next
// start, as every unfinished run is.
void StopApprovalWaiter();

// The send's bound (10 s by default; tests set their own). Zero restores it.
void SetSendTimeout(std::chrono::milliseconds limit);

}  // namespace vireon::apps::email
