/*
 * Parses a CSS selector into a syntax tree, then uses that tree in two ways: to write an
 * equivalent XPath 1.0 expression and to match elements of a libxml2 tree directly.
 * CssSelector::Parse runs the parser once and keeps the tree and the XPath text together; later
 * calls only read them. Both uses start from the rightmost compound and treat what stands to its
 * left as conditions on it. XPathOf and Test switch over the same condition kinds, so a change to
 * one kind has to be made in both, or the expression and the tree walk will select different
 * elements.
 */
#include "apps/web/css_xpath.h"

#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "apps/web/text_util.h"
#include "utils/utf8.h"

namespace vireon::apps::web {

// The types refer to each other in a circle: a condition holds complex selectors, which hold
// compounds, which hold conditions. The vectors make this possible, as they accept an element type
// that is not yet complete.
struct CssComplex;

// One test on an element: a simple selector other than the type.
struct CssCondition {
  // The kind decides which of the fields below are read; the others keep their defaults.
  enum Op { kTrue, kFalse, kSelf, kHas, kEquals, kWord, kDash, kPrefix, kSuffix, kContains,
            kFirst, kLast, kOnly, kNth, kNthLast, kAll, kNot, kRoot, kEmpty, kChecked, kDisabled,
            kEnabled, kLink, kLang, kRelative };
  Op op = kTrue;
  std::string name;   // the attribute; for kSelf, kNth and kNthLast the type ("": any element)
  std::string value;  // for kLang the language, in lower case
  long a = 0, b = 0;  // kNth, kNthLast: positions a*n + b
  bool same_type = false;  // kNth, kNthLast: counted among the siblings of the element's own type
  bool fold = false;       // attribute value tests: ASCII case ignored (value in lower case)
  std::vector<CssCondition> inner;   // kAll: all of these; kNot: not all of these
  std::vector<CssComplex> relative;  // kRelative: any of these matches from the element
};

// All conditions must hold for the same element. With no type and no conditions it stands for "*".
struct CssCompound {
  std::string type;  // "" for any element
  std::vector<CssCondition> conditions;
};

// There is always one combinator fewer than there are parts: "a > b c" gives the parts a, b, c and
// the combinators '>' and ' '.
struct CssComplex {
  std::vector<CssCompound> parts;
  std::vector<char> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
  char lead = 0;  // a relative selector (in :has): the combinator from the element to parts[0]
};

// What one Parse produces: the alternatives between the commas, and their XPath expressions joined
// with " | ".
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

// The elements :enabled and :disabled apply to.
constexpr const char* kFormElements[] = {"button", "input", "select", "textarea", "optgroup", "option", "fieldset"};
// Those a disabled fieldset disables.
constexpr const char* kFieldsetControls[] = {"button", "input", "select", "textarea", "fieldset"};

// ---- XPath ------------------------------------------------------------------------------------

// An XPath string literal; a value holding both kinds of quote is joined with concat().
std::string Literal(const std::string& s) {
  // XPath 1.0 has no escape inside a literal, so the quote that the value does not contain has to
  // enclose it.
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  // The value holds both kinds of quote here, so at least two pieces follow, which is the minimum
  // concat() takes.
  std::string out = "concat(";
  bool first = true;
  auto add = [&](const std::string& lit) {
    if (!first) out += ",";
    out += lit;
    first = false;
  };
  // Splits at each single quote and writes that quote as a piece of its own: a'b"c becomes
  // concat('a',"'",'b"c').
  for (size_t start = 0;;) {
    size_t q = s.find('\'', start);
    std::string part = s.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (!part.empty()) add("'" + part + "'");
    if (q == std::string::npos) break;
    add("\"'\"");
    start = q + 1;
  }
  return out + ")";
}

// The text with ASCII letters in lower case, as XPath 1.0 can write it.
std::string Folded(const std::string& expr) {
  // XPath 1.0 has no lower-case function. The text compared with the result must already be in
  // lower case, which Attribute and Argument see to.
  return "translate(" + expr + ",'ABCDEFGHIJKLMNOPQRSTUVWXYZ','abcdefghijklmnopqrstuvwxyz')";
}

// The brackets let a caller add " and ..." after the list without the "or" taking it in.
std::string AnyOf(const char* const* names, size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out.append(i ? " or " : "").append("self::").append(names[i]);
  return out + ")";
}

// Characters of a UTF-8 text (XPath counts characters, not bytes).
long Characters(const std::string& s) {
  long n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é" counts
  // as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string HasWord(const std::string& attr, const std::string& word) {
  // The exact and the plain containment tests first: cheap, they settle most elements before
  // the word test builds its texts.
  const std::string w = Literal(word);
  // The blanks around both texts turn a substring test into a word test: "btn-large" contains
  // "btn", but " btn-large " does not contain " btn ".
  return "(" + attr + "=" + w + " or (contains(" + attr + "," + w + ") and contains(concat(' ',normalize-space(" +
         attr + "),' ')," + Literal(" " + word + " ") + ")))";
}

// The position p of an element among its siblings satisfies p = a*n + b for some n >= 0.
std::string NthCondition(long a, long b, const std::string& siblings) {
  // The number of siblings before the element plus one is its position, counted from 1.
  const std::string p = "(count(" + siblings + ")+1)";
  // Handled apart because the general form would divide by zero.
  if (a == 0) return p + "=" + std::to_string(b);
  // For 2n+1, position 3 gives d = 2, and 2 mod 2 = 0 with 2 div 2 = 1 passes. For -n+3, position
  // 5 gives d = 2 and 2 div -1 = -2, which fails. A negative b writes two minus signs in a row,
  // which XPath reads as a subtraction and a sign.
  const std::string d = "(" + p + "-" + std::to_string(b) + ")";
  return d + " mod " + std::to_string(a) + "=0 and " + d + " div " + std::to_string(a) + ">=0";
}

// The siblings counted before (or after) an element for :nth-* pseudo-classes. XPath 1.0 cannot
// name the element's own type inside a predicate: that form needs XSLT's current(), and plain
// libxml2 refuses to evaluate it (the tree walk matches it all the same).
std::string Siblings(const Condition& c, const char* axis) {
  if (c.same_type) return std::string(axis) + "*[name()=name(current())]";
  // With a known type the siblings are counted by name: p:nth-of-type(2) counts
  // preceding-sibling::p. For :nth-child the name is empty and every element counts.
  return std::string(axis) + (c.name.empty() ? "*" : c.name);
}

// The last part compares two counts: the disabled fieldsets around the control, and those among
// them whose first legend holds it. Inside that legend 1 > 1 is false, elsewhere in the fieldset 1
// > 0 is true. IsDisabled must give the same answer on the tree.
std::string Disabled() {
  return "((self::option and (@disabled or parent::optgroup[@disabled])) or (self::optgroup and @disabled) or (" +
         AnyOf(kFieldsetControls, std::size(kFieldsetControls)) +
         " and (@disabled or count(ancestor::fieldset[@disabled])>"
         "count(ancestor::legend[not(preceding-sibling::legend)]/parent::fieldset[@disabled]))))";
}

// Declared ahead because :has makes the writers recursive: a condition writes relative paths,
// whose steps write conditions again.
std::string XPathOf(const Compound& c);
std::string RelativePath(const Complex& x);

std::string XPathOf(const Condition& c) {
  const std::string attr = c.fold ? Folded("@" + c.name) : "@" + c.name;
  switch (c.op) {
    case Condition::kTrue: return "true()";
    case Condition::kFalse: return "false()";
    case Condition::kSelf: return "self::" + c.name;
    case Condition::kHas: return "@" + c.name;
    case Condition::kEquals: return attr + "=" + Literal(c.value);
    case Condition::kWord: return HasWord(attr, c.value);
    case Condition::kDash:
      return "(" + attr + "=" + Literal(c.value) + " or starts-with(" + attr + "," + Literal(c.value + "-") + "))";
    case Condition::kPrefix: return "starts-with(" + attr + "," + Literal(c.value) + ")";
    case Condition::kSuffix:
      // The start is the length less one fewer than the suffix's characters: for ".pdf" on "a.pdf"
      // it is 5 - 3 = 2, which leaves ".pdf". Attribute turns an empty suffix into kFalse, so the
      // count here is at least 1.
      return "substring(" + attr + ",string-length(" + attr + ")-" + std::to_string(Characters(c.value) - 1) +
             ")=" + Literal(c.value);
    case Condition::kContains: return "contains(" + attr + "," + Literal(c.value) + ")";
    case Condition::kFirst: return "not(preceding-sibling::*)";
    case Condition::kLast: return "not(following-sibling::*)";
    case Condition::kOnly: return "not(preceding-sibling::*) and not(following-sibling::*)";
    case Condition::kNth: return NthCondition(c.a, c.b, Siblings(c, "preceding-sibling::"));
    case Condition::kNthLast: return NthCondition(c.a, c.b, Siblings(c, "following-sibling::"));
    case Condition::kAll:
    case Condition::kNot: {
      std::string all;
      // Each inner test gets brackets because some hold a bare "or", which binds more loosely than
      // the "and" between them.
      for (const Condition& i : c.inner) all.append(all.empty() ? "" : " and ").append("(" + XPathOf(i) + ")");
      // :not(*) has no inner conditions; it becomes not(true()) and matches nothing, as in Test.
      if (all.empty()) all = "true()";
      return c.op == Condition::kNot ? "not(" + all + ")" : "(" + all + ")";
    }
    case Condition::kRoot: return "not(parent::*)";
    // White space between the tags is a text node and makes the element non-empty; a comment does
    // not.
    case Condition::kEmpty: return "not(*) and not(text())";
    case Condition::kChecked:
      return "(self::input and @checked and (" + Folded("@type") + "='checkbox' or " + Folded("@type") +
             "='radio')) or (self::option and @selected)";
    case Condition::kDisabled: return Disabled();
    case Condition::kEnabled: return AnyOf(kFormElements, std::size(kFormElements)) + " and not(" + Disabled() + ")";
    case Condition::kLink: return "(self::a or self::area) and @href";
    case Condition::kLang:
      // [1] on this axis picks the nearest element with a lang attribute, and only its value is
      // tested: inside lang="fr" an outer lang="en" no longer counts. "en" accepts "en-US" but not
      // "eng".
      return "ancestor-or-self::*[@lang][1][" + Folded("@lang") + "=" + Literal(c.value) + " or starts-with(" +
             Folded("@lang") + "," + Literal(c.value + "-") + ")]";
    case Condition::kRelative: {
      // The paths are joined into one node set, which a predicate takes as true when it is not
      // empty.
      std::string any;
      for (const Complex& x : c.relative) any.append(any.empty() ? "" : " | ").append(RelativePath(x));
      return any;
    }
  }
  return "false()";
}

std::string XPathOf(const Compound& c) {
  std::string out;
  // Each condition has its own pair of brackets, so an "or" inside one cannot reach into the next.
  for (const Condition& cond : c.conditions) out.append("[").append(XPathOf(cond)).append("]");
  return out;
}

// A relative selector as a path from the element it is tested on.
std::string RelativePath(const Complex& x) {
  std::string path;
  for (size_t i = 0; i < x.parts.size(); ++i) {
    const Compound& c = x.parts[i];
    const std::string test = c.type.empty() ? "*" : c.type;
    if (i) path += "/";
    // The first step takes its axis from `lead`, which the :has branch of Simple sets; the later
    // ones take theirs from the combinators between the parts.
    switch (i == 0 ? x.lead : x.combinators[i - 1]) {
      case ' ': path += "descendant::" + test; break;
      case '>': path += "child::" + test; break;
      case '~': path += "following-sibling::" + test; break;
      // The next element is picked first and its type tested afterwards. following-sibling::p[1]
      // would instead skip over other elements to reach the first p.
      case '+': path += "following-sibling::*[1]" + (c.type.empty() ? std::string() : "[self::" + c.type + "]"); break;
    }
    path += XPathOf(c);
  }
  return path;
}

// Written from the rightmost compound, with the ones to its left as predicates on it: one pass
// over the document, where a path of steps would merge a node set per context node (quadratic
// in libxml2).
std::string XPathOf(const Complex& x) {
  // Holds the predicate for everything to the left so far, and each turn wraps it in the next one.
  // "a > b c" goes from [parent::a] to [ancestor::b[parent::a]] and ends as
  // //c[ancestor::b[parent::a]].
  std::string left;
  for (size_t i = 0; i + 1 < x.parts.size(); ++i) {
    const Compound& c = x.parts[i];
    const std::string test = c.type.empty() ? "*" : c.type;
    const std::string conditions = XPathOf(c);
    switch (x.combinators[i]) {
      case ' ': left = "[ancestor::" + test + conditions + left + "]"; break;
      case '>': left = "[parent::" + test + conditions + left + "]"; break;
      case '~': left = "[preceding-sibling::" + test + conditions + left + "]"; break;
      // The axis runs backwards, so [1] is the element directly before; its type is tested only
      // after that choice.
      case '+': left = "[preceding-sibling::*[1][self::" + test + "]" + conditions + left + "]"; break;
    }
  }
  const Compound& last = x.parts.back();
  // "//" rather than the descendant-or-self axis: libxml2 walks it faster.
  return "//" + (last.type.empty() ? std::string("*") : last.type) + XPathOf(last) + left;
}

// ---- Parsing ----------------------------------------------------------------------------------

bool IsNewline(char ch) { return ch == '\n' || ch == '\r' || ch == '\f'; }

// A recursive descent parser over one text. Each method starts at pos_ and leaves it just after
// what it has read; on failure pos_ stays where reading stopped, and Fail reports it. The text is
// only viewed, so it must outlive the parser, while the tree it returns owns its strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // A comma must be followed by another selector: "a," fails with "a selector is missing".
  Result<std::vector<Complex>> List() {
    std::vector<Complex> parts;
    for (;;) {
      SkipSpace();
      auto one = ComplexSelector();
      if (!one.ok()) return one.status();
      parts.push_back(std::move(*one));
      SkipSpace();
      if (AtEnd()) break;
      // ComplexSelector also stops at ")", which closes a :has. At the top level there is nothing
      // to close, so it is refused here.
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
      // White space may be the descendant combinator or mere padding, and only the next character
      // tells which: "a b" is a descendant, while the blanks in "a > b" mean nothing.
      bool space = SkipSpace();
      if (AtEnd() || Peek() == ',' || Peek() == ')') break;
      char comb = ' ';
      if (Peek() == '>' || Peek() == '+' || Peek() == '~') {
        comb = Peek();
        ++pos_;
        SkipSpace();
      } else if (!space) {
        // Two compounds need something between them, so "a*" ends here.
        return Fail("unexpected \"" + std::string(1, Peek()) + "\"");
      }
      auto next = CompoundSelector();
      if (!next.ok()) return next.status();
      // Added only once the right-hand compound has been read, which keeps the combinators one
      // short of the parts.
      x.combinators.push_back(comb);
      x.parts.push_back(std::move(*next));
    }
    return x;
  }

