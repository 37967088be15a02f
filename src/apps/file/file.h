#pragma once
// File nodes: "write-file" (overwrite, append or delete a file of the owner's file space).

#include <span>
#include <string>

#include "base/node_type.h"

namespace vireon::apps::file {

// The node-type rows of this family.
std::span<const base::NodeType> FileApps();

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace vireon::apps::file
