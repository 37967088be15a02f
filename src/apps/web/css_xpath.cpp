#include "apps/web/css_xpath.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace vireon::apps::web {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An XPath string literal. A CSS value holds at most one kind of quote (its own delimiter
// cannot occur in it), so one of the two always fits.
std::string Literal(const std::string& s) {
  const char q = s.find('\'') == std::string::npos ? '\'' : '"';
  std::string out(1, q);
  out.append(s);
  out.push_back(q);
  return out;
}

std::string HasWord(const std::string& attr, const std::string& word) {
  if (word.empty() || word.find_first_of(" \t\n\r\f") != std::string::npos) return "false()";
  // The exact and the plain containment tests first: cheap, they settle most elements before
  // the word test builds its texts.
  const std::string w = Literal(word);
  return "(" + attr + "=" + w + " or (contains(" + attr + "," + w + ") and contains(concat(' ',normalize-space(" +
         attr + "),' ')," + Literal(" " + word + " ") + ")))";
}

// The position p of an element among its siblings satisfies p = a*n + b for some n >= 0.
std::string NthCondition(long a, long b, const std::string& siblings) {
  const std::string p = "(count(" + siblings + ")+1)";
  if (a == 0) return p + "=" + std::to_string(b);
  const std::string d = "(" + p + "-" + std::to_string(b) + ")";
  return d + " mod " + std::to_string(a) + "=0 and " + d + " div " + std::to_string(a) + ">=0";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::string> List() {
    std::vector<std::string> parts;
    for (;;) {
      SkipSpace();
      auto one = Complex();
      if (!one.ok()) return one;
      parts.push_back(std::move(*one));
      SkipSpace();
      if (AtEnd()) break;
      if (Peek() != ',') return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
      ++pos_;
    }
    std::string out;
    for (const std::string& p : parts) {
      if (!out.empty()) out += " | ";
      out += p;
    }
    return out;
  }

 private:
  struct Compound_ {
    std::string test = "*";   // node test
    std::string conditions;   // predicates, each in brackets
  };

  // Written from the rightmost compound, with the ones to its left as predicates on it: one
  // pass over the document, where a path of steps would merge a node set per context node
  // (quadratic in libxml2).
  Result<std::string> Complex() {
    std::vector<Compound_> parts;
    std::vector<char> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
    auto first = Compound();
    if (!first.ok()) return first.status();
    parts.push_back(std::move(*first));
    for (;;) {
      bool space = SkipSpace();
      if (AtEnd() || Peek() == ',' || Peek() == ')') break;
      char comb = ' ';
      if (Peek() == '>' || Peek() == '+' || Peek() == '~') {
        comb = Peek();
        ++pos_;
        SkipSpace();
      } else if (!space) {
        return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
      }
      auto next = Compound();
      if (!next.ok()) return next.status();
      combinators.push_back(comb);
      parts.push_back(std::move(*next));
    }
    std::string left;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const Compound_& c = parts[i];
      switch (combinators[i]) {
        case ' ': left = "[ancestor::" + c.test + c.conditions + left + "]"; break;
        case '>': left = "[parent::" + c.test + c.conditions + left + "]"; break;
        case '~': left = "[preceding-sibling::" + c.test + c.conditions + left + "]"; break;
        case '+':
          left = "[preceding-sibling::*[1][self::" + c.test + "]" + c.conditions + left + "]";
          break;
      }
    }
    const Compound_& last = parts.back();
    // "//" rather than the descendant-or-self axis: libxml2 walks it faster.
    return "//" + last.test + last.conditions + left;
  }


  Result<Compound_> Compound() {
    Compound_ c;
    std::string type;
    bool any = false;
    if (!AtEnd() && Peek() == '*') {
      ++pos_;
      any = true;
    } else if (!AtEnd() && IsNameStart(Peek())) {
      type = Lower(Name());
      c.test = type;
      any = true;
    }
    for (;;) {
      if (AtEnd()) break;
      char ch = Peek();
      if (ch != '#' && ch != '.' && ch != '[' && ch != ':') break;
      auto cond = Simple(type);
      if (!cond.ok()) return cond.status();
      c.conditions += "[" + *cond + "]";
      any = true;
    }
    if (!any) {
      if (AtEnd()) return Fail("a selector is missing");
      return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
    }
    return c;
  }

  // One of #id, .class, [attr...], :pseudo as a predicate's expression.
  Result<std::string> Simple(const std::string& type) {
    char ch = Peek();
    ++pos_;
    if (ch == '#' || ch == '.') {
      if (AtEnd() || !IsNameStart(Peek())) return Fail(std::string("a name must follow \"") + ch + "\"");
      std::string name = Name();
      return ch == '#' ? "@id=" + Literal(name) : HasWord("@class", name);
    }
    if (ch == '[') return Attribute();
    if (AtEnd() || !IsNameStart(Peek())) return Fail("a pseudo-class name must follow \":\"");
    std::string pseudo = Lower(Name());
    if (pseudo == "first-child") return std::string("not(preceding-sibling::*)");
    if (pseudo == "last-child") return std::string("not(following-sibling::*)");
    if (pseudo == "only-child")
      return std::string("not(preceding-sibling::*) and not(following-sibling::*)");
    if (pseudo == "nth-child" || pseudo == "nth-of-type") {
      if (pseudo == "nth-of-type" && type.empty()) return Fail(":nth-of-type needs a type selector");
      auto arg = Argument();
      if (!arg.ok()) return arg.status();
      long a = 0, b = 0;
      if (!ParseNth(*arg, &a, &b)) return Fail("invalid argument \"" + *arg + "\" of :" + pseudo);
      return NthCondition(a, b, pseudo == "nth-child" ? "preceding-sibling::*"
                                                      : "preceding-sibling::" + type);
    }
    if (pseudo == "not") {
      if (AtEnd() || Peek() != '(') return Fail(":not needs a selector in parentheses");
      ++pos_;
      SkipSpace();
      std::string inner;
      if (!AtEnd() && Peek() == '*') {
        ++pos_;
        inner = "true()";
      } else if (!AtEnd() && IsNameStart(Peek())) {
        inner = "self::" + Lower(Name());
      } else if (!AtEnd() && (Peek() == '#' || Peek() == '.' || Peek() == '[' || Peek() == ':')) {
        if (Peek() == ':' && s_.substr(pos_, 5) == ":not(") return Fail(":not cannot hold :not");
        auto cond = Simple(type);
        if (!cond.ok()) return cond;
        inner = *cond;
      } else {
        return Fail(":not needs a simple selector");
      }
      SkipSpace();
      if (AtEnd() || Peek() != ')') return Fail(":not holds one simple selector");
      ++pos_;
      return "not(" + inner + ")";
    }
    return Fail("the pseudo-class :" + pseudo + " is not supported");
  }

  Result<std::string> Attribute() {
    SkipSpace();
    if (AtEnd() || !IsNameStart(Peek())) return Fail("an attribute name must follow \"[\"");
    const std::string attr = "@" + Lower(Name());
    SkipSpace();
    if (AtEnd()) return Fail("\"]\" is missing");
    if (Peek() == ']') {
      ++pos_;
      return attr;
    }
    std::string op;
    if (Peek() == '=') {
      op = "=";
      ++pos_;
    } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '=' &&
               std::string_view("~|^$*").find(Peek()) != std::string_view::npos) {
      op = s_.substr(pos_, 2);
      pos_ += 2;
    } else {
      return Fail("unknown attribute operator at \"" + std::string(1, Peek()) + "\"");
    }
    SkipSpace();
    std::string value;
    if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) {
      char quote = Peek();
      size_t end = s_.find(quote, pos_ + 1);
      if (end == std::string_view::npos) return Fail("an attribute value is not closed");
      value = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
    } else if (!AtEnd() && IsNameChar(Peek())) {
      value = Name();
    } else {
      return Fail("an attribute value is missing");
    }
    SkipSpace();
    if (AtEnd() || Peek() != ']') return Fail("\"]\" is missing");
    ++pos_;
    const std::string v = Literal(value);
    if (op == "=") return attr + "=" + v;
    if (op == "~=") return HasWord(attr, value);
    if (op == "|=") return "(" + attr + "=" + v + " or starts-with(" + attr + "," + Literal(value + "-") + "))";
    if (value.empty()) return std::string("false()");
    if (op == "^=") return "starts-with(" + attr + "," + v + ")";
    if (op == "$=") {
      return "substring(" + attr + ",string-length(" + attr + ")-" + std::to_string(value.size() - 1) +
             ")=" + v;
    }
    return "contains(" + attr + "," + v + ")";
  }

  Result<std::string> Argument() {
    if (AtEnd() || Peek() != '(') return Fail("an argument in parentheses is missing");
    size_t end = s_.find(')', pos_);
    if (end == std::string_view::npos) return Fail("\")\" is missing");
    std::string arg;
    for (char ch : s_.substr(pos_ + 1, end - pos_ - 1)) {
      if (!std::isspace(static_cast<unsigned char>(ch))) arg.push_back(static_cast<char>(std::tolower(ch)));
    }
    pos_ = end + 1;
    return arg;
  }

  static bool ParseNth(const std::string& arg, long* a, long* b) {
    if (arg == "odd") return *a = 2, *b = 1, true;
    if (arg == "even") return *a = 2, *b = 0, true;
    auto integer = [](const std::string& t, long* out) {
      if (t.empty()) return false;
      size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
      if (i == t.size() || i + 9 < t.size()) return false;
      for (size_t k = i; k < t.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
      }
      *out = std::strtol(t.c_str(), nullptr, 10);
      return true;
    };
    size_t n = arg.find('n');
    if (n == std::string::npos) return *a = 0, integer(arg, b);
    std::string coef = arg.substr(0, n), rest = arg.substr(n + 1);
    if (coef.empty() || coef == "+") {
      *a = 1;
    } else if (coef == "-") {
      *a = -1;
    } else if (!integer(coef, a)) {
      return false;
    }
    if (rest.empty()) return *b = 0, true;
    if (rest[0] != '+' && rest[0] != '-') return false;
    return integer(rest, b);
  }

  static bool IsNameStart(char ch) {
    auto u = static_cast<unsigned char>(ch);
    return std::isalpha(u) || ch == '_' || ch == '-' || u >= 0x80;
  }
  static bool IsNameChar(char ch) {
    return IsNameStart(ch) || std::isdigit(static_cast<unsigned char>(ch));
  }
  std::string Name() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  bool SkipSpace() {
    size_t start = pos_;
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) ++pos_;
    return pos_ != start;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  Status Fail(const std::string& why) const {
    return Status::Error(why + " at offset " + std::to_string(pos_));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> CssToXPath(std::string_view selector) {
  if (selector.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
    return Status::Error("the selector is empty");
  }
  return Parser(selector).List();
}

}  // namespace vireon::apps::web