  // `outer_type`: the type of the compound a :not() argument stands in, for its :nth-of-type.
  Result<Compound> CompoundSelector(const std::string& outer_type = {}) {
    Compound c;
    // Records that something was read. An empty type alone cannot tell "*" from no selector at
    // all.
    bool any = false;
    // A namespace prefix: "*|" any, "|" none. The elements of an HTML document all have one,
    // and no prefix can be declared here.
    bool no_namespace = false;
    if (!AtEnd() && Peek() == '|' && NameOrStarAt(pos_ + 1)) {
      ++pos_;
      no_namespace = true;
    } else if (!AtEnd() && Peek() == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '|' && NameOrStarAt(pos_ + 2)) {
      pos_ += 2;
    } else if (StartsName()) {
      // The name is read only to see whether "|" follows. The position is then put back, so that
      // the type is read below and an error points at the start of the prefix.
      size_t start = pos_;
      std::string prefix = Name();
      if (!AtEnd() && Peek() == '|' && NameOrStarAt(pos_ + 1)) {
        pos_ = start;
        return Fail("the namespace prefix \"" + prefix + "\" is not declared");
      }
      pos_ = start;
    }
    if (!AtEnd() && Peek() == '*') {
      ++pos_;
      any = true;
    } else if (StartsName()) {
      // Matching compares names byte for byte, so the tree's element names have to be in lower
      // case for this to find them.
      c.type = Lower(Name());
      any = true;
    } else if (no_namespace) {
      return Fail("a type or \"*\" must follow \"|\"");
    }
    // "|p" is valid syntax but can match nothing here, so it is kept with a condition that always
    // fails.
    if (no_namespace) c.conditions.push_back(Make(Condition::kFalse));
    for (;;) {
      SkipComments();
      if (AtEnd()) break;
      char ch = Peek();
      if (ch != '#' && ch != '.' && ch != '[' && ch != ':') break;
      // Inside :not() without a type of its own the outer type counts, so p:not(:first-of-type)
      // numbers the p elements.
      auto cond = Simple(c.type.empty() ? outer_type : c.type);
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
    // The caller has made sure that this is one of '#', '.', '[' and ':'.
    char ch = Peek();
    ++pos_;
    if (ch == '#' || ch == '.') {
      if (!StartsName()) return Fail(std::string("a name must follow \"") + ch + "\"");
      std::string name = Name();
      return ch == '#' ? Make(Condition::kEquals, "id", std::move(name)) : Make(Condition::kWord, "class", std::move(name));
    }
    if (ch == '[') return Attribute();
    // A second colon cannot start a name, so pseudo-elements such as "::before" are refused here.
    if (!StartsName()) return Fail("a pseudo-class name must follow \":\"");
    std::string pseudo = Lower(Name());
    if (pseudo == "first-child") return Make(Condition::kFirst);
    if (pseudo == "last-child") return Make(Condition::kLast);
    if (pseudo == "only-child") return Make(Condition::kOnly);
    if (pseudo == "root") return Make(Condition::kRoot);
    if (pseudo == "empty") return Make(Condition::kEmpty);
    if (pseudo == "checked") return Make(Condition::kChecked);
    if (pseudo == "disabled") return Make(Condition::kDisabled);
    if (pseudo == "enabled") return Make(Condition::kEnabled);
    if (pseudo == "link") return Make(Condition::kLink);
    // With a known type the siblings are counted by its name. Without one, same_type asks for a
    // comparison with the element itself.
    auto of_type = [&](Condition::Op op, long a, long b) {
      Condition c = Make(op, type);
      c.same_type = type.empty();
      c.a = a;
      c.b = b;
      return c;
    };
    if (pseudo == "first-of-type") return of_type(Condition::kNth, 0, 1);
    if (pseudo == "last-of-type") return of_type(Condition::kNthLast, 0, 1);
    // An element is the only one of its type when it is both the first and the last of it.
    if (pseudo == "only-of-type") {
      Condition c = Make(Condition::kAll);
      c.inner = {of_type(Condition::kNth, 0, 1), of_type(Condition::kNthLast, 0, 1)};
      return c;
    }
    if (pseudo == "nth-child" || pseudo == "nth-of-type" || pseudo == "nth-last-child" ||
        pseudo == "nth-last-of-type") {
      const bool last = pseudo.starts_with("nth-last-");
      auto arg = Argument();
      if (!arg.ok()) return arg.status();
      // The :nth-child forms leave the name empty, so siblings of every type count. ParseNth then
      // fills in a and b.
      Condition c = pseudo.ends_with("-of-type") ? of_type(last ? Condition::kNthLast : Condition::kNth, 0, 0)
                                                 : Make(last ? Condition::kNthLast : Condition::kNth);
      if (!ParseNth(*arg, &c.a, &c.b)) return Fail("invalid argument \"" + *arg + "\" of :" + pseudo);
      return c;
    }
    if (pseudo == "lang") {
      auto arg = Argument();
      if (!arg.ok()) return arg.status();
      std::string lang = *arg;
      // The length test keeps a lone quote from being taken as its own closing quote.
      if (lang.size() >= 2 && (lang[0] == '"' || lang[0] == '\'') && lang.back() == lang[0]) {
        lang = lang.substr(1, lang.size() - 2);
      }
      if (lang.empty()) return Fail("invalid argument of :lang");
      return Make(Condition::kLang, {}, std::move(lang));
    }
    if (pseudo == "not") {
      if (AtEnd() || Peek() != '(') return Fail(":not needs a selector in parentheses");
      // The flag stays set for everything read inside the brackets, so a :not within a :has within
      // a :not is refused too.
      if (in_not_) return Fail(":not cannot hold :not");
      ++pos_;
      SkipSpace();
      in_not_ = true;
      auto inner = CompoundSelector(type);
      // Cleared before the result is looked at, so that a failure does not leave it set.
      in_not_ = false;
      if (!inner.ok()) return inner.status();
      SkipSpace();
      // A combinator or a comma inside the brackets stops the compound early and ends here.
      if (AtEnd() || Peek() != ')') return Fail(":not holds one compound selector");
      ++pos_;
      Condition c = Make(Condition::kNot);
      // The type becomes a condition like the rest, so that the negation covers the whole
      // compound: :not(p.x) still accepts a p without the class.
      if (!inner->type.empty()) c.inner.push_back(Make(Condition::kSelf, inner->type));
      for (Condition& i : inner->conditions) c.inner.push_back(std::move(i));
      return c;
    }
    if (pseudo == "has") {
      if (AtEnd() || Peek() != '(') return Fail(":has needs a selector in parentheses");
      if (in_has_) return Fail(":has cannot hold :has");
      ++pos_;
      in_has_ = true;
      Condition c = Make(Condition::kRelative);
      for (;;) {
        SkipSpace();
        // Without a leading combinator the selector looks for a descendant.
        char lead = ' ';
        if (!AtEnd() && (Peek() == '>' || Peek() == '+' || Peek() == '~')) {
          lead = Peek();
          ++pos_;
          SkipSpace();
        }
        auto x = ComplexSelector();
        if (!x.ok()) {
          in_has_ = false;
          return x.status();
        }
        // ComplexSelector leaves `lead` at 0. A value other than 0 is what tells Matches to tie
        // the first part to the element being tested.
        x->lead = lead;
        c.relative.push_back(std::move(*x));
        SkipSpace();
        if (!AtEnd() && Peek() == ',') {
          ++pos_;
          continue;
        }
        break;
      }
      in_has_ = false;
      if (AtEnd() || Peek() != ')') return Fail("\")\" is missing");
      ++pos_;
      return c;
    }
    return Fail("the pseudo-class :" + pseudo + " is not supported");
  }

  Result<Condition> Attribute() {
    SkipSpace();
    // "*|" any namespace and "|" none take the attributes without one (the only ones here).
    if (!AtEnd() && Peek() == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '|') {
      pos_ += 2;
    } else if (!AtEnd() && Peek() == '|' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '=') {
      ++pos_;
    }
    if (!StartsName()) return Fail("an attribute name must follow \"[\"");
    // Starts as a plain presence test; the kind is replaced below when an operator follows.
    Condition c = Make(Condition::kHas, Lower(Name()));
    // The character after "|" decides: [ns|x] names a prefix, while [lang|=en] is the dash
    // operator.
    if (!AtEnd() && Peek() == '|' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '=') {
      return Fail("the namespace prefix \"" + c.name + "\" is not declared");
    }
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
      auto value = String();
      if (!value.ok()) return value.status();
      c.value = std::move(*value);
    } else if (StartsName() || (!AtEnd() && IsNameChar(Peek()))) {
      c.value = Name();
    } else {
      return Fail("an attribute value is missing");
    }
    SkipSpace();
    // The flag: "i" compares ASCII letters in either case, "s" exactly (as without a flag).
    if (!AtEnd() && (Peek() == 'i' || Peek() == 'I' || Peek() == 's' || Peek() == 'S') &&
        (pos_ + 1 == s_.size() || !IsNameChar(s_[pos_ + 1]))) {
      // The letter is a flag only when no further name character follows it.
      c.fold = Peek() == 'i' || Peek() == 'I';
      ++pos_;
      SkipSpace();
    }
    if (AtEnd() || Peek() != ']') return Fail("\"]\" is missing");
    ++pos_;
    // Both the XPath and the tree walk put the attribute into lower case before comparing, so the
    // value must be in lower case as well.
    if (c.fold) c.value = Lower(std::move(c.value));
    if (op == "=") {
      c.op = Condition::kEquals;
    } else if (op == "~=") {
      // A word holds no white space and is never empty.
      c.op = c.value.empty() || c.value.find_first_of(" \t\n\r\f") != std::string::npos ? Condition::kFalse
                                                                                       : Condition::kWord;
    } else if (op == "|=") {
      c.op = Condition::kDash;
    } else if (c.value.empty()) {
      // Every text begins with, ends with and contains the empty text, so these three operators
      // must not reach their tests with an empty value.
      c.op = Condition::kFalse;
    } else {
      c.op = op == "^=" ? Condition::kPrefix : op == "$=" ? Condition::kSuffix : Condition::kContains;
    }
    return c;
  }

