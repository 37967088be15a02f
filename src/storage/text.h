#pragma once
// Small text helpers of the storage layer.

#include <cctype>
#include <string_view>

namespace vireon::storage {

// ASCII case-insensitive equality (column names, JSON keys of the shard list).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace vireon::storage
