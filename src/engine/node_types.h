#pragma once
// The registry of node types: every family's rows (apps/logic, apps/trigger, apps/script, apps/web, ...) and
// the two start triggers without a node type, found by template name. Built once, on first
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

}  // namespace vireon::engine