  // A quoted value, its escapes decoded; a backslash before a line break joins the lines.
  Result<std::string> String() {
    const char quote = Peek();
    ++pos_;
    std::string out;
    while (!AtEnd() && Peek() != quote) {
      if (IsNewline(Peek())) return Fail("an attribute value holds a line break");
      if (Peek() != '\\') {
        out.push_back(Peek());
        ++pos_;
      } else if (pos_ + 1 == s_.size()) {
        // A backslash as the very last character is dropped; the loop then ends and the value is
        // reported as not closed.
        ++pos_;
      } else if (IsNewline(s_[pos_ + 1])) {
        // A carriage return and line feed count as one break, so three characters are skipped with
        // the backslash instead of two.
        pos_ += s_.substr(pos_ + 1, 2) == "\r\n" ? 3 : 2;
      } else {
        Escape(&out);
      }
    }
    if (AtEnd()) return Fail("an attribute value is not closed");
    ++pos_;
    return out;
  }

  // The escape at pos_ (a backslash not before a line break): up to six hex digits and one
  // white space after them, or the character itself.
  void Escape(std::string* out) {
    // Callers have checked that a character follows the backslash, so the Peek below stays inside
    // the text. The blank after the digits belongs to the escape: "\31 0" reads as "10".
    ++pos_;
    auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
    if (!hex(Peek())) {
      out->push_back(Peek());
      ++pos_;
      return;
    }
    unsigned long cp = 0;
    // Six digits give at most 0xFFFFFF, so cp cannot overflow.
    for (int n = 0; n < 6 && !AtEnd() && hex(Peek()); ++n, ++pos_) {
      const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(Peek())));
      cp = cp * 16 + static_cast<unsigned long>(d <= '9' ? d - '0' : d - 'a' + 10);
    }
    if (s_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
    } else if (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || IsNewline(Peek()))) {
      ++pos_;
    }
    // Zero would put a NUL byte into the text and cut it short wherever it is read as a C string.
    // Surrogates and values above 0x10FFFF are no characters. All become the replacement
    // character.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    utils::AppendUtf8(*out, static_cast<uint32_t>(cp));
  }

  // Returns the text up to the next ")" without white space and in lower case, which is the form
  // ParseNth and :lang rely on: "( 2N + 1 )" gives "2n+1".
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

  // Accepts "odd", "even", a plain integer and the forms of an+b. On failure `a` may already have
  // been written, and the caller then drops the condition.
  static bool ParseNth(const std::string& arg, long* a, long* b) {
    if (arg == "odd") return *a = 2, *b = 1, true;
    if (arg == "even") return *a = 2, *b = 0, true;
    auto integer = [](const std::string& t, long* out) {
      if (t.empty()) return false;
      size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
      // At most nine digits after the sign, so the number fits a long even where that has 32 bits.
      if (i == t.size() || i + 9 < t.size()) return false;
      for (size_t k = i; k < t.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
      }
      *out = std::strtol(t.c_str(), nullptr, 10);
      return true;
    };
    size_t n = arg.find('n');
    // Without an "n" the argument is a single position: "3" gives a = 0 and b = 3.
    if (n == std::string::npos) return *a = 0, integer(arg, b);
    // "-n+3" splits into "-" and "+3", giving a = -1 and b = 3: the first three positions.
    std::string coef = arg.substr(0, n), rest = arg.substr(n + 1);
    if (coef.empty() || coef == "+") {
      *a = 1;
    } else if (coef == "-") {
      *a = -1;
    } else if (!integer(coef, a)) {
      return false;
    }
    if (rest.empty()) return *b = 0, true;
    // A sign must separate the two numbers, so "2n1" is refused.
    if (rest[0] != '+' && rest[0] != '-') return false;
    return integer(rest, b);
  }

  static bool IsNameStart(char ch) {
    auto u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to characters outside ASCII and are taken into names unchanged,
    // one byte at a time.
    return std::isalpha(u) || ch == '_' || ch == '-' || u >= 0x80;
  }
  static bool IsNameChar(char ch) {
    return IsNameStart(ch) || std::isdigit(static_cast<unsigned char>(ch));
  }
  // A backslash that starts an escape: not before a line break or the end.
  bool EscapeAt(size_t at) const { return at + 1 < s_.size() && s_[at] == '\\' && !IsNewline(s_[at + 1]); }
  bool StartsNameAt(size_t at) const { return at < s_.size() && (IsNameStart(s_[at]) || EscapeAt(at)); }
  bool StartsName() const { return StartsNameAt(pos_); }
  // These tests look ahead without moving pos_, so a caller can decide before reading anything.
  bool NameOrStarAt(size_t at) const { return at < s_.size() && (s_[at] == '*' || StartsNameAt(at)); }
  // A name with its escapes decoded.
  std::string Name() {
    // Callers first check that a name character or an escape is next, so the result is never
    // empty.
    std::string out;
    while (!AtEnd()) {
      if (IsNameChar(Peek())) {
        out.push_back(Peek());
        ++pos_;
      } else if (EscapeAt(pos_)) {
        Escape(&out);
      } else {
        break;
      }
    }
    return out;
  }
  // White space and comments; whether there was white space.
  bool SkipSpace() {
    bool space = false;
    for (;;) {
      if (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) {
        ++pos_;
        space = true;
      } else if (!SkipComments()) {
        return space;
      }
    }
  }
  // Comments, which separate nothing (a comment left open runs to the end).
  bool SkipComments() {
    bool any = false;
    // substr throws when its start lies beyond the end, so pos_ may reach the size of the text but
    // never pass it.
    while (s_.substr(pos_, 2) == "/*") {
      size_t end = s_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      any = true;
    }
    return any;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Does not check the range; callers test AtEnd first.
  char Peek() const { return s_[pos_]; }
  Status Fail(const std::string& why) const {
    return Status::Error(why + " at offset " + std::to_string(pos_));
  }

  // Not owned; see the note on lifetime at the class.
  std::string_view s_;
  size_t pos_ = 0;
  // Set while the argument of :not or :has is being read, to refuse nesting of the same kind.
  bool in_not_ = false;
  bool in_has_ = false;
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

// Accepts null, so callers can pass a parent or sibling without testing it first.
bool IsElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

bool IsType(const xmlNode* n, const std::string& type) {
  return IsElement(n) && n->ns == nullptr && NameIs(n->name, type);
}

bool IsAnyType(const xmlNode* n, const char* const* types, size_t count) {
  if (!IsElement(n) || n->ns) return false;
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(n->name), types[i]) == 0) return true;
  }
  return false;
}

