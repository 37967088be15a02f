#pragma once
// The path query that expressions in node parameters use against the JSON text of a run's
// runtime records. It reads the text in place (no document is built), so whole objects and
// arrays come back exactly as they stand in the text.
//
// Path rules: components are separated by "."; a component that is a number selects that
// element of an array (from 0) or the key of that name of an object; "#" is the number of
// elements of an array, and "#" followed by further components applies them to every
// element and yields an array of the results; "*" in a component matches any run of
// characters of an object key, and the first matching key is taken. Every other character
// is part of a key name.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::engine {

struct PathResult {
  enum class Kind { kNone, kString, kNumber, kTrue, kFalse, kNull, kObject, kArray };
  Kind kind = Kind::kNone;
  std::string raw;  // the value's JSON text; empty for kNone

  bool exists() const { return kind != Kind::kNone; }
  // The text an expression is replaced by: a string unquoted with its escapes resolved,
  // "true"/"false", "" for null or nothing, an integer as written, another number in its
  // shortest plain decimal form, an object or array as its JSON text.
  std::string Text() const;
  // The number of elements of an array; -1 for anything else.
  int64_t ArrayLength() const;
};

PathResult QueryJsonPath(std::string_view document, std::string_view path);
// The result a query ending at a value gives, from the value's JSON text.
PathResult ValueResult(std::string text);
// The parts of a path, split at its dots; empty parts stay (views into path).
std::vector<std::string_view> PathParts(std::string_view path);
// The same into *parts (cleared first), for a caller that splits many paths.
void PathParts(std::string_view path, std::vector<std::string_view>* parts);
// The same query with the path already split by PathParts.
PathResult QueryJsonPathParts(std::string_view document, const std::vector<std::string_view>& parts);

}  // namespace vireon::engine
