#include "apps/web/css_xpath.h"

#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "apps/web/text_util.h"

namespace vireon::apps::web {

// One test on an element: a simple selector other than the type.
struct CssCondition {
  enum Op { kTrue, kFalse, kSelf, kHas, kEquals, kWord, kDash, kPrefix, kSuffix, kContains,
            kFirst, kLast, kOnly, kNth, kNot };
  Op op = kTrue;
  std::string name;   // the attribute; for kSelf and kNth the type ("" for kNth: any element)
  std::string value;
  long a = 0, b = 0;  // kNth: positions a*n + b
  std::vector<CssCondition> inner;  // kNot: the condition it negates
};

struct CssCompound {
  std::string type;  // "" for any element
  std::vector<CssCondition> conditions;
};

struct CssComplex {
  std::vector<CssCompound> parts;
  std::vector<char> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
};

struct CssAst {
  std::vector<CssComplex> list;
  std::string xpath;
};

namespace {

using Condition = CssCondition;

Condition Make(Condition::Op op, std::string name = {}, std::string value = {}) {
  Condition c;
  c.op = op;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}
using Compound = CssCompound;
using Complex = CssComplex;

using detail::Lower;

// ---- XPath ------------------------------------------------------------------------------------

// An XPath string literal. A CSS value holds at most one kind of quote (its own delimiter
// cannot occur in it), so one of the two always fits.
std::string Literal(const std::string& s) {
  const char q = s.find('\'') == std::string::npos ? '\'' : '"';
  std::string out(1, q);
  out.append(s);
  out.push_back(q);
  return out;
}

// Characters of a UTF-8 text (XPath counts characters, not bytes).
long Characters(const std::string& s) {
  long n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string HasWord(const std::string& attr, const std::string& word) {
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

std::string XPathOf(const Condition& c) {
  const std::string attr = "@" + c.name;
  switch (c.op) {
    case Condition::kTrue: return "true()";
    case Condition::kFalse: return "false()";
    case Condition::kSelf: return "self::" + c.name;
    case Condition::kHas: return attr;
    case Condition::kEquals: return attr + "=" + Literal(c.value);
    case Condition::kWord: return HasWord(attr, c.value);
    case Condition::kDash:
      return "(" + attr + "=" + Literal(c.value) + " or starts-with(" + attr + "," + Literal(c.value + "-") + "))";
    case Condition::kPrefix: return "starts-with(" + attr + "," + Literal(c.value) + ")";
    case Condition::kSuffix:
      return "substring(" + attr + ",string-length(" + attr + ")-" + std::to_string(Characters(c.value) - 1) +
             ")=" + Literal(c.value);
    case Condition::kContains: return "contains(" + attr + "," + Literal(c.value) + ")";
    case Condition::kFirst: return "not(preceding-sibling::*)";
    case Condition::kLast: return "not(following-sibling::*)";
    case Condition::kOnly: return "not(preceding-sibling::*) and not(following-sibling::*)";
    case Condition::kNth:
      return NthCondition(c.a, c.b, c.name.empty() ? "preceding-sibling::*" : "preceding-sibling::" + c.name);
    case Condition::kNot: return "not(" + XPathOf(c.inner.front()) + ")";
  }
  return "false()";
}

std::string XPathOf(const Compound& c) {
  std::string out;
  for (const Condition& cond : c.conditions) out.append("[").append(XPathOf(cond)).append("]");
  return out;
}

// Written from the rightmost compound, with the ones to its left as predicates on it: one pass
// over the document, where a path of steps would merge a node set per context node (quadratic
// in libxml2).
std::string XPathOf(const Complex& x) {
  std::string left;
  for (size_t i = 0; i + 1 < x.parts.size(); ++i) {
    const Compound& c = x.parts[i];
    const std::string test = c.type.empty() ? "*" : c.type;
    const std::string conditions = XPathOf(c);
    switch (x.combinators[i]) {
      case ' ': left = "[ancestor::" + test + conditions + left + "]"; break;
      case '>': left = "[parent::" + test + conditions + left + "]"; break;
      case '~': left = "[preceding-sibling::" + test + conditions + left + "]"; break;
      case '+': left = "[preceding-sibling::*[1][self::" + test + "]" + conditions + left + "]"; break;
    }
  }
  const Compound& last = x.parts.back();
  // "//" rather than the descendant-or-self axis: libxml2 walks it faster.
  return "//" + (last.type.empty() ? std::string("*") : last.type) + XPathOf(last) + left;
}

// ---- Parsing ----------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::vector<Complex>> List() {
    std::vector<Complex> parts;
    for (;;) {
      SkipSpace();
      auto one = ComplexSelector();
      if (!one.ok()) return one.status();
      parts.push_back(std::move(*one));
      SkipSpace();
      if (AtEnd()) break;
      if (Peek() != ',') return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
      ++pos_;
    }
    return parts;
  }

 private:
  Result<Complex> ComplexSelector() {
    Complex x;
    auto first = CompoundSelector();
    if (!first.ok()) return first.status();
    x.parts.push_back(std::move(*first));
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
      auto next = CompoundSelector();
      if (!next.ok()) return next.status();
      x.combinators.push_back(comb);
      x.parts.push_back(std::move(*next));
    }
    return x;
  }

