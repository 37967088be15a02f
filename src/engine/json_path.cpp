#include "engine/json_path.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "engine/path_util.h"
#include "utils/utf8.h"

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
    if (int c = utils::ShortEscape(e); c >= 0) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (e) {
      case 'u': {
        uint32_t cp = 0;
        if (!utils::Hex4(s, i + 1, &cp)) {
          out.push_back('u');
          break;
        }
        i += 4;
        uint32_t lo = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u' && utils::Hex4(s, i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        utils::AppendUtf8(out, cp);
        break;
      }
      default: out.push_back(e);  // an unknown escape: its letter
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

using detail::AllDigits;

PathResult Make(std::string_view v) {
  PathResult r;
  r.kind = KindOf(v);
  r.raw = std::string(v);
  return r;
}

// Values below are views that start at a value and may run on past its end to the end of
// the document: stepping into a member or element needs only its start, and its end is found
// only for a result. Finding every end on the way down would read a deep value once per level.
std::string_view Exact(std::string_view v) { return v.substr(0, ValueEnd(v, 0)); }

// The next element of the array text a from i (the index just past "[" or past an element),
// or nullopt at its end; i moves past it.
std::optional<std::string_view> NextElement(std::string_view a, size_t* i) {
  size_t at = SkipWs(a, *i);
  if (at < a.size() && a[at] == ',') at = SkipWs(a, at + 1);
  if (at >= a.size() || a[at] == ']') return std::nullopt;
  size_t end = ValueEnd(a, at);
  if (end == at) return std::nullopt;  // not a value: broken text
  *i = end;
  return a.substr(at);
}

// One walk from a value along the parts from `at`: either its result, or the array at which
// a "#" followed by further parts fans out (then `at` is the part after the "#").
struct Walk {
  PathResult result;
  bool fans_out = false;
  std::string_view array;
  size_t at = 0;
};

Walk WalkFrom(std::string_view value, const std::vector<std::string_view>& parts, size_t at) {
  Walk w;
  for (; at < parts.size(); ++at) {
    std::string_view part = parts[at];
    Kind kind = KindOf(value);
    if (kind == Kind::kArray) {
      if (part == "#") {
        if (at + 1 < parts.size()) {
          w.fans_out = true;
          w.array = value;
          w.at = at + 1;
          return w;
        }
        int64_t n = 0;
        ForEachElement(value, [&](std::string_view) { return ++n, true; });
        w.result = Make(std::to_string(n));
        return w;
      }
      if (!AllDigits(part)) return w;
      uint64_t want = 0;
      if (std::from_chars(part.data(), part.data() + part.size(), want).ec != std::errc()) {
        return w;  // beyond any array
      }
      // Only the elements before the wanted one are read to their ends.
      size_t i = 1;
      for (uint64_t n = 0; n < want; ++n) {
        if (!NextElement(value, &i)) return w;
      }
      i = SkipWs(value, i);
      if (i < value.size() && value[i] == ',') i = SkipWs(value, i + 1);
      if (i >= value.size() || value[i] == ']') return w;
      value = value.substr(i);
    } else if (kind == Kind::kObject) {
      const bool wildcard = part.find('*') != std::string_view::npos;
      std::optional<std::string_view> found;
      size_t i = SkipWs(value, 1);
      while (i < value.size() && value[i] == '"') {
        size_t kend = StringEnd(value, i);
        std::string key = Unquote(value.substr(i, kend - i));
        i = SkipWs(value, kend);
        if (i >= value.size() || value[i] != ':') break;
        i = SkipWs(value, i + 1);
        if (wildcard ? Glob(part, key) : key == part) {
          found = value.substr(i);
          break;
        }
        i = SkipWs(value, ValueEnd(value, i));
        if (i < value.size() && value[i] == ',') i = SkipWs(value, i + 1);
      }
      if (!found) return w;
      value = *found;
    } else {
      return w;
    }
  }
  w.result = Make(Exact(value));
  return w;
}

// The query without recursion: each "#" that fans out is a frame over its array's elements,
// and every frame writes into one text, so neither a long path nor many "#" levels deepen the
// stack or copy an inner result into each outer one.
PathResult Query(std::string_view value, const std::vector<std::string_view>& parts) {
  struct Frame {
    std::string_view array;
    size_t next;  // in array: just past "[" or past the last element taken
    size_t at;    // the part the elements are walked from
    bool any;     // an element result written already
  };
  std::vector<Frame> frames;
  std::string out;
  Walk w = WalkFrom(value, parts, 0);
  if (!w.fans_out) return std::move(w.result);
  while (true) {
    if (w.fans_out) {
      if (!frames.empty() && std::exchange(frames.back().any, true)) out.push_back(',');
      out.push_back('[');
      frames.push_back({w.array, 1, w.at, false});
    } else if (w.result.exists()) {
      if (std::exchange(frames.back().any, true)) out.push_back(',');
      out += w.result.raw;
    }
    std::optional<std::string_view> e;
    while (!frames.empty() && !(e = NextElement(frames.back().array, &frames.back().next))) {
      out.push_back(']');
      frames.pop_back();
    }
    if (frames.empty()) return Make(out);
    w = WalkFrom(*e, parts, frames.back().at);
  }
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
  return QueryJsonPathParts(document, PathParts(path));
}

PathResult ValueResult(std::string text) {
  PathResult r;
  r.kind = KindOf(text);
  r.raw = std::move(text);
  return r;
}

std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  PathParts(path, &parts);
  return parts;
}

void PathParts(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  parts->reserve(8);  // most paths: node, "output", index and a few keys
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts->push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

PathResult QueryJsonPathParts(std::string_view document, const std::vector<std::string_view>& parts) {
  if (parts.empty()) return {};
  return Query(document.substr(SkipWs(document, 0)), parts);
}

}  // namespace vireon::engine
