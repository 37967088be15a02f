#pragma once
// Script nodes: Python, PHP, shell, node.js and Go scripts run as processes, JavaScript and
// Lua in embedded interpreters, Go plug-ins, the script-task dispatcher and the multi-script
// node.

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
std::span<const base::NodeType> JavaScriptNodes();
std::span<const base::NodeType> LuaFunctionNodes();
std::span<const base::NodeType> GoPluginNodes();

}  // namespace vireon::apps::script