  Result<Compound> CompoundSelector() {
    Compound c;
    bool any = false;
    if (!AtEnd() && Peek() == '*') {
      ++pos_;
      any = true;
    } else if (!AtEnd() && IsNameStart(Peek())) {
      c.type = Lower(Name());
      any = true;
    }
    for (;;) {
      if (AtEnd()) break;
      char ch = Peek();
      if (ch != '#' && ch != '.' && ch != '[' && ch != ':') break;
      auto cond = Simple(c.type);
      if (!cond.ok()) return cond.status();
      c.conditions.push_back(std::move(*cond));
      any = true;
    }
    if (!any) {
      if (AtEnd()) return Fail("a selector is missing");
      return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
    }
    return c;
  }

  // One of #id, .class, [attr...], :pseudo.
  Result<Condition> Simple(const std::string& type) {
    char ch = Peek();
    ++pos_;
    if (ch == '#' || ch == '.') {
      if (AtEnd() || !IsNameStart(Peek())) return Fail(std::string("a name must follow \"") + ch + "\"");
      std::string name = Name();
      return ch == '#' ? Make(Condition::kEquals, "id", std::move(name)) : Make(Condition::kWord, "class", std::move(name));
    }
    if (ch == '[') return Attribute();
    if (AtEnd() || !IsNameStart(Peek())) return Fail("a pseudo-class name must follow \":\"");
    std::string pseudo = Lower(Name());
    if (pseudo == "first-child") return Make(Condition::kFirst);
    if (pseudo == "last-child") return Make(Condition::kLast);
    if (pseudo == "only-child") return Make(Condition::kOnly);
    if (pseudo == "nth-child" || pseudo == "nth-of-type") {
      if (pseudo == "nth-of-type" && type.empty()) return Fail(":nth-of-type needs a type selector");
      auto arg = Argument();
      if (!arg.ok()) return arg.status();
      Condition c = Make(Condition::kNth, pseudo == "nth-child" ? std::string() : type);
      if (!ParseNth(*arg, &c.a, &c.b)) return Fail("invalid argument \"" + *arg + "\" of :" + pseudo);
      return c;
    }
    if (pseudo == "not") {
      if (AtEnd() || Peek() != '(') return Fail(":not needs a selector in parentheses");
      ++pos_;
      SkipSpace();
      Condition inner;
      if (!AtEnd() && Peek() == '*') {
        ++pos_;
        inner.op = Condition::kTrue;
      } else if (!AtEnd() && IsNameStart(Peek())) {
        inner = Make(Condition::kSelf, Lower(Name()));
      } else if (!AtEnd() && (Peek() == '#' || Peek() == '.' || Peek() == '[' || Peek() == ':')) {
        if (Peek() == ':' && s_.substr(pos_, 5) == ":not(") return Fail(":not cannot hold :not");
        auto cond = Simple(type);
        if (!cond.ok()) return cond;
        inner = std::move(*cond);
      } else {
        return Fail(":not needs a simple selector");
      }
      SkipSpace();
      if (AtEnd() || Peek() != ')') return Fail(":not holds one simple selector");
      ++pos_;
      Condition c = Make(Condition::kNot);
      c.inner.push_back(std::move(inner));
      return c;
    }
    return Fail("the pseudo-class :" + pseudo + " is not supported");
  }

