/*
 * Joins the rows of the three node files into one table, built on the first call and kept for the
 * program's life, and trims the input text for the nodes.
 */
#include "apps/llm/llm.h"

#include <vector>

#include "base/app_params.h"

namespace vireon::apps::llm {

std::span<const base::NodeType> LlmApps() {
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto file : {KimiNodes(), OllamaNodes(), KnowledgeRetrievalNodes()}) all.insert(all.end(), file.begin(), file.end());
    return all;
  }();
  return rows;
}

std::string InputText(const base::Json& params) {
  const std::string s = base::ParamText(params, "input");
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // Both positions are inclusive, hence the + 1: " hi " gives 3 - 1 - 1 + 1... so length 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace vireon::apps::llm
