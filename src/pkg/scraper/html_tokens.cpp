/*
 * Splits HTML text into tokens in one forward pass and decodes character references on the way.
 * Next looks at the character after a "<" to choose the reader for a tag, a comment, a doctype or
 * plain text, and that reader moves pos_ past what it took. Tag and Next are also linked through
 * raw_tag_: a start tag such as title sets it, and the following call reads the contents as one
 * text. Malformed input raises no error, since an unclosed construct simply runs to the end of the
 * input.
 */
#include "pkg/scraper/html_tokens.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vireon::pkg::scraper {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// The prefix must be given in lower case, as only s is folded. The caller keeps at within
// s.size(), or the unsigned subtraction would wrap.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerChar(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Zero, surrogates and values past 0x10FFFF become U+FFFD, so the output stays valid UTF-8. For
// example 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The named references page metadata uses; sorted by name.
constexpr std::pair<std::string_view, uint32_t> kNamed[] = {
    {"amp", '&'},       {"apos", '\''},     {"bull", 0x2022},   {"cent", 0xA2},    {"copy", 0xA9},
    {"deg", 0xB0},      {"euro", 0x20AC},   {"gt", '>'},        {"hellip", 0x2026}, {"laquo", 0xAB},
    {"ldquo", 0x201C},  {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", '<'},       {"mdash", 0x2014},
    {"middot", 0xB7},   {"nbsp", 0xA0},     {"ndash", 0x2013},  {"pound", 0xA3},   {"quot", '"'},
    {"raquo", 0xBB},    {"rdquo", 0x201D},  {"reg", 0xAE},      {"rsaquo", 0x203A}, {"rsquo", 0x2019},
    {"sect", 0xA7},     {"times", 0xD7},    {"trade", 0x2122},  {"yen", 0xA5},
};

}  // namespace

// Decodes in a single pass, so "&amp;lt;" yields "&lt;" and is not decoded again.
std::string UnescapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t cp = 0;
      size_t digits = 0;
      for (; j < s.size(); ++j, ++digits) {
        char c = s[j];
        int d = c >= '0' && c <= '9' ? c - '0' : hex && LowerChar(c) >= 'a' && LowerChar(c) <= 'f' ? LowerChar(c) - 'a' + 10 : -1;
        if (d < 0) break;
        // The cap keeps a long digit run from overflowing: 0x110000 * 16 + 15 still fits 32 bits.
        // A capped value lies above the Unicode range, so AppendUtf8 turns it into U+FFFD.
        cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
      }
      // Without digits, as in "&#;", the ampersand is kept as text and the scan resumes right
      // after it.
      if (digits == 0) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      AppendUtf8(out, cp);
      i = j;
      continue;
    }
    while (j < s.size() && (IsAlpha(s[j]) || (s[j] >= '0' && s[j] <= '9'))) ++j;
    std::string_view name = s.substr(i + 1, j - i - 1);
    // The binary search depends on the order of kNamed; an entry added out of order could be
    // missed.
    auto it = std::lower_bound(std::begin(kNamed), std::end(kNamed), name,
                               [](const auto& e, std::string_view n) { return e.first < n; });
    // The name is the whole run of letters and digits and is matched by case, so "&ampx" and
    // "&AMP;" both stay as written.
    if (it == std::end(kNamed) || it->first != name) {
      out += s[i++];
      continue;
    }
    AppendUtf8(out, it->second);
    i = j < s.size() && s[j] == ';' ? j + 1 : j;
  }
  return out;
}

Token Tokenizer::Next() {
  if (!raw_tag_.empty()) {
    Token t = RawText();
    // An empty element such as "<title></title>" gives no text token. RawText has cleared raw_tag_
    // by then, so the loop below goes on to the end tag.
    if (!t.data.empty()) return t;
  }
  while (pos_ < in_.size()) {
    if (in_[pos_] == '<' && pos_ + 1 < in_.size()) {
      const char c = in_[pos_ + 1];
      if (IsAlpha(c)) return Tag(false);
      if (c == '/') {
        if (pos_ + 2 < in_.size() && IsAlpha(in_[pos_ + 2])) return Tag(true);
        if (pos_ + 2 < in_.size() && in_[pos_ + 2] == '>') {
          pos_ += 3;  // "</>" is nothing
          continue;
        }
        return Until(TokenType::kComment, pos_ + 2, ">");
      }
      if (c == '!') {
        // At least one character follows the "<" here, so pos_ + 2 is at most the input's size and
        // compare cannot throw.
        if (in_.compare(pos_ + 2, 2, "--") == 0) return Until(TokenType::kComment, pos_ + 4, "-->");
        if (StartsWithNoCase(in_, pos_ + 2, "doctype")) {
          // The offset 9 is "<!" plus the seven letters of "doctype".
          Token t = Until(TokenType::kDoctype, pos_ + 9, ">");
          size_t b = 0;
          while (b < t.data.size() && IsSpace(t.data[b])) ++b;
          t.data.erase(0, b);
          return t;
        }
        return Until(TokenType::kComment, pos_ + 2, ">");
      }
      if (c == '?') return Until(TokenType::kComment, pos_ + 1, ">");
    }
    return Text();
  }
  return Token{};
}