// Of the same type as `n`, as name() compares them.
bool SameType(const xmlNode* s, const xmlNode* n) {
  return IsElement(s) && s->ns == n->ns &&
         std::strcmp(reinterpret_cast<const char*>(s->name), reinterpret_cast<const char*>(n->name)) == 0;
}

// The attribute's string value; `scratch` holds it when it is not one text node.
std::string_view Value(const xmlAttr* a, std::string* scratch) {
  // The view points into the tree or into `scratch`, so it is valid only while both stay
  // unchanged.
  const xmlNode* c = a->children;
  if (!c) return {};
  // The usual case, one text node, is read in place without a copy.
  if (!c->next && c->type == XML_TEXT_NODE) {
    return c->content ? std::string_view(reinterpret_cast<const char*>(c->content)) : std::string_view();
  }
  // Several nodes or an entity reference have to be joined. libxml2 allocates the joined text,
  // which is copied and then freed here.
  xmlChar* t = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
  scratch->assign(t ? reinterpret_cast<const char*>(t) : "");
  xmlFree(t);
  return *scratch;
}

bool IsAttr(const xmlAttr* a, const std::string& name) { return a->ns == nullptr && NameIs(a->name, name); }

const xmlAttr* FirstAttr(const xmlNode* n, const std::string& name) {
  // `n` must be an element, since only elements carry an attribute list.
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

// Compares whole words between blanks, so "btn" is not found in "btn-large".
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
  // The tail must not begin with a continuation byte (10xxxxxx), as XPath's substring() cannot cut
  // through a character.
  return s.size() == v.size() || (static_cast<unsigned char>(s[s.size() - v.size()]) & 0xC0) != 0x80;
}

