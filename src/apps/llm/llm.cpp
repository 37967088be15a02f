#include "apps/llm/llm.h"

#include <vector>

namespace vireon::apps::llm {

std::span<const base::NodeType> LlmApps() {
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto file : {KimiNodes(), OllamaNodes(), KnowledgeRetrievalNodes()}) all.insert(all.end(), file.begin(), file.end());
    return all;
  }();
  return rows;
}

}  // namespace vireon::apps::llm
