#pragma once
// Text helpers shared by the web nodes' sources, for them alone.

#include <cctype>
#include <string>

namespace vireon::apps::web::detail {

// The text with its ASCII letters in lower case.
inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace vireon::apps::web::detail