// Takes the data from from up to end and moves pos_ behind end. For "<?xml?>" at 0, from is 1, the
// data is "?xml?" and pos_ becomes 7.
Token Tokenizer::Until(TokenType type, size_t from, std::string_view end) {
  from = std::min(from, in_.size());
  size_t at = in_.find(end, from);
  Token t;
  t.type = type;
  t.data = std::string(in_.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
  pos_ = at == std::string_view::npos ? in_.size() : at + end.size();
  return t;
}

// The search starts one past pos_, so a "<" that opened no markup is consumed as text and Next
// makes progress. In "a < b<p>" the first "<" is followed by a space and skipped, the second by a
// letter, so the text is "a < b".
Token Tokenizer::Text() {
  size_t end = pos_ + 1;
  while (end < in_.size()) {
    end = in_.find('<', end);
    if (end == std::string_view::npos || end + 1 >= in_.size()) {
      end = in_.size();
      break;
    }
    const char c = in_[end + 1];
    if (IsAlpha(c) || c == '/' || c == '!' || c == '?') break;
    ++end;
  }
  Token t;
  t.type = TokenType::kText;
  t.data = UnescapeString(in_.substr(pos_, end - pos_));
  pos_ = end;
  return t;
}

// Stops in front of the matching end tag, which the next call then reads as an ordinary tag.
Token Tokenizer::RawText() {
  Token t;
  t.type = TokenType::kText;
  size_t end = in_.size();
  if (raw_tag_ != "plaintext") {
    for (size_t at = in_.find("</", pos_); at != std::string_view::npos; at = in_.find("</", at + 2)) {
      // The character after the name must end it, so "</titles>" does not close a title.
      const size_t after = at + 2 + raw_tag_.size();
      if (StartsWithNoCase(in_, at + 2, raw_tag_) &&
          (after >= in_.size() || IsSpace(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
        end = at;
        break;
      }
    }
  }
  std::string_view raw = in_.substr(pos_, end - pos_);
  t.data = raw_tag_ == "title" || raw_tag_ == "textarea" ? UnescapeString(raw) : std::string(raw);
  pos_ = end;
  raw_tag_.clear();
  return t;
}

// Expects pos_ at the "<" and a letter after it or after "</", as Next has checked.
Token Tokenizer::Tag(bool end) {
  Token t;
  t.type = end ? TokenType::kEndTag : TokenType::kStartTag;
  size_t i = pos_ + (end ? 2 : 1);
  size_t b = i;
  while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
  t.data = Lowered(in_.substr(b, i - b));
  // Attributes up to the closing ">"; a "/" right before it makes the tag self-closing.
  bool self_closing = false;
  while (i < in_.size() && in_[i] != '>') {
    if (IsSpace(in_[i])) {
      ++i;
      continue;
    }
    if (in_[i] == '/') {
      ++i;
      self_closing = i < in_.size() && in_[i] == '>';
      continue;
    }
    // Taking one character unconditionally guarantees progress, even on a stray "=".
    size_t k = i++;  // a key may begin with "="
    while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=') ++i;
    Attribute a;
    a.key = Lowered(in_.substr(k, i - k));
    size_t j = i;
    while (j < in_.size() && IsSpace(in_[j])) ++j;
    if (j < in_.size() && in_[j] == '=') {
      ++j;
      while (j < in_.size() && IsSpace(in_[j])) ++j;
      if (j < in_.size() && (in_[j] == '"' || in_[j] == '\'')) {
        const char q = in_[j++];
        // A quote that is not closed takes the rest of the input as the value.
        size_t close = in_.find(q, j);
        if (close == std::string_view::npos) close = in_.size();
        a.value = UnescapeString(in_.substr(j, close - j));
        i = std::min(close + 1, in_.size());
      } else {
        // An unquoted value may hold slashes: "<a href=/x/>" gives "/x/" and a plain start tag.
        size_t v = j;
        while (j < in_.size() && !IsSpace(in_[j]) && in_[j] != '>') ++j;
        a.value = UnescapeString(in_.substr(v, j - v));
        i = j;
      }
    }
    // Attributes of an end tag are still parsed, so a ">" inside quotes does not end the tag
    // early, but they are dropped.
    if (!end) t.attr.push_back(std::move(a));
  }
  pos_ = std::min(i + 1, in_.size());
  if (self_closing && !end) t.type = TokenType::kSelfClosingTag;
  static constexpr std::string_view kRaw[] = {"iframe",  "noembed", "noframes", "noscript", "plaintext",
                                              "script",  "style",   "textarea", "title",    "xmp"};
  // A self-closing tag does not switch to raw text, so what follows "<script/>" is read as markup.
  if (t.type == TokenType::kStartTag && std::find(std::begin(kRaw), std::end(kRaw), t.data) != std::end(kRaw))
    raw_tag_ = t.data;
  return t;
}

}  // namespace vireon::pkg::scraper
