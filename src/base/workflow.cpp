#include "base/workflow.h"

#include <deque>
#include <unordered_map>
#include <vector>

namespace vireon::base {

std::string AppData::ToStringDesc() const {
  return "AppInst(name:" + name + ", instid:" + inst_id + ", template:" + template_ +
         ", index:" + std::to_string(index) + "-" + std::to_string(loop_index) + ")";
}

bool IsInLoop(std::string_view inst_id, const List<AppData>& apps) {
  std::unordered_map<std::string_view, const AppData*> by_id;
  for (const auto& app : apps) by_id.emplace(app.inst_id, &app);
  auto start = by_id.find(inst_id);
  if (start == by_id.end()) return false;

  // Breadth-first from the node's successors; the node is on a cycle when it is reached.
  std::unordered_map<std::string_view, bool> seen;
  std::deque<const AppData*> queue{start->second};
  while (!queue.empty()) {
    const AppData* app = queue.front();
    queue.pop_front();
    for (const auto& next : app->connections) {
      if (next.empty()) continue;
      if (next == inst_id) return true;
      auto it = by_id.find(next);
      if (it == by_id.end() || seen[it->first]) continue;
      seen[it->first] = true;
      queue.push_back(it->second);
    }
  }
  return false;
}

}  // namespace vireon::base
