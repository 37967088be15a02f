/*
 * Gathers the rows of the script node types into one list, built on the first call and kept until
 * the program ends, so the returned span stays valid.
 */
#include "apps/script/script.h"

#include <vector>

namespace vireon::apps::script {

std::span<const base::NodeType> ScriptApps() {
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto file : {PythonNodes(), PhpNodes(), ShellNodes(), ScriptTaskNodes(), MultiScriptNodes(),
                      JavaScriptNodes(), LuaFunctionNodes(), GoPluginNodes()}) {
      all.insert(all.end(), file.begin(), file.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace vireon::apps::script
