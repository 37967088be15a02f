/*
 * Answers template-name queries through one process-wide lookup function; until one is installed,
 * they find nothing.
 */
#include "base/node_type.h"

#include <atomic>

#include "utils/logger.h"

namespace vireon::base {
namespace {

constinit std::atomic<NodeTypeLookup> installed{nullptr};

}  // namespace

// Pairs with the acquire load in FindNodeType: a reader that sees the pointer also sees the writes
// made before it.
void InstallNodeTypes(NodeTypeLookup lookup) { installed.store(lookup, std::memory_order_release); }

const NodeType* FindNodeType(std::string_view name) {
  NodeTypeLookup lookup = installed.load(std::memory_order_acquire);
  if (!lookup) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log::Error("node types asked for before any were installed");
    return nullptr;
  }
  return lookup(name);
}

bool StartsWorkflow(std::string_view name) {
  const NodeType* type = FindNodeType(name);
  return type && type->starts_workflow;
}

}  // namespace vireon::base
