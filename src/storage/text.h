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

// Whether the statement is an INSERT or REPLACE (its last insert id is read).
inline bool StartsWithInsert(std::string_view sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  auto word = sql.substr(i, 7);
  return EqualFold(word.substr(0, 6), "insert") || EqualFold(word, "replace");
}

}  // namespace vireon::storage
