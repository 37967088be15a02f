#pragma once
// Script nodes: Python, PHP and shell scripts run as processes, the script-task dispatcher
// and the multi-script node.

#include <span>

#include "base/node_type.h"

namespace vireon::apps::script {

// The node-type rows of this family, each declared in its node's file.
std::span<const base::NodeType> ScriptApps();

std::span<const base::NodeType> PythonNodes();
std::span<const base::NodeType> PhpNodes();
std::span<const base::NodeType> ShellNodes();
std::span<const base::NodeType> ScriptTaskNodes();
std::span<const base::NodeType> MultiScriptNodes();

}  // namespace vireon::apps::script
