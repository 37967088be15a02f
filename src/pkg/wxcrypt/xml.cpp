/*
 * Reads a flat document into name and text pairs through libxml2, and writes a tree of elements
 * back as text without it. Reading checks the size before parsing and the document type after it,
 * then copies names and texts into strings, so the result outlives the parsed tree. Writing cannot
 * fail and checks nothing.
 */
#include "pkg/wxcrypt/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace vireon::wxcrypt {
namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string Name(const xmlNode* n) { return n->name ? reinterpret_cast<const char*>(n->name) : ""; }

// Text and character-data children only: entity references stay unread.
std::string OwnText(const xmlNode* element) {
  std::string out;
  // Neighbouring pieces are joined, so a text split over several character-data sections, as CData
  // writes it, comes back whole.
  for (const xmlNode* c = element->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

void Escape(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&#34;"; break;
      case '\'': *out += "&#39;"; break;
      // A parser turns a bare carriage return into a line feed; written as a reference it survives
      // the reading.
      case '\r': *out += "&#xD;"; break;
      default: out->push_back(c);
    }
  }
}

void CData(std::string_view text, std::string* out) {
  // "]]>" would end the section: it is split across two.
  *out += "<![CDATA[";
  for (;;) {
    // The cut falls after "]]": for "a]]>b", end is 1, the first section holds "a]]" and the next
    // one ">b", so neither contains the end mark.
    auto end = text.find("]]>");
    if (end == std::string_view::npos) break;
    *out += text.substr(0, end + 2);
    *out += "]]><![CDATA[";
    text.remove_prefix(end + 2);
  }
  *out += text;
  *out += "]]>";
}

// Text comes before the children. The name is written as it is, so the caller has to give a valid
// element name.
void Write(const XmlElement& e, std::string* out) {
  *out += "<" + e.name + ">";
  if (e.cdata) {
    CData(e.text, out);
  } else {
    Escape(e.text, out);
  }
  for (const auto& c : e.children) Write(c, out);
  *out += "</" + e.name + ">";
}

}  // namespace

// The pointer leads into fields and lasts only as long as they stay unchanged. Among children of
// the same name the first wins.
const std::string* FlatXml::Find(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string FlatXml::Text(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

Result<FlatXml> ReadFlatXml(std::string_view document) {
  if (document.size() > kMaxXmlBytes) {
    return Status::Error("XML document larger than " + std::to_string(kMaxXmlBytes) + " bytes");
  }
  // No XML_PARSE_NOENT (entities stay references), no DTD loading or validation, no network.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return Status::Error("XML syntax error: no parser");
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt, document.data(), static_cast<int>(document.size()),
                                                         nullptr, nullptr, options));
  std::string why;
  if (!doc) {
    // The error belongs to the parser context, so its message is copied before the context is
    // freed below.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    why = e && e->message ? e->message : "malformed document";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    why = "XML syntax error on line " + std::to_string(e ? e->line : 0) + ": " + why;
  }
  xmlFreeParserCtxt(ctxt);
  if (!doc) return Status::Error(why);
  if (doc->intSubset || doc->extSubset) return Status::Error("XML syntax error: a document type declaration is not accepted");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return Status::Error("EOF");
  FlatXml out;
  out.root = Name(root);
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.fields.emplace_back(Name(c), OwnText(c));
  }
  return out;
}

std::string WriteXml(const XmlElement& root) {
  std::string out;
  Write(root, &out);
  return out;
}

}  // namespace vireon::wxcrypt
