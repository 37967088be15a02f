#pragma once
// CSS selectors written as XPath 1.0, for documents whose element and attribute names are in
// lower case (an HTML parser's tree). Supported: type selectors and `*`, `#id`, `.class`,
// `[a]` and `[a op v]` with = ~= |= ^= $= *=, compounds of these, the combinators descendant,
// `>`, `+` and `~`, lists joined by ",", and the pseudo-classes :first-child, :last-child,
// :only-child, :nth-child(an+b), :nth-of-type(an+b) (after a type) and :not(simple).

#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::apps::web {

// An expression selecting, from the document, every element the selector matches; an error
// naming what is not supported.
Result<std::string> CssToXPath(std::string_view selector);

}  // namespace vireon::apps::web
