#pragma once
// The record each node type declares once, beside its class: its template name, its
// constructor, and what the executor, the workflow check and the execution store need to
// know of it. The node families export their rows (apps/logic/logic.h, apps/trigger/
// trigger.h); the engine's registry (engine/node_types.h) collects them with the templates
// not built yet, and answers the lookups of this layer's FindNodeType, so that the store,
// which lies below the engine, reads the same rows.

#include <cstdint>
#include <string_view>

#include "base/app.h"

namespace vireon::base {

// How a node that ran names the nodes it hands control to.
enum class Successors : uint8_t {
  kConnections,      // its connections, in order
  kByTruth,          // parameter "true" when the output is true or the text "true", else "false"
  kByApproval,       // "true", "false" or "timeout_branch" by the output's approval status 1, -1, other
  kByEmailApproval,  // "true", "false" or "terminate" by the output's Status 1, -1, other
  kNone,             // none: the branch ends at this node
};

// What a node waits for before it finishes; whoever brings it queues the instance again.
enum class Awaits : uint8_t {
  kNothing,      // finishes in its run
  kCallback,     // a call to the URL it hands out
  kForm,         // a form submission
  kChildRun,     // the end of the child run it started
  kApproval,     // an approver's decision
  kChatReply,    // a reply to the chat message it sent
  kButtonPress,  // a press of an inline keyboard button
  kMailedDecision,  // the decision of people mailed links; its waiter queues it again
};

// What cancelling a rival instance of an event gateway does besides marking its row.
enum class OnCancel : uint8_t {
  kNothing,
  kDropDelay,       // its delay entries go, and the queued count they held
  kCancelApproval,  // its approval is cancelled through the approval cancel hook
};

// Parameters for the test that runs every node type through the executor: the resolved
// parameters of a minimal run, which ends "done" (still "doing" for a node that waits), or
// with an error for a node that exists to fail. The store it runs against holds workflow 1
// of the run's owner, its workflow variable "sample" and a form for every node.
struct NodeSample {
  std::string_view params = "{}";
  bool fails = false;
};

struct NodeType {
  std::string_view template_;
  AppConstructor construct = nullptr;  // nullptr: no node of this template is built here
  bool starts_workflow = false;        // a trigger a run may start at
  bool error_trigger = false;          // queued at a run's first failure
  Awaits awaits = Awaits::kNothing;
  // While its instance is "doing", the run's node-instance keys get a short expiry.
  bool expires_instance_keys = false;
  bool delayed = false;       // scheduled in a delay store instead of queued
  bool queued_doing = false;  // its instance is written "doing", with its start, when queued
  bool standard_only = false;  // refused on the fast engine
  bool fans_out = false;       // may connect to more than one node
  Successors successors = Successors::kConnections;
  bool gateway = false;            // its successors hang on it; the first to finish cancels the rest
  bool condition_join = false;     // as a join, it runs when its condition over its predecessors holds
  bool ends_branch_on_true = false;  // an output true ends the branch (data seen before)
  bool node_lock = false;  // with its lock flag set, runs under the cluster-wide per-node lock
  OnCancel on_cancel = OnCancel::kNothing;
  bool closes_reply_wait = false;  // its end frees the chat-reply wait it opened
  bool reply_target = false;       // answers the message of the run's reply source
  bool reply_source = false;       // its output names the message a reply node answers
  // Runs in memory and waits for nothing: a fast instance may run on the thread that queued it.
  bool quick = false;
  NodeSample sample = {};
};

// The row of a template, or nullptr for a template without one (or while no registry is
// installed; the engine installs its own before anything runs).
const NodeType* FindNodeType(std::string_view name);
using NodeTypeLookup = const NodeType* (*)(std::string_view name);
void InstallNodeTypes(NodeTypeLookup lookup);

// Whether a template starts workflows.
bool StartsWorkflow(std::string_view name);

}  // namespace vireon::base
