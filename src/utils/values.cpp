/*
 * Reads loosely typed JSON values as plain C++ ones and provides list helpers. A value of the
 * wrong type mostly falls back to a neutral one, but InterfaceNumberToFloat64 reports a text that
 * is no number or is too large. It relies on ParseFloat, which hands back the value and leaves the
 * range verdict in errno.
 */
#include "utils/values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

namespace vireon::utils {

namespace {

// Compacts in place: kept is the next free slot and never passes i, so a write cannot hit an
// unread item. For {3, 3, 5} the 5 moves from index 2 to 1, and resize cuts the list to 2.
template <class T>
std::vector<T>& RemoveDuplicates(std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (seen.insert(list[i]).second) {
      // The set holds its own copy, so the item may be moved out; a self-move is avoided because
      // it could empty a string.
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  }
  list.resize(kept);
  return list;
}

// A decimal floating-point text as a whole: optional sign, digits with an optional
// fraction and exponent, or inf/infinity/nan in any case.
bool ParseFloat(const std::string& s, double* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::size_t body = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (body < s.size() && (s[body] == '0') && body + 1 < s.size() &&
      (s[body + 1] == 'x' || s[body + 1] == 'X')) {
    return false;  // strtod would read hexadecimal
  }
  // strtod sets errno on a range error but does not clear it on success, and the caller reads it
  // after the return.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Also refuses a text with an embedded NUL, where strtod stops before size().
  if (end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

Result<std::string> JSONMarshal(const json::Json& value) {
  auto text = json::Marshal(value, json::Escape::kPlain);
  if (!text.ok()) return text.status();
  text->push_back('\n');
  return text;
}

json::Json StrToJsonObj(std::string_view bytes) {
  auto parsed = json::Parse(bytes, json::kMaxValueDepth);
  if (parsed.ok()) {
    if (parsed->is_object()) return std::move(*parsed);
    if (parsed->is_array()) return std::move(*parsed);  // a list of objects is a list too
  }
  return json::Json(std::string(bytes));
}

Result<double> InterfaceNumberToFloat64(const json::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0.0;
  const auto& s = value.get_ref<const std::string&>();
  double v = 0;
  if (!ParseFloat(s, &v)) {
    return Status::Error("strconv.ParseFloat: parsing " + json::Dump(s) + ": invalid syntax");
  }
  // Only overflow is an error: "1e999" gives infinity with ERANGE. The text "inf" leaves errno at
  // 0 and passes, and a value that underflows passes as strtod returned it.
  if (errno == ERANGE && std::isinf(v)) {
    return Status::Error("strconv.ParseFloat: parsing " + json::Dump(s) +
                         ": value out of range");
  }
  return v;
}

bool InterfaceBoolToBool(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_string() && value.get_ref<const std::string&>() == "true";
}

std::string InterfaceToString(const json::Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::pair<bool, int64_t> InArray(const json::Json& value, const json::Json& list) {
  if (!list.is_array()) return {false, -1};
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return {true, static_cast<int64_t>(i)};
  }
  return {false, -1};
}

std::vector<int64_t>& RemoveDuplicateInt64(std::vector<int64_t>& list) {
  return RemoveDuplicates(list);
}

std::vector<std::string>& RemoveDuplicateString(std::vector<std::string>& list) {
  return RemoveDuplicates(list);
}

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace vireon::utils
