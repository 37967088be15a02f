#include "utils/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "utils/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vireon::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The bytes AppendQuoted does not copy as they are, per escaping mode: one table lookup per
// byte, as every text of every record and answer passes here.
struct AttentionTable {
  bool plain[256] = {};
  bool html[256] = {};
  constexpr AttentionTable() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      html[c] = plain[c] || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr AttentionTable kAttention;

// The first byte of s from i on that needs attention in the mode, n when none: sixteen bytes
// at a time where the processor can, as long texts (a stored graph, a node's output) pass here
// whole.
std::size_t PlainRunEnd(const char* s, std::size_t n, std::size_t i, Escape escape) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // A signed comparison: the bytes from 0x80 on count as negative, so as below a space too.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (escape == Escape::kHtml) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  const bool* attention = escape == Escape::kHtml ? kAttention.html : kAttention.plain;
  while (i < n && !attention[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, Escape escape) {
  std::size_t i = PlainRunEnd(s.data(), s.size(), 0, escape);
  if (i == s.size()) {  // most texts: written at once
    const std::size_t start = out->size();
    out->resize(start + s.size() + 2);
    char* w = out->data() + start;
    w[0] = '"';
    std::memcpy(w + 1, s.data(), s.size());
    w[s.size() + 1] = '"';
    return;
  }
  out->push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&] { out->append(s.data() + run, i - run); };
  while (true) {
    i = PlainRunEnd(s.data(), s.size(), i, escape);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        flush();
        out->append("\\ufffd", 6);
        run = ++i;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush();
        out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"': out->append("\\\"", 2); break;
      case '\\': out->append("\\\\", 2); break;
      case '\b': out->append("\\b", 2); break;
      case '\f': out->append("\\f", 2); break;
      case '\n': out->append("\\n", 2); break;
      case '\r': out->append("\\r", 2); break;
      case '\t': out->append("\\t", 2); break;
      default:
        out->append("\\u00", 4);
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  flush();
  out->push_back('"');
}

bool AppendNumber(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out->push_back('0');  // -0 too, as ECMAScript writes it
    return true;
  }
  // A whole number below 2^53 is its own shortest form (every integer there is a double of
  // its own, so no shorter digits name it), written as the integer's digits.
  if (constexpr double kExact = 9007199254740992.0; std::fabs(v) < kExact && std::trunc(v) == v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out->append(buf, res.ptr);
    return true;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    out->push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  char digits[24];
  int k = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[k++] = c;
  }
  int exp10 = 0;
  std::string_view exponent = sci.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  int n = exp10 + 1;  // value = 0.d1..dk x 10^n
  std::string_view d(digits, k);
  if (k <= n && n <= 21) {
    out->append(d);
    out->append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out->append(d.substr(0, n));
    out->push_back('.');
    out->append(d.substr(n));
  } else if (-6 < n && n <= 0) {
    out->append("0.");
    out->append(-n, '0');
    out->append(d);
  } else {
    out->push_back(d[0]);
    if (k > 1) {
      out->push_back('.');
      out->append(d.substr(1));
    }
    out->push_back('e');
    out->push_back(n - 1 < 0 ? '-' : '+');
    out->append(std::to_string(std::abs(n - 1)));
  }
  return true;
}

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  Sep();
  if (!AppendNumber(&out_, v)) {
    failed_ = true;
    out_.append("null");
  }
}

void Writer::String(std::string_view v) {
  Sep();
  AppendQuoted(&out_, v, escape_);
}

void Writer::Key(std::string_view plain_key) {
  Sep();
  out_.push_back('"');
  out_.append(plain_key);
  out_.append("\":");
  first_ = true;
}

void Writer::DynamicKey(std::string_view key) {
  Sep();
  AppendQuoted(&out_, key, escape_);
  out_.push_back(':');
  first_ = true;
}

void Writer::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: Null(); break;
    case Json::value_t::boolean: Bool(v.get<bool>()); break;
    case Json::value_t::number_integer: Int(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: Uint(v.get<uint64_t>()); break;
    case Json::value_t::number_float: Double(v.get<double>()); break;
    case Json::value_t::string: String(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      BeginArray();
      for (const auto& item : v.get_ref<const Json::array_t&>()) Value(item);
      EndArray();
      break;
    case Json::value_t::object:
      BeginObject();
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        DynamicKey(key);
        Value(item);
      }
      EndObject();
      break;
    default:  // binary and discarded values have no JSON text
      failed_ = true;
      Null();
  }
}