// The first attribute's value passes `test`, in lower case when `fold` (an absent attribute
// reads as "", which none of the tests below accepts: their values are never empty).
template <class Test>
bool FirstValue(const xmlNode* n, const std::string& name, bool fold, Test&& test) {
  const xmlAttr* a = FirstAttr(n, name);
  if (!a) return false;
  std::string scratch;
  std::string_view v = Value(a, &scratch);
  if (!fold) return test(v);
  // The lower-case copy lives until the end of this statement, so `test` must not keep the view it
  // is given.
  return test(std::string_view(Lower(std::string(v))));
}

// An attribute value test on one value.
bool ValueTest(const Condition& c, std::string_view s) {
  switch (c.op) {
    case Condition::kEquals: return s == c.value;
    case Condition::kWord: return s == c.value || HasToken(s, c.value);
    case Condition::kDash: return s == c.value || s.starts_with(c.value + "-");
    case Condition::kPrefix: return s.starts_with(c.value);
    case Condition::kSuffix: return EndsWithCharacters(s, c.value);
    case Condition::kContains: return s.find(c.value) != std::string_view::npos;
    default: return false;
  }
}

// Counts from 1 among the siblings the condition names; `forward` counts from the end. It has to
// count the same nodes as the XPath that Siblings writes, so text and comments are passed over.
long Position(const xmlNode* n, const Condition& c, bool forward) {
  long p = 1;
  for (const xmlNode* s = forward ? n->next : n->prev; s; s = forward ? s->next : s->prev) {
    if (c.same_type ? SameType(s, n) : c.name.empty() ? IsElement(s) : IsType(s, c.name)) ++p;
  }
  return p;
}

