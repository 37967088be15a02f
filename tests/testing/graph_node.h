#pragma once
// One node of a test or benchmark graph, as a saved workflow carries it: two editor
// positions, error handler "throw" and a "todo" runtime record with the parameters.

#include <string>
#include <utility>
#include <vector>

#include "base/workflow.h"

namespace vireon::testing {

inline base::AppData GraphNode(const std::string& id, const std::string& tmpl,
                               std::vector<std::string> next = {},
                               base::Json params = base::Json::object()) {
  base::AppData a;
  a.inst_id = id;
  a.name = "node " + id;
  a.template_ = tmpl;
  a.positions = List<double>{1, 2};
  a.connections = List<std::string>::Empty();
  for (auto& n : next) a.connections.push_back(n);
  a.parameters = std::move(params);
  a.error_handler.operation = "throw";
  base::AppRuntimeData rt;
  rt.status = "todo";
  rt.parameters = a.parameters;
  a.runtime = rt;
  return a;
}

}  // namespace vireon::testing
