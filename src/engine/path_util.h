#pragma once
// Helpers shared by the path readers (json_path.cpp, resolver.cpp), for them alone.

#include <string_view>

namespace vireon::engine::detail {

// A non-empty run of ASCII digits: an array index of a path.
inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace vireon::engine::detail