// Starts at `s` itself, so callers pass the neighbour and not the element.
bool HasElementSibling(const xmlNode* s, bool forward) {
  for (; s; s = forward ? s->next : s->prev) {
    if (IsElement(s)) return true;
  }
  return false;
}

bool NthMatches(const Condition& c, long position) {
  const long d = position - c.b;
  // Handled apart, since a remainder by zero is undefined.
  if (c.a == 0) return d == 0;
  // The sign test stands for n >= 0. For -n+3, position 1 gives d = -2 with the same sign as a and
  // passes; position 5 gives d = 2 and fails.
  return d % c.a == 0 && (d == 0 || (d > 0) == (c.a > 0));
}

bool IsDisabled(const xmlNode* n) {
  if (IsType(n, "option")) {
    return FirstAttr(n, "disabled") || (IsType(n->parent, "optgroup") && FirstAttr(n->parent, "disabled"));
  }
  if (IsType(n, "optgroup")) return FirstAttr(n, "disabled") != nullptr;
  if (!IsAnyType(n, kFieldsetControls, std::size(kFieldsetControls))) return false;
  if (FirstAttr(n, "disabled")) return true;
  // A disabled fieldset disables what it holds, but for its first legend's content.
  for (const xmlNode *child = n, *p = n->parent; IsElement(p); child = p, p = p->parent) {
    // `child` is the node directly under `p` on the way down to the element, which is what the
    // legend test below needs.
    if (!IsType(p, "fieldset") || !FirstAttr(p, "disabled")) continue;
    bool first_legend = IsType(child, "legend");
    // A legend counts as the first only when no other legend stands before it.
    for (const xmlNode* s = child->prev; first_legend && s; s = s->prev) first_legend = !IsType(s, "legend");
    // Being inside the first legend excuses the control from this fieldset alone; the walk goes
    // on, as one further out may still disable it.
    if (!first_legend) return true;
  }
  return false;
}

