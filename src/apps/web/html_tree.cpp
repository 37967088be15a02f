#include "apps/web/html_tree.h"

#include <gumbo.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::apps::web {
namespace {

// libxml2's first initialisation and its allocator's installation are not safe against a
// concurrent use: done before main, when one thread runs (xmlInitParser may be called again).
[[maybe_unused]] const bool kXmlInitialised = (XmlArena::Install(), xmlInitParser(), true);

// Gumbo's allocations for one parse: pointer bumps, all dropped with the parse (it frees as it
// goes; what it frees stays until then). Its tree is only read to build libxml2's, so it is
// never freed node by node, which gumbo would do recursively.
class GumboRegion {
 public:
  static void* Allocate(void* self, size_t n) { return static_cast<GumboRegion*>(self)->Take(n); }
  static void Release(void*, void*) {}

 private:
  void* Take(size_t n) {
    const size_t need = (n + 15) & ~size_t{15};
    if (static_cast<size_t>(end_ - next_) < need) {
      if (need > chunk_ / 4) {  // a large block gets a chunk of its own
        chunks_.emplace_back(new std::max_align_t[need / sizeof(std::max_align_t) + 1]);
        return chunks_.back().get();
      }
      chunks_.emplace_back(new std::max_align_t[chunk_ / sizeof(std::max_align_t)]);
      next_ = reinterpret_cast<std::byte*>(chunks_.back().get());
      end_ = next_ + chunk_;
      chunk_ = std::min<size_t>(chunk_ * 2, 1 << 20);
    }
    void* p = next_;
    next_ += need;
    return p;
  }

  std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  size_t chunk_ = 64 << 10;
};

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

void LowerAscii(std::string* s) {
  for (char& c : *s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string TagName(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    if (piece.data) name.assign(piece.data, piece.length);
  }
  LowerAscii(&name);
  return name.empty() ? "unknown" : name;
}

std::string AttributeName(const GumboAttribute& a) {
  std::string name = a.name;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: name = "xlink:" + name; break;
    case GUMBO_ATTR_NAMESPACE_XML: name = "xml:" + name; break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (name != "xmlns") name = "xmlns:" + name;
      break;
    case GUMBO_ATTR_NAMESPACE_NONE: break;
  }
  LowerAscii(&name);
  return name;
}

xmlNode* Element(xmlDoc* doc, const GumboElement& e) {
  xmlNode* node = xmlNewDocNode(doc, nullptr, X(TagName(e).c_str()), nullptr);
  if (!node) return nullptr;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    // Set as given: the value is text already, no entity in it to expand.
    xmlNewNsProp(node, nullptr, X(AttributeName(*a).c_str()), X(a->value));
  }
  return node;
}

xmlNode* NodeOf(xmlDoc* doc, const GumboNode* g) {
  switch (g->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return Element(doc, g->v.element);
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: return xmlNewDocText(doc, X(g->v.text.text));
    case GUMBO_NODE_COMMENT: return xmlNewDocComment(doc, X(g->v.text.text));
    case GUMBO_NODE_DOCUMENT: return nullptr;
  }
  return nullptr;
}

const GumboVector* ChildrenOf(const GumboNode* g) {
  if (g->type == GUMBO_NODE_DOCUMENT) return &g->v.document.children;
  if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) return &g->v.element.children;
  return nullptr;
}

// libxml2's tree of gumbo's, made without recursion (pages may nest deeply).
bool Build(xmlDoc* doc, const GumboNode* root) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
    xmlNode* parent;
  };
  std::vector<Frame> stack{{ChildrenOf(root), 0, reinterpret_cast<xmlNode*>(doc)}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.children->length) {
      stack.pop_back();
      continue;
    }
    const auto* g = static_cast<const GumboNode*>(f.children->data[f.next++]);
    xmlNode* node = NodeOf(doc, g);
    if (!node) return false;
    xmlNode* parent = f.parent;
    xmlAddChild(parent, node);  // may merge a text into the one before it
    if (const GumboVector* children = ChildrenOf(g); children && children->length) {
      stack.push_back({children, 0, node});
    }
  }
  return true;
}

constexpr int kMaxDepth = 1024;

bool NameIn(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// How deep the page's elements nest at most, counted from its tags alone (an end tag closes
// the last open one; void elements, those written "<x/>" and those a sibling closes do not
// nest). Gumbo's tree building costs the depth for each tag, so a page of many unclosed
// elements would take minutes; browsers cap the depth too.
int TagDepth(std::string_view s) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  int depth = 0, deepest = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    ++i;
    if (s.substr(i, 3) == "!--") {
      size_t end = s.find("-->", i + 3);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    const bool closing = i < s.size() && s[i] == '/';
    if (closing) ++i;
    if (i >= s.size() || !alpha(s[i])) continue;
    std::string name;
    while (i < s.size() && s[i] != '>' && s[i] != '/' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
           s[i] != '\r' && s[i] != '\f') {
      name.push_back(lower(s[i++]));
    }
    if (closing) {
      depth -= depth > 0;
      continue;
    }
    if (name == "plaintext") return deepest;  // the rest of the page is its text
    if (NameIn(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"})) {
      // Raw text up to its end tag: what looks like tags there is not.
      size_t end = i;
      for (;;) {
        end = s.find("</", end);
        if (end == std::string_view::npos) return deepest;
        end += 2;
        size_t k = 0;
        while (k < name.size() && end + k < s.size() && lower(s[end + k]) == name[k]) ++k;
        if (k == name.size()) break;
      }
      i = end;
      continue;
    }
    if (NameIn(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                      "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead",
                      "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rp", "rtc", "html", "head", "body"})) {
      continue;
    }
    // "<path/>" (svg and math) closes itself.
    const size_t gt = s.find('>', i);
    if (gt != std::string_view::npos && s[gt - 1] == '/') continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

}  // namespace

Result<HtmlPage> ParseHtmlPage(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (body.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
    return Status::Error("the page cannot be parsed as HTML");
  }
  if (TagDepth(body) > kMaxDepth) {
    return Status::Error("the page nests elements deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  GumboRegion region;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboRegion::Allocate;
  options.deallocator = &GumboRegion::Release;
  options.userdata = &region;
  options.max_errors = 0;  // parse errors are not reported: keep none
  const GumboOutput* out = gumbo_parse_with_options(&options, body.data(), body.size());
  if (!out) return Status::Error("the page cannot be parsed as HTML");

  HtmlPage page{std::make_unique<XmlArena>()};
  page.doc = htmlNewDocNoDtD(nullptr, nullptr);
  bool built = page.doc != nullptr;
  if (built) {
    page.doc->encoding = xmlStrdup(X("UTF-8"));
    const GumboDocument& d = out->document->v.document;
    if (d.has_doctype) {
      auto or_null = [](const char* s) { return s && *s ? X(s) : nullptr; };
      xmlCreateIntSubset(page.doc, X(d.name ? d.name : "html"), or_null(d.public_identifier),
                         or_null(d.system_identifier));
    }
    built = Build(page.doc, out->document);
  }
  page.arena->Stop();
  if (!built || !xmlDocGetRootElement(page.doc)) return Status::Error("the page cannot be parsed as HTML");
  return page;
}

}  // namespace vireon::apps::web