namespace {

// The deepest nesting of brackets outside strings; exact for valid JSON, and a text that is
// not valid fails the parse anyway. Stops counting once past limit.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The tokens of a text that is valid JSON, for the quick readers below: each gives up on
// anything it is not sure of (invalid text, a number out of range, nesting past the limit).
class Scanner {
 protected:
  Scanner(std::string_view text, int max_depth)
      : p_(text.data()), end_(text.data() + text.size()), depth_left_(max_depth) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Whitespace, then the end of the text.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // At an opening bracket, one level deeper (false past the limit).
  bool Enter() { return --depth_left_ >= 0; }
  // At an opening bracket: true when the container closes at once.
  bool Open(char close) {
    ++p_;
    SkipSpace();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    ++depth_left_;
    return true;
  }
  // After an item: false on anything but a comma (*more) or the closing bracket.
  bool Next(char close, bool* more) {
    SkipSpace();
    if (p_ == end_ || (*p_ != ',' && *p_ != close)) return false;
    *more = *p_++ == ',';
    if (!*more) ++depth_left_;
    return true;
  }
  // After whitespace, at a member's key.
  bool AtKey() {
    SkipSpace();
    return p_ != end_ && *p_ == '"';
  }
  // After a member's key: its colon.
  bool Colon() {
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Hex4(unsigned* code) {
    uint32_t v = 0;
    if (!utils::Hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, &v)) return false;
    p_ += 4;
    *code = v;
    return true;
  }

