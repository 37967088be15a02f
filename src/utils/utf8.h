#pragma once
// UTF-8 encoding of one code point, the one-letter escapes and the four hex digits of a \u
// escape, for the parsers that decode escapes.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireon::utils {

// Appends cp (at most 0x10FFFF; callers replace what they refuse) as UTF-8.
inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The byte a one-letter JSON escape stands for (\" \\ \/ \b \f \n \r \t), or -1.
inline int ShortEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// The four hex digits at s[i] (either case), false unless all four are there.
inline bool Hex4(std::string_view s, size_t i, uint32_t* v) {
  if (i + 4 > s.size()) return false;
  auto r = std::from_chars(s.data() + i, s.data() + i + 4, *v, 16);
  return r.ptr == s.data() + i + 4;
}

}  // namespace vireon::utils
