#pragma once
// A page parsed as a browser parses it (HTML5 tree construction, by gumbo) and held as a libxml2
// HTML document, so that XPath, the CSS matcher and libxml2's HTML writer work on the tree a
// browser shows: table text foster-parented before the table, a `p` closed by `table` (outside
// quirks mode), implied `tbody`, every attribute name kept.
//
// Element and attribute names are in lower case and without a namespace (also inside svg and
// math), so that a name test such as "//svg/path" or the selector "svg path" reads them as
// written; attributes of the xlink, xml and xmlns namespaces keep their prefix in their name.
// The page is read as UTF-8 (bytes that are no UTF-8 become U+FFFD).

#include <memory>
#include <string_view>

#include "apps/web/xml_arena.h"
#include "utils/status.h"

struct _xmlDoc;

namespace vireon::apps::web {

// The tree lives in a region of its own, freed with it at once; it is made and dropped on one
// thread, regions being dropped in the reverse order of their making.
struct HtmlPage {
  std::unique_ptr<XmlArena> arena;
  _xmlDoc* doc = nullptr;
  _xmlDoc* get() const { return doc; }
  explicit operator bool() const { return doc != nullptr; }
};

// The page's tree; an error for a page with nothing but white space.
Result<HtmlPage> ParseHtmlPage(std::string_view body);

}  // namespace vireon::apps::web
