/*
 * Turns OPML text into an OPML value and back. NewOPML parses the text into a libxml2 tree, copies
 * the head fields and the nested outlines out as strings, and frees the tree on return, while
 * OPML::XML builds its text directly without a tree. Both directions walk the same two field
 * tables, so a field added to a table is read and written alike. Elements and attributes that the
 * tables do not name are dropped on reading and do not survive a round trip.
 */
#include "pkg/feed/opml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <utility>

#include "pkg/feed/xml_util.h"

namespace vireon::feed {
namespace {

using detail::DocFree;
using detail::Name;

// xmlNodeGetContent returns an allocated copy, which must be freed after the string is made. It
// joins the text of nested elements too.
std::string RawText(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

std::string RawAttr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  // An absent attribute and an empty one both become "", so the difference is lost once an outline
  // has been read.
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// The attributes of an outline in the order they are written.
template <class O, class F>
void OutlineAttrs(O& o, F&& f) {
  f("text", o.Text);
  f("type", o.Type);
  f("isComment", o.IsComment);
  f("isBreakpoint", o.IsBreakpoint);
  f("created", o.Created);
  f("category", o.Category);
  f("xmlUrl", o.XMLURL);
  f("htmlUrl", o.HTMLURL);
  f("url", o.URL);
  f("language", o.Language);
  f("title", o.Title);
  f("version", o.Version);
  f("description", o.Description);
}

// H is deduced as const for writing and non-const for reading, so one table serves both. The names
// are matched exactly, including case.
template <class H, class F>
void HeadFields(H& h, F&& f) {
  f("title", h.Title);
  f("dateCreated", h.DateCreated);
  f("dateModified", h.DateModified);
  f("ownerName", h.OwnerName);
  f("ownerEmail", h.OwnerEmail);
  f("ownerId", h.OwnerID);
  f("docs", h.Docs);
  f("expansionState", h.ExpansionState);
  f("vertScrollState", h.VertScrollState);
  f("windowTop", h.WindowTop);
  f("windowBottom", h.WindowBottom);
  f("windowLeft", h.WindowLeft);
  f("windowRight", h.WindowRight);
}

Outline ReadOutline(const xmlNode* n) {
  Outline o;
  OutlineAttrs(o, [&](const char* name, std::string& v) { v = RawAttr(n, name); });
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && Name(c) == "outline") o.Outlines.push_back(ReadOutline(c));
  return o;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Parsers normalise a literal tab or line break inside an attribute value to a space; a
      // character reference keeps it through a round trip.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// depth is the number of tabs before the tag: XML() starts at 2, so a child sits at 3. Without
// children the closing tag follows on the same line; with them it gets its own line at the
// parent's depth.
void WriteOutline(std::string& out, const Outline& o, int depth) {
  out.append(static_cast<size_t>(depth), '\t');
  out += "<outline";
  OutlineAttrs(o, [&](const char* name, const std::string& v) {
    if (v.empty() && std::string_view(name) != "text") return;
    out += ' ';
    out += name;
    out += "=\"" + Escape(v) + "\"";
  });
  out += '>';
  if (!o.Outlines.empty()) {
    for (const Outline& c : o.Outlines) {
      out += '\n';
      WriteOutline(out, c, depth + 1);
    }
    out += '\n';
    out.append(static_cast<size_t>(depth), '\t');
  }
  out += "</outline>";
}

}  // namespace

Result<OPML> NewOPML(std::string_view document) {
  // NOCDATA turns CDATA sections into plain text nodes and NONET forbids network fetches. The two
  // silencing options only stop libxml2 from printing; the error is still available below.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, options));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string why = e && e->message ? e->message : "not an XML document";
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return Status::Error("XML syntax error: " + why);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || Name(root) != "opml") {
    return Status::Error("expected element type <opml> but have <" +
                         std::string(root ? Name(root) : "") + ">");
  }
  OPML o;
  o.Version = RawAttr(root, "version");
  // Repeated sections are merged: a later head element overwrites the field of the same name,
  // while outlines of a further body are appended.
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (Name(c) == "head") {
      for (const xmlNode* h = c->children; h; h = h->next) {
        if (h->type != XML_ELEMENT_NODE) continue;
        HeadFields(o.Head, [&](const char* name, std::string& v) {
          if (Name(h) == name) v = RawText(h);
        });
      }
    } else if (Name(c) == "body") {
      for (const xmlNode* b = c->children; b; b = b->next)
        if (b->type == XML_ELEMENT_NODE && Name(b) == "outline") o.Body.push_back(ReadOutline(b));
    }
  }
  return o;
}

Result<std::string> OPML::XML() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<opml version=\"" + Escape(Version) + "\">\n\t<head>";
  HeadFields(Head, [&](const char* name, const std::string& v) {
    if (v.empty() && std::string_view(name) != "title") return;
    out += "\n\t\t<" + std::string(name) + ">" + Escape(v) + "</" + name + ">";
  });
  out += "\n\t</head>\n\t<body>";
  for (const Outline& o : Body) {
    out += '\n';
    WriteOutline(out, o, 2);
  }
  out += "\n\t</body>\n</opml>";
  return out;
}

}  // namespace vireon::feed
