#pragma once
// Helpers shared by the header parsers of the http sources, for them alone.

#include <string_view>

namespace vireon::http::detail {

// The value without the spaces and tabs around it.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace vireon::http::detail
