#include "engine/json_path.h"

#include <charconv>
#include <vector>

namespace vireon::engine {
namespace {

using Kind = PathResult::Kind;

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string whose opening quote is at i (one past the closing quote).
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at i.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Hex4(std::string_view s, size_t i, uint32_t* v) {
  if (i + 4 > s.size()) return false;
  auto r = std::from_chars(s.data() + i, s.data() + i + 4, *v, 16);
  return r.ptr == s.data() + i + 4;
}

// The content of a quoted JSON string with its escapes resolved.
std::string Unquote(std::string_view q) {
  std::string out;
  if (q.size() < 2) return out;
  std::string_view s = q.substr(1, q.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(s, i + 1, &cp)) {
          out.push_back('u');
          break;
        }
        i += 4;
        uint32_t lo = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u' && Hex4(s, i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(&out, cp);
        break;
      }
      default: out.push_back(e);  // \" \\ \/
    }
  }
  return out;
}

Kind KindOf(std::string_view v) {
  if (v.empty()) return Kind::kNone;
  switch (v[0]) {
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case 't': return Kind::kTrue;
    case 'f': return Kind::kFalse;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

// Calls f(element) for each element of the array text a; f answers false to stop.
template <class F>
void ForEachElement(std::string_view a, F f) {
  size_t i = SkipWs(a, 1);
  while (i < a.size() && a[i] != ']') {
    size_t end = ValueEnd(a, i);
    if (!f(a.substr(i, end - i))) return;
    i = SkipWs(a, end);
    if (i < a.size() && a[i] == ',') i = SkipWs(a, i + 1);
  }
}

// Calls f(key, value) for each member of the object text o; f answers false to stop.
template <class F>
void ForEachMember(std::string_view o, F f) {
  size_t i = SkipWs(o, 1);
  while (i < o.size() && o[i] == '"') {
    size_t kend = StringEnd(o, i);
    std::string key = Unquote(o.substr(i, kend - i));
    i = SkipWs(o, kend);
    if (i >= o.size() || o[i] != ':') return;
    i = SkipWs(o, i + 1);
    size_t vend = ValueEnd(o, i);
    if (!f(key, o.substr(i, vend - i))) return;
    i = SkipWs(o, vend);
    if (i < o.size() && o[i] == ',') i = SkipWs(o, i + 1);
  }
}

bool Glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

PathResult Make(std::string_view v) {
  PathResult r;
  r.kind = KindOf(v);
  r.raw = std::string(v);
  return r;
}

PathResult Query(std::string_view value, const std::vector<std::string_view>& parts, size_t at) {
  if (at == parts.size()) return Make(value);
  std::string_view part = parts[at];
  Kind kind = KindOf(value);
  if (kind == Kind::kArray) {
    if (part == "#") {
      if (at + 1 == parts.size()) {
        int64_t n = 0;
        ForEachElement(value, [&](std::string_view) { return ++n, true; });
        return Make(std::to_string(n));
      }
      std::string out = "[";
      ForEachElement(value, [&](std::string_view e) {
        PathResult r = Query(e, parts, at + 1);
        if (r.exists()) {
          if (out.size() > 1) out.push_back(',');
          out += r.raw;
        }
        return true;
      });
      out.push_back(']');
      return Make(out);
    }
    if (!AllDigits(part)) return {};
    uint64_t want = 0;
    std::from_chars(part.data(), part.data() + part.size(), want);
    uint64_t n = 0;
    PathResult found;
    ForEachElement(value, [&](std::string_view e) {
      if (n++ != want) return true;
      found = Query(e, parts, at + 1);
      return false;
    });
    return found;
  }
  if (kind == Kind::kObject) {
    const bool wildcard = part.find('*') != std::string_view::npos;
    PathResult found;
    ForEachMember(value, [&](const std::string& key, std::string_view v) {
      if (wildcard ? !Glob(part, key) : key != part) return true;
      found = Query(v, parts, at + 1);
      return false;
    });
    return found;
  }
  return {};
}

}  // namespace

std::string PathResult::Text() const {
  switch (kind) {
    case Kind::kString: return Unquote(raw);
    case Kind::kTrue: return "true";
    case Kind::kFalse: return "false";
    case Kind::kNone:
    case Kind::kNull: return "";
    case Kind::kNumber: {
      std::string_view digits = raw;
      if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
      if (AllDigits(digits)) return raw;
      double v = 0;
      auto parsed = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (parsed.ec != std::errc()) return raw;
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      return res.ec == std::errc() ? std::string(buf, res.ptr) : raw;
    }
    case Kind::kObject:
    case Kind::kArray: return raw;
  }
  return "";
}

int64_t PathResult::ArrayLength() const {
  if (kind != Kind::kArray) return -1;
  int64_t n = 0;
  ForEachElement(raw, [&](std::string_view) { return ++n, true; });
  return n;
}

PathResult QueryJsonPath(std::string_view document, std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t i = SkipWs(document, 0);
  size_t end = ValueEnd(document, i);
  return Query(document.substr(i, end - i), parts, 0);
}

}  // namespace vireon::engine