bool LangMatches(const xmlNode* n, const std::string& lang) {
  for (; IsElement(n); n = n->parent) {
    // The nearest element with a lang attribute settles the answer, even when its value is empty.
    if (!FirstAttr(n, "lang")) continue;
    return FirstValue(n, "lang", true, [&](std::string_view v) {
      // The size test guards the index. For "en", the value "en-us" passes and "eng" does not.
      return v == lang || (v.starts_with(lang) && v.size() > lang.size() && v[lang.size()] == '-');
    });
  }
  return false;
}

bool Matches(const Complex& x, size_t i, const xmlNode* n, const xmlNode* anchor);
bool HasRelative(const Complex& x, const xmlNode* n);

// `n` must be an element; Matches on a compound makes sure of that before it calls this.
bool Test(const Condition& c, const xmlNode* n) {
  switch (c.op) {
    case Condition::kTrue: return true;
    case Condition::kFalse: return false;
    case Condition::kSelf: return IsType(n, c.name);
    case Condition::kHas: return FirstAttr(n, c.name) != nullptr;
    case Condition::kEquals:
    case Condition::kWord:
    case Condition::kDash:
      // XPath's "=" looks at every attribute of the name, while its string functions read the
      // first, so the exact test over all of them comes before the one on the first value.
      if (!c.fold && AnyEquals(n, c.name, c.value)) return true;
      // Without folding, "=" is fully answered by the line above; the word and dash tests still
      // need the first value.
      if (c.op == Condition::kEquals && !c.fold) return false;
      [[fallthrough]];
    case Condition::kPrefix:
    case Condition::kSuffix:
    case Condition::kContains:
      return FirstValue(n, c.name, c.fold, [&](std::string_view s) { return ValueTest(c, s); });
    case Condition::kFirst: return !HasElementSibling(n->prev, false);
    case Condition::kLast: return !HasElementSibling(n->next, true);
    case Condition::kOnly: return !HasElementSibling(n->prev, false) && !HasElementSibling(n->next, true);
    case Condition::kNth: return NthMatches(c, Position(n, c, false));
    case Condition::kNthLast: return NthMatches(c, Position(n, c, true));
    case Condition::kAll:
    case Condition::kNot: {
      bool all = true;
      // Stops testing after the first failure. With no inner conditions `all` stays true, so
      // :not(*) is false.
      for (const Condition& i : c.inner) all = all && Test(i, n);
      return c.op == Condition::kNot ? !all : all;
    }
    // The parent of the top element is the document node, which is not an element.
    case Condition::kRoot: return !IsElement(n->parent);
    case Condition::kEmpty:
      for (const xmlNode* k = n->children; k; k = k->next) {
        if (k->type == XML_ELEMENT_NODE || k->type == XML_TEXT_NODE || k->type == XML_CDATA_SECTION_NODE) {
          return false;
        }
      }
      return true;
    case Condition::kChecked:
      if (IsType(n, "option")) return FirstAttr(n, "selected") != nullptr;
      return IsType(n, "input") && FirstAttr(n, "checked") &&
             FirstValue(n, "type", true, [](std::string_view t) { return t == "checkbox" || t == "radio"; });
    case Condition::kDisabled: return IsDisabled(n);
    case Condition::kEnabled: return IsAnyType(n, kFormElements, std::size(kFormElements)) && !IsDisabled(n);
    case Condition::kLink: return (IsType(n, "a") || IsType(n, "area")) && FirstAttr(n, "href");
    case Condition::kLang: return LangMatches(n, c.value);
    case Condition::kRelative:
      for (const Complex& x : c.relative) {
        if (HasRelative(x, n)) return true;
      }
      return false;
  }
  return false;
}

bool Matches(const Compound& c, const xmlNode* n) {
  // The element test must come first: Joined also hands over text nodes and the document node,
  // which the conditions cannot read.
  if (!IsElement(n) || (!c.type.empty() && !IsType(n, c.type))) return false;
  for (const Condition& cond : c.conditions) {
    if (!Test(cond, n)) return false;
  }
  return true;
}

// Skips text and comments, so "+" works across the white space between tags.
const xmlNode* PreviousElement(const xmlNode* n) {
  for (const xmlNode* s = n->prev; s; s = s->prev) {
    if (IsElement(s)) return s;
  }
  return nullptr;
}

