#pragma once
// Tolerant readings of loosely typed JSON values, membership and de-duplication of lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::utils {

// JSON text without HTML escaping, ending with a line feed.
Result<std::string> JSONMarshal(const json::Json& value);

// The most specific reading: an object; a list of objects; any list; else the text itself
// (also for a text nested deeper than json::kMaxValueDepth).
json::Json StrToJsonObj(std::string_view bytes);

// A number gives itself, a text is parsed as a decimal float (0 and the parse error when it
// does not parse), anything else gives 0.
Result<double> InterfaceNumberToFloat64(const json::Json& value);
// True only for the boolean true and the text "true".
bool InterfaceBoolToBool(const json::Json& value);
// A text gives itself, anything else "".
std::string InterfaceToString(const json::Json& value);

// The parts of a text between the separators, empty ones kept ("" gives one empty part).
std::vector<std::string> SplitAt(std::string_view text, char sep);

// The first index of an item deeply equal to the value, or {false, -1}; a value that is
// not a list as the second argument gives {false, -1}.
std::pair<bool, int64_t> InArray(const json::Json& value, const json::Json& list);
// Typed lists: the item type must be the value's type exactly.
template <class T>
std::pair<bool, int64_t> InArray(const T& value, const std::vector<T>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return {true, static_cast<int64_t>(i)};
  }
  return {false, -1};
}

// Keep the first occurrence of each value in order; the list itself is changed and answered.
std::vector<int64_t>& RemoveDuplicateInt64(std::vector<int64_t>& list);
std::vector<std::string>& RemoveDuplicateString(std::vector<std::string>& list);

}  // namespace vireon::utils
