#pragma once
// Query texts of URLs: form-style escaping (a space as "+", every byte outside
// A-Z a-z 0-9 - _ . ~ as %XX) and its reverse.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireon::utils {

std::string QueryEscape(std::string_view text);
// "+" reads as a space; nullopt for a malformed %-escape.
std::optional<std::string> QueryUnescape(std::string_view text);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Pairs of a query ("a=1&b"), unescaped, in order; empty pieces are skipped and a piece that
// does not unescape is dropped.
QueryParams ParseQuery(std::string_view query);
// The pairs escaped and joined with "&", sorted by name (values of one name keep their order).
std::string EncodeQuery(QueryParams params);

}  // namespace vireon::utils
