#include "base/workflow.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vireon::base {

AppRuntimeData AppRuntimeData::Scalars() const {
  static_assert(std::tuple_size_v<decltype(JsonFields())> == 11,
                "every field but the parameters, output and times is copied here");
  AppRuntimeData r;
  r.error = error;
  r.status = status;
  r.index = index;
  r.loop_index = loop_index;
  r.template_ = template_;
  r.name = name;
  r.cost = cost;
  return r;
}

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

std::vector<bool> LoopMarks(const List<AppData>& apps) {
  // One vertex per id; like IsInLoop, a repeated id takes the first node's connections.
  std::unordered_map<std::string_view, int> vertex_of;
  std::vector<const AppData*> vertices;
  std::vector<int> app_vertex;
  app_vertex.reserve(apps.size());
  for (const auto& app : apps) {
    auto [it, added] = vertex_of.emplace(app.inst_id, static_cast<int>(vertices.size()));
    if (added) vertices.push_back(&app);
    app_vertex.push_back(it->second);
  }
  const int n = static_cast<int>(vertices.size());
  std::vector<std::vector<int>> next(n);
  std::vector<bool> on_cycle(n, false);
  for (int v = 0; v < n; ++v) {
    for (const auto& id : vertices[v]->connections) {
      if (id.empty()) continue;
      auto it = vertex_of.find(id);
      if (it == vertex_of.end()) continue;
      if (it->second == v) on_cycle[v] = true;  // a node connected to itself
      next[v].push_back(it->second);
    }
  }

  // Tarjan's strongly connected parts, with an explicit stack so long chains cannot
  // exhaust the thread's stack. A node is on a cycle when its part has more than one node.
  std::vector<int> order(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<int> stack;
  std::vector<std::pair<int, size_t>> calls;  // vertex, next edge to follow
  int counter = 0;
  for (int root = 0; root < n; ++root) {
    if (order[root] != -1) continue;
    calls.emplace_back(root, 0);
    order[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      auto& [v, edge] = calls.back();
      if (edge < next[v].size()) {
        int w = next[v][edge++];
        if (order[w] == -1) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const int done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != order[done]) continue;
      // done roots a part: pop it.
      size_t first = stack.size();
      while (stack[first - 1] != done) --first;
      --first;
      const bool cycle = stack.size() - first > 1;
      for (size_t i = first; i < stack.size(); ++i) {
        on_stack[stack[i]] = false;
        if (cycle) on_cycle[stack[i]] = true;
      }
      stack.resize(first);
    }
  }

  std::vector<bool> marks;
  marks.reserve(app_vertex.size());
  for (int v : app_vertex) marks.push_back(on_cycle[v]);
  return marks;
}

}  // namespace vireon::base
