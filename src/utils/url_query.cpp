/*
 * Turns URL query texts into name and value pairs and back. ParseQuery cuts the text at "&" and at
 * the first "=" before it unescapes, so an escaped %26 or %3D stays data; EncodeQuery escapes both
 * halves before it adds the separators, for the same reason. No state is shared between calls.
 */
#include "utils/url_query.h"

#include <algorithm>
#include <cctype>

namespace vireon::utils {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A char may be signed: isalnum is undefined for most negative values, and u >> 4 must stay
    // within 0 to 15 to index kHex. Byte 0xE6 gives "%E6".
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%') {
      // Both digits must lie inside the text: for "%4", 0 + 2 >= 2 refuses it, while "%41" passes
      // and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = QueryUnescape(piece.substr(0, eq));
    // A piece without "=" is all name: substr(0, npos) took it whole, and its value is empty.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(QueryParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

}  // namespace vireon::utils