  Result<Condition> Attribute() {
    SkipSpace();
    if (AtEnd() || !IsNameStart(Peek())) return Fail("an attribute name must follow \"[\"");
    Condition c = Make(Condition::kHas, Lower(Name()));
    SkipSpace();
    if (AtEnd()) return Fail("\"]\" is missing");
    if (Peek() == ']') {
      ++pos_;
      return c;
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
    if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) {
      char quote = Peek();
      size_t end = s_.find(quote, pos_ + 1);
      if (end == std::string_view::npos) return Fail("an attribute value is not closed");
      c.value = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
    } else if (!AtEnd() && IsNameChar(Peek())) {
      c.value = Name();
    } else {
      return Fail("an attribute value is missing");
    }
    SkipSpace();
    if (AtEnd() || Peek() != ']') return Fail("\"]\" is missing");
    ++pos_;
    if (op == "=") {
      c.op = Condition::kEquals;
    } else if (op == "~=") {
      // A word holds no white space and is never empty.
      c.op = c.value.empty() || c.value.find_first_of(" \t\n\r\f") != std::string::npos ? Condition::kFalse
                                                                                       : Condition::kWord;
    } else if (op == "|=") {
      c.op = Condition::kDash;
    } else if (c.value.empty()) {
      c.op = Condition::kFalse;
    } else {
      c.op = op == "^=" ? Condition::kPrefix : op == "$=" ? Condition::kSuffix : Condition::kContains;
    }
    return c;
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

// ---- Matching on the tree ---------------------------------------------------------------------
// Each test reads the tree as libxml2's XPath does for the expression above: names compared
// byte for byte (a name test takes elements and attributes without a namespace), `=` true when
// any attribute of the name has the value, the string functions reading the first one.

bool NameIs(const xmlChar* name, const std::string& want) {
  // The first byte settles most comparisons of a walk over every element.
  return name && name[0] == static_cast<unsigned char>(want[0]) &&
         std::strcmp(reinterpret_cast<const char*>(name), want.c_str()) == 0;
}

bool IsElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

bool IsType(const xmlNode* n, const std::string& type) {
  return IsElement(n) && n->ns == nullptr && NameIs(n->name, type);
}

// The attribute's string value; `scratch` holds it when it is not one text node.
std::string_view Value(const xmlAttr* a, std::string* scratch) {
  const xmlNode* c = a->children;
  if (!c) return {};
  if (!c->next && c->type == XML_TEXT_NODE) {
    return c->content ? std::string_view(reinterpret_cast<const char*>(c->content)) : std::string_view();
  }
  xmlChar* t = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
  scratch->assign(t ? reinterpret_cast<const char*>(t) : "");
  xmlFree(t);
  return *scratch;
}

bool IsAttr(const xmlAttr* a, const std::string& name) { return a->ns == nullptr && NameIs(a->name, name); }

const xmlAttr* FirstAttr(const xmlNode* n, const std::string& name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (IsAttr(a, name)) return a;
  }
  return nullptr;
}

bool AnyEquals(const xmlNode* n, const std::string& name, const std::string& value) {
  std::string scratch;
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (IsAttr(a, name) && Value(a, &scratch) == value) return true;
  }
  return false;
}

// normalize-space's blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool HasToken(std::string_view s, std::string_view word) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start && s.substr(start, i - start) == word) return true;
  }
  return false;
}

// The last characters equal `v`: the suffix starts on a character boundary.
bool EndsWithCharacters(std::string_view s, std::string_view v) {
  if (s.size() < v.size() || s.substr(s.size() - v.size()) != v) return false;
  return s.size() == v.size() || (static_cast<unsigned char>(s[s.size() - v.size()]) & 0xC0) != 0x80;
}

// The first attribute's value passes `test` (an absent attribute reads as "", which none of
// the tests below accepts: their values are never empty).
template <class Test>
bool FirstValue(const xmlNode* n, const std::string& name, Test&& test) {
  const xmlAttr* a = FirstAttr(n, name);
  if (!a) return false;
  std::string scratch;
  return test(Value(a, &scratch));
}

long Position(const xmlNode* n, const std::string& type) {
  long p = 1;
  for (const xmlNode* s = n->prev; s; s = s->prev) {
    if (type.empty() ? IsElement(s) : IsType(s, type)) ++p;
  }
  return p;
}

bool HasElementSibling(const xmlNode* s, bool forward) {
  for (; s; s = forward ? s->next : s->prev) {
    if (IsElement(s)) return true;
  }
  return false;
}

