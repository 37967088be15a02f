#pragma once
// The registry of node types: every family's rows (apps/logic, apps/trigger, apps/script, apps/web) and the rows of
// the templates not built into this server yet, found by template name. Built once, on first
// use; it is also what base::FindNodeType answers from, so the execution store reads the
// same rows. Adding a node type: its file, and its row in its family.

#include <span>
#include <string_view>
#include <vector>

#include "base/node_type.h"

namespace vireon::engine {

// The row of a template; nullptr for a template this server knows nothing of.
const base::NodeType* FindNodeType(std::string_view name);

// The row of a template, or an empty row (no constructor, no flags) for an unknown one.
const base::NodeType& NodeTypeOf(std::string_view name);

// Every row, built ones first, each once.
std::span<const base::NodeType* const> NodeTypes();

// Templates whose node type is not part of this server yet. They carry what the executor,
// the workflow check and the store need of them, and the factory refuses them with a
// message of their own.
std::span<const base::NodeType> NotBuiltNodeTypes();
bool IsNotBuilt(const base::NodeType& type);

}  // namespace vireon::engine