// Whether the node `comb` leads to from `n` (leftwards: an ancestor, the parent, a previous
// sibling, the previous element) passes `left`.
template <class Left>
bool Joined(char comb, const xmlNode* n, Left&& left) {
  switch (comb) {
    // Each ancestor is tried, not only the nearest that fits: for "a > b c" a near b outside an a
    // does not end the search for one further up. "~" does the same with siblings.
    case ' ':
      for (const xmlNode* p = n->parent; p; p = p->parent) {
        if (left(p)) return true;
      }
      return false;
    case '>': return n->parent && left(n->parent);
    case '~':
      for (const xmlNode* s = n->prev; s; s = s->prev) {
        if (left(s)) return true;
      }
      return false;
    case '+': {
      const xmlNode* s = PreviousElement(n);
      return s && left(s);
    }
  }
  return false;
}

// parts[0..i] match with parts[i] on `n`; a relative selector's parts[0] is joined to `anchor`.
bool Matches(const Complex& x, size_t i, const xmlNode* n, const xmlNode* anchor) {
  if (!Matches(x.parts[i], n)) return false;
  // A lead of 0 is an ordinary selector, which is complete here. In a relative one the first part
  // must also be reached from the anchor through `lead`.
  if (i == 0) return x.lead == 0 || Joined(x.lead, n, [&](const xmlNode* p) { return p == anchor; });
  // Goes one part to the left, carrying the anchor along until the first part needs it.
  return Joined(x.combinators[i - 1], n, [&](const xmlNode* p) { return Matches(x, i - 1, p, anchor); });
}

// Calls `visit` on the elements below `from` in document order, as XPath's descendant axis walks
// them (not into a DTD or entity declarations), until it returns true.
template <class Visit>
bool AnyBelow(const xmlNode* from, Visit&& visit) {
  // Keeps the open parents in a vector instead of recursing, so a deeply nested document does not
  // use up the call stack. `from` itself is not visited.
  std::vector<const xmlNode*> stack;
  for (const xmlNode* c = from->children; c;) {
    if (c->type == XML_ELEMENT_NODE && visit(c)) return true;
    // The children of an entity reference are its declaration, which lies outside this subtree, so
    // the walk must not go down there.
    if (c->type != XML_DTD_NODE && c->children && c->children->type != XML_ENTITY_DECL) {
      stack.push_back(c);
      c = c->children;
      continue;
    }
    // With no sibling left, climbs until a parent has one. At the top the stack is empty and the
    // null sibling ends the loop.
    while (!c->next && !stack.empty()) {
      c = stack.back();
      stack.pop_back();
    }
    c = c->next;
  }
  return false;
}

// An element the relative selector reaches from `n` matches it.
bool HasRelative(const Complex& x, const xmlNode* n) {
  // The candidates tried are those for the last part; Matches then works leftwards and checks that
  // the chain ends at `n`.
  const size_t last = x.parts.size() - 1;
  auto hit = [&](const xmlNode* f) { return Matches(x, last, f, n); };
  if (x.lead == ' ' || x.lead == '>') {
    // A single child step needs only the direct children, which saves walking the whole subtree.
    if (x.lead == '>' && last == 0) {
      for (const xmlNode* c = n->children; c; c = c->next) {
        if (IsElement(c) && hit(c)) return true;
      }
      return false;
    }
    return AnyBelow(n, hit);
  }
  // "+" and "~": a later sibling, or with descendant and child combinators after it, below one.
  for (const xmlNode* s = n->next; s; s = s->next) {
    if (!IsElement(s)) continue;
    if (hit(s) || (last > 0 && AnyBelow(s, hit))) return true;
    // A lone "+" part can only be the very next element. With more parts the search goes on, since
    // in "+ a ~ b" the b may stand further along.
    if (x.lead == '+' && last == 0) return false;
  }
  return false;
}

}  // namespace

Result<CssSelector> CssSelector::Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
    return Status::Error("the selector is empty");
  }
  // The parser views `text` only during this call, so the caller need not keep it afterwards.
  auto list = Parser(text).List();
  if (!list.ok()) return list.status();
  auto ast = std::make_shared<CssAst>();
  ast->list = std::move(*list);
  // The expression is written once here, so XPath() only hands it out.
  for (const Complex& x : ast->list) {
    if (!ast->xpath.empty()) ast->xpath += " | ";
    ast->xpath += XPathOf(x);
  }
  CssSelector s;
  s.ast_ = std::move(ast);
  return s;
}

// The reference points into the shared tree and is valid while a selector still holds that tree.
const std::string& CssSelector::XPath() const { return ast_->xpath; }

bool CssSelector::Matches(const xmlNode* element) const {
  for (const Complex& x : ast_->list) {
    // The qualifier is needed because the member of the same name hides the free function. There
    // is no anchor, as `lead` is 0 at the top level.
    if (web::Matches(x, x.parts.size() - 1, element, nullptr)) return true;
  }
  return false;
}

std::vector<xmlNode*> CssSelector::Select(xmlNode* root) const {
  const CssSelector* self = this;
  // Passes itself as a list of one, so the result holds exactly one list to take out.
  return std::move(SelectEach({&self, 1}, root).front());
}

// Tests all selectors in a single walk. Result i belongs to selector i and is in document order;
// an element appears once in it even when several alternatives match. `root` itself is not tested.
std::vector<std::vector<xmlNode*>> CssSelector::SelectEach(std::span<const CssSelector* const> selectors,
                                                           xmlNode* root) {
  std::vector<std::vector<xmlNode*>> out(selectors.size());
  AnyBelow(root, [&](const xmlNode* c) {
    for (size_t i = 0; i < selectors.size(); ++i) {
      // Removing const is sound because `root` was handed in as a mutable tree.
      if (selectors[i]->Matches(c)) out[i].push_back(const_cast<xmlNode*>(c));
    }
    // Never stops the walk early, since all matches are wanted.
    return false;
  });
  return out;
}

// An absent attribute gives no value, while one that is present but empty gives an empty string.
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