bool Test(const Condition& c, const xmlNode* n) {
  switch (c.op) {
    case Condition::kTrue: return true;
    case Condition::kFalse: return false;
    case Condition::kSelf: return IsType(n, c.name);
    case Condition::kHas: return FirstAttr(n, c.name) != nullptr;
    case Condition::kEquals: return AnyEquals(n, c.name, c.value);
    case Condition::kWord:
      return AnyEquals(n, c.name, c.value) ||
             FirstValue(n, c.name, [&](std::string_view s) { return HasToken(s, c.value); });
    case Condition::kDash:
      return AnyEquals(n, c.name, c.value) ||
             FirstValue(n, c.name, [&](std::string_view s) { return s.starts_with(c.value + "-"); });
    case Condition::kPrefix:
      return FirstValue(n, c.name, [&](std::string_view s) { return s.starts_with(c.value); });
    case Condition::kSuffix:
      return FirstValue(n, c.name, [&](std::string_view s) { return EndsWithCharacters(s, c.value); });
    case Condition::kContains:
      return FirstValue(n, c.name, [&](std::string_view s) { return s.find(c.value) != std::string_view::npos; });
    case Condition::kFirst: return !HasElementSibling(n->prev, false);
    case Condition::kLast: return !HasElementSibling(n->next, true);
    case Condition::kOnly: return !HasElementSibling(n->prev, false) && !HasElementSibling(n->next, true);
    case Condition::kNth: {
      const long d = Position(n, c.name) - c.b;
      if (c.a == 0) return d == 0;
      return d % c.a == 0 && (d == 0 || (d > 0) == (c.a > 0));
    }
    case Condition::kNot: return !Test(c.inner.front(), n);
  }
  return false;
}

bool Matches(const Compound& c, const xmlNode* n) {
  if (!IsElement(n) || (!c.type.empty() && !IsType(n, c.type))) return false;
  for (const Condition& cond : c.conditions) {
    if (!Test(cond, n)) return false;
  }
  return true;
}

const xmlNode* PreviousElement(const xmlNode* n) {
  for (const xmlNode* s = n->prev; s; s = s->prev) {
    if (IsElement(s)) return s;
  }
  return nullptr;
}

// parts[0..i] match with parts[i] on `n`.
bool Matches(const Complex& x, size_t i, const xmlNode* n) {
  if (!Matches(x.parts[i], n)) return false;
  if (i == 0) return true;
  switch (x.combinators[i - 1]) {
    case ' ':
      for (const xmlNode* p = n->parent; p; p = p->parent) {
        if (Matches(x, i - 1, p)) return true;
      }
      return false;
    case '>': return n->parent && Matches(x, i - 1, n->parent);
    case '~':
      for (const xmlNode* s = n->prev; s; s = s->prev) {
        if (Matches(x, i - 1, s)) return true;
      }
      return false;
    case '+': {
      const xmlNode* s = PreviousElement(n);
      return s && Matches(x, i - 1, s);
    }
  }
  return false;
}

}  // namespace

Result<CssSelector> CssSelector::Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
    return Status::Error("the selector is empty");
  }
  auto list = Parser(text).List();
  if (!list.ok()) return list.status();
  auto ast = std::make_shared<CssAst>();
  ast->list = std::move(*list);
  for (const Complex& x : ast->list) {
    if (!ast->xpath.empty()) ast->xpath += " | ";
    ast->xpath += XPathOf(x);
  }
  CssSelector s;
  s.ast_ = std::move(ast);
  return s;
}

const std::string& CssSelector::XPath() const { return ast_->xpath; }

bool CssSelector::Matches(const xmlNode* element) const {
  for (const Complex& x : ast_->list) {
    if (web::Matches(x, x.parts.size() - 1, element)) return true;
  }
  return false;
}

std::vector<xmlNode*> CssSelector::Select(xmlNode* root) const {
  const CssSelector* self = this;
  return std::move(SelectEach({&self, 1}, root).front());
}

std::vector<std::vector<xmlNode*>> CssSelector::SelectEach(std::span<const CssSelector* const> selectors,
                                                           xmlNode* root) {
  // Every element below the root in document order, as XPath's descendant axis walks them:
  // not into a DTD or entity declarations.
  std::vector<std::vector<xmlNode*>> out(selectors.size());
  std::vector<xmlNode*> stack;
  for (xmlNode* c = root->children; c;) {
    if (c->type == XML_ELEMENT_NODE) {
      for (size_t i = 0; i < selectors.size(); ++i) {
        if (selectors[i]->Matches(c)) out[i].push_back(c);
      }
    }
    if (c->type != XML_DTD_NODE && c->children && c->children->type != XML_ENTITY_DECL) {
      stack.push_back(c);
      c = c->children;
      continue;
    }
    while (!c->next && !stack.empty()) {
      c = stack.back();
      stack.pop_back();
    }
    c = c->next;
  }
  return out;
}

std::optional<std::string> FirstAttributeValue(const xmlNode* element, const std::string& name) {
  const xmlAttr* a = FirstAttr(element, name);
  if (!a) return std::nullopt;
  std::string scratch;
  return std::string(Value(a, &scratch));
}

Result<std::string> CssToXPath(std::string_view selector) {
  auto s = CssSelector::Parse(selector);
  if (!s.ok()) return s.status();
  return s->XPath();
}

}  // namespace vireon::apps::web