  // At the opening quote; appends the unescaped text to out.
  bool String(std::string& out) {
    ++p_;
    while (true) {
      // The bytes that end a run are those the plain writer does not copy as they are.
      const char* run = p_;
      p_ = run + PlainRunEnd(run, static_cast<std::size_t>(end_ - run), 0, Escape::kPlain);
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        std::size_t n = Utf8SequenceLength(rest, 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      char e = *p_++;
      if (int c = utils::ShortEscape(e); c >= 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (e) {
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utils::AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // The grammar's number, read as the library keeps it: an integer unsigned unless negative
  // (one out of 64 bits is left to the library, which reads it as a float), else a finite double.
  struct Number {
    enum Kind { kSigned, kUnsigned, kDouble } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };
  bool ReadNumber(Number* n) {
    const char* start = p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (integer && negative) {
      n->kind = Number::kSigned;
      auto [ptr, ec] = std::from_chars(start, p_, n->i);
      return ec == std::errc() && ptr == p_;
    }
    if (integer) {
      n->kind = Number::kUnsigned;
      auto [ptr, ec] = std::from_chars(start, p_, n->u);
      return ec == std::errc() && ptr == p_;
    }
    n->kind = Number::kDouble;
    auto [ptr, ec] = std::from_chars(start, p_, n->d);
    return ec == std::errc() && ptr == p_ && std::isfinite(n->d);
  }

  const char* p_;
  const char* end_;
  int depth_left_;
};

// A reader for texts that are valid JSON, building the same document the library's parser
// builds (the same values and number types; of a key given twice, the last value) in about a
// third of its instructions: parsing is a large share of a run's work. Whatever it gives up on,
// the library's parser then reads again, for its result or its error message.
class QuickReader : Scanner {
 public:
  QuickReader(std::string_view text, int max_depth) : Scanner(text, max_depth) {}

  bool Document(Json& out) { return Value(out) && AtEnd(); }

 private:
  bool Value(Json& out) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(out);
      case '[': return Array(out);
      case '"': {
        out = std::string();
        return String(out.get_ref<std::string&>());
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: {
        Number n;
        if (!ReadNumber(&n)) return false;
        switch (n.kind) {
          case Number::kSigned: out = n.i; break;
          case Number::kUnsigned: out = n.u; break;
          case Number::kDouble: out = n.d; break;
        }
        return true;
      }
    }
  }

  bool Object(Json& out) {
    if (!Enter()) return false;
    out = Json(Json::value_t::object);  // not the list constructor: no list to look at
    if (Open('}')) return true;
    auto& members = out.get_ref<Json::object_t&>();
    std::string key;
    for (bool more = true; more;) {
      if (!AtKey()) return false;
      key.clear();
      if (!String(key) || !Colon()) return false;
      // Our own texts hold their keys in order, so the end is the right hint; of a key given
      // twice the later value replaces the earlier, as in the library's document.
      auto slot = members.try_emplace(members.end(), std::move(key));
      if (!Value(slot->second) || !Next('}', &more)) return false;
    }
    return true;
  }

  bool Array(Json& out) {
    if (!Enter()) return false;
    out = Json(Json::value_t::array);
    if (Open(']')) return true;
    auto& items = out.get_ref<Json::array_t&>();
    for (bool more = true; more;) {
      if (!Value(items.emplace_back()) || !Next(']', &more)) return false;
    }
    return true;
  }
};

// Writes what the Writer writes of the document QuickReader builds, with every number as a
// double, straight from the text: no document is built. An object's members are written in
// the text's order and put in byte order of their keys (the last of a key given twice kept)
// once the object is complete; the text of each member is final by then.
class DoublesRewriter : Scanner {
 public:
  DoublesRewriter(std::string_view text, int max_depth, Escape escape, std::string* out)
      : Scanner(text, max_depth), escape_(escape), out_(*out) {
    members_.reserve(16);
  }

  bool Document() { return Value() && AtEnd(); }

 private:
  struct Member {
    std::string key;  // unescaped
    std::size_t begin, end;  // its text in out_, key and value
  };

  bool Value() {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object();
      case '[': return Array();
      case '"': return Quoted();
      case 't': out_.append("true"); return Literal("true");
      case 'f': out_.append("false"); return Literal("false");
      case 'n': out_.append("null"); return Literal("null");
      default: {
        Number n;
        if (!ReadNumber(&n)) return false;
        const double d = n.kind == Number::kSigned     ? static_cast<double>(n.i)
                         : n.kind == Number::kUnsigned ? static_cast<double>(n.u)
                                                       : n.d;
        return AppendNumber(&out_, d);
      }
    }
  }

  bool Quoted() {
    text_.clear();
    if (!String(text_)) return false;
    AppendQuoted(&out_, text_, escape_);
    return true;
  }

  bool Array() {
    if (!Enter()) return false;
    out_.push_back('[');
    if (!Open(']')) {
      for (bool more = true; more;) {
        if (!Value() || !Next(']', &more)) return false;
        if (more) out_.push_back(',');
      }
    }
    out_.push_back(']');
    return true;
  }

  bool Object() {
    if (!Enter()) return false;
    out_.push_back('{');
    if (Open('}')) {
      out_.push_back('}');
      return true;
    }
    // The members of enclosing objects stay below mark; those of nested ones are gone again
    // by the time this one's next member is read.
    const std::size_t mark = members_.size();
    bool sorted = true;
    for (bool more = true; more;) {
      if (!AtKey()) return false;
      const std::size_t at = members_.size();
      Member& m = members_.emplace_back();
      if (!String(m.key) || !Colon()) return false;
      if (at > mark && !(members_[at - 1].key < m.key)) sorted = false;
      m.begin = out_.size();
      AppendQuoted(&out_, m.key, escape_);
      out_.push_back(':');
      if (!Value()) return false;
      members_[at].end = out_.size();
      if (!Next('}', &more)) return false;
      if (more) out_.push_back(',');
    }
    if (!sorted) Reorder(mark);
    members_.resize(mark);
    out_.push_back('}');
    return true;
  }

  // The members from mark on, written in key order, the last of equal keys kept.
  void Reorder(std::size_t mark) {
    // By insertion: a body's objects are small, and equal keys keep their order.
    std::vector<std::size_t> order;
    order.reserve(members_.size() - mark);
    for (std::size_t i = mark; i < members_.size(); ++i) {
      auto at = order.end();
      while (at != order.begin() && members_[i].key < members_[*(at - 1)].key) --at;
      order.insert(at, i);
    }
    std::string text;
    text.reserve(out_.size() - members_[mark].begin);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Member& m = members_[order[i]];
      if (i + 1 < order.size() && members_[order[i + 1]].key == m.key) continue;  // a later one follows
      if (!text.empty()) text.push_back(',');
      text.append(out_, m.begin, m.end - m.begin);
    }
    out_.replace(members_[mark].begin, std::string::npos, text);
  }

  Escape escape_;
  std::string& out_;
  std::string text_;  // the unescaped text of a string value
  std::vector<Member> members_;
};

}  // namespace

bool AppendWithDoubles(std::string_view text, int max_depth, Escape escape, std::string* out) {
  const std::size_t size = out->size();
  if (DoublesRewriter(text, max_depth, escape, out).Document()) return true;
  out->resize(size);
  return false;
}

Result<Json> Parse(std::string_view text, int max_depth) {
  if (Json quick; QuickReader(text, max_depth).Document(quick)) return quick;
  if (NestingDepth(text, max_depth) > max_depth) {
    return Status::Error("invalid JSON: nested deeper than " + std::to_string(max_depth) +
                         " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Status::Error("invalid JSON: " + what);
  }
}

std::string ReadError::Text() const {
  if (path.empty()) return message;
  std::string where;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!where.empty()) where.push_back('.');
    where.append(*it);
  }
  return message + " (at \"" + where + "\")";
}

namespace detail {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool ReadBackDouble(double v, double* out) {
  if (!std::isfinite(v)) return false;
  *out = v == 0 ? 0.0 : v;  // -0 is written "0"
  return true;
}

bool ReadBackValue(Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_unsigned:
      return true;
    case Json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i >= 0) v = static_cast<uint64_t>(i);  // the parser reads a number without "-" unsigned
      return true;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      // AppendNumber writes a double without a fraction and below 1e21 as the digits of its
      // shortest form, which the parser reads as an integer when they fit 64 bits. Below 2^53
      // those digits are the value's own; above, they are padded with zeros and name another
      // integer than the value (the parser's one is not worked out here).
      if (d == 0) {
        v = uint64_t{0};
      } else if (std::trunc(d) == d && std::fabs(d) < 1e21) {
        constexpr double kExact = 9007199254740992.0;  // 2^53
        if (std::fabs(d) >= kExact) return false;
        if (d > 0) {
          v = static_cast<uint64_t>(d);
        } else {
          v = static_cast<int64_t>(d);
        }
      }
      return true;
    }
    case Json::value_t::string:
      return ValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth + 1 > kMaxDepth) return false;
      for (Json& item : v.get_ref<Json::array_t&>()) {
        if (!ReadBackValue(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth + 1 > kMaxDepth) return false;
      for (auto& [key, item] : v.get_ref<Json::object_t&>()) {
        if (!ValidUtf8(key) || !ReadBackValue(item, depth + 1)) return false;
      }
      return true;
    default:  // binary and discarded values have no text
      return false;
  }
}

