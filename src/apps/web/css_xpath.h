#pragma once
// CSS selectors for documents whose element and attribute names are in lower case (an HTML
// parser's tree). Supported: type selectors and `*` (with the prefixes `*|` and `|`), `#id`,
// `.class`, `[a]` and `[a op v]` with = ~= |= ^= $= *= and the flags `i` and `s`, compounds of
// these, the combinators descendant, `>`, `+` and `~`, lists joined by ",", comments, escapes in
// names and quoted values, and the pseudo-classes :first-child, :last-child, :only-child,
// :nth-child(), :nth-last-child(), :first-of-type, :last-of-type, :only-of-type, :nth-of-type(),
// :nth-last-of-type(), :root, :empty, :checked, :enabled, :disabled, :link, :lang(),
// :not(compound) and :has(relative selectors).
//
// A parsed selector is written as XPath 1.0 and also matched on the tree directly: the two
// select the same elements (the tests compare them), the direct match in one walk of the tree
// without libxml2's per-node objects and strings of the predicates.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

struct _xmlNode;

namespace vireon::apps::web {

struct CssAst;

class CssSelector {
 public:
  // The selector, or an error naming what is not supported.
  static Result<CssSelector> Parse(std::string_view text);

  // An expression selecting, from the document, every element the selector matches.
  const std::string& XPath() const;
  // Whether an element matches.
  bool Matches(const _xmlNode* element) const;
  // The matching elements below `root` (the document or an element), in document order.
  std::vector<_xmlNode*> Select(_xmlNode* root) const;
  // Select for each selector, in one walk: a large tree is read from memory once, not once per
  // selector.
  static std::vector<std::vector<_xmlNode*>> SelectEach(std::span<const CssSelector* const> selectors,
                                                       _xmlNode* root);

 private:
  std::shared_ptr<const CssAst> ast_;
};

// The value of an element's first attribute of the name without a namespace, as the attribute
// selectors read it; nullopt when it has none.
std::optional<std::string> FirstAttributeValue(const _xmlNode* element, const std::string& name);

// CssSelector::Parse(selector)->XPath().
Result<std::string> CssToXPath(std::string_view selector);

}  // namespace vireon::apps::web