bool TypeMismatch(const Json& j, std::string_view want, ReadError* err) {
  std::string& m = err->message;
  m = "json: cannot read ";
  m.append(j.type_name());
  if (j.is_number()) m.append(" ").append(j.dump());
  m.append(" as ").append(want);
  return false;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

bool Read(const Json& j, std::string* out, ReadError* err) {
  if (j.is_null()) return true;
  if (!j.is_string()) return detail::TypeMismatch(j, "text", err);
  if (err->consume_source) {
    *out = std::move(const_cast<Json&>(j).get_ref<std::string&>());
  } else {
    *out = j.get_ref<const std::string&>();
  }
  return true;
}

bool Read(const Json& j, bool* out, ReadError* err) {
  if (j.is_null()) return true;
  if (!j.is_boolean()) return detail::TypeMismatch(j, "boolean", err);
  *out = j.get<bool>();
  return true;
}

bool Read(const Json& j, double* out, ReadError* err) {
  if (j.is_null()) return true;
  if (!j.is_number()) return detail::TypeMismatch(j, "number", err);
  *out = j.get<double>();
  return true;
}

bool Read(const Json& j, Json* out, ReadError* err) {
  if (err->consume_source) {
    *out = std::move(const_cast<Json&>(j));
  } else {
    *out = j;
  }
  return true;
}

bool ReadInt64(const Json& j, int64_t* out, ReadError* err) {
  if (j.is_null()) return true;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(j.get<uint64_t>());
    return true;
  }
  return detail::TypeMismatch(j, "integer", err);
}

}  // namespace vireon::json
