/*
 * Turns an RSS, Atom or JSON feed into one Feed value, and that value into JSON. Parse looks at
 * the first character: "{" leads to JsonFeed, "<" to Xml, which picks Rss or Atom by the root
 * element. The XML readers put the format's own elements into fields and namespaced ones into Ext;
 * Fallbacks then fills what is still empty from those extensions and from images in the content.
 * Relative addresses are resolved on the way against xml:base or the feed's address. Fetch and
 * ParseUrl download first, under the process-wide Limits.
 */
#include "pkg/feed/feed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "models/http_exchange.h"
#include "pkg/feed/xml_util.h"
#include "utils/crypto.h"

namespace vireon::feed {
namespace {

using detail::DocFree;
using detail::Name;
using json::Json;

// libxml2's first initialisation is not safe against a concurrent one: done before main.
[[maybe_unused]] const bool kXmlReady = (xmlInitParser(), true);

// Elements are told apart by these namespace names rather than by the prefix a feed happens to
// choose. They are compared as plain text, so each must stay exactly as it is; nothing is
// requested from them.
constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAtom03Ns = "http://purl.org/atom/ns#";
constexpr const char* kRss1Ns = "http://purl.org/rss/1.0/";
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char* kContentNs = "http://purl.org/rss/1.0/modules/content/";
constexpr const char* kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr std::string_view kMediaNs = "http://search.yahoo.com/mrss/";
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";

// The casts matter: std::isspace is undefined for negative values, which the bytes of UTF-8 text
// can be where char is signed.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Frees the parser context alone; the document read with it is owned apart, through DocFree in
// Xml.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The view points into the tree and holds as long as the document does. "" stands for no
// namespace.
std::string_view Ns(const xmlNode* n) {
  return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "";
}
// "" both for no namespace and for a default one, which has no prefix.
std::string Prefix(const xmlNode* n) {
  return n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) : "";
}

// The text of the element and of everything below it, tags dropped and the ends trimmed. libxml2
// hands out a copy that has to be freed here.
std::string Text(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c ? Trim(reinterpret_cast<const char*>(c)) : "";
  xmlFree(c);
  return out;
}

// A missing attribute and an empty one both read as "". xmlGetProp goes by the local name, so
// "about" finds rdf:about too.
std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? Trim(reinterpret_cast<const char*>(v)) : "";
  xmlFree(v);
  return out;
}

// Calls f for each child element in document order, one level deep; text, comments and the like
// are skipped.
template <class F>
void Children(const xmlNode* parent, F&& f) {
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) f(c);
}

// Elements of the format itself: no namespace (RSS 0.9x and 2.0) or the format's one.
bool Core(const xmlNode* n, std::string_view ns) {
  std::string_view have = Ns(n);
  return have.empty() || have == ns;
}

// The local name of an Atom element, also one written "atom:..." without its namespace
// declared (libxml2 keeps such a name whole); "" for any other element.
std::string_view AtomName(const xmlNode* n) {
  // Both "link" in the Atom namespace and an undeclared "atom:link" give "link", so callers
  // compare one spelling. The name is a view into the tree.
  std::string_view name = Name(n);
  if (Ns(n) == kAtomNs) return name;
  if (Ns(n).empty() && name.starts_with("atom:")) return name.substr(5);
  return "";
}

// ---- markup ----

void EscapeMarkup(std::string& out, std::string_view text, bool attribute) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A quote needs escaping just inside an attribute value; in running text it falls through
      // and is copied.
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out.push_back(ch);
    }
  }
}

// An element and what it holds as XML text. XHTML elements lose their prefix and namespace
// declaration: what a reader shows is the HTML.
void Serialize(std::string& out, const xmlNode* n) {
  // The parser has already decoded the text, so it is escaped again: "a &lt; b" is held as "a < b"
  // and would otherwise come out as broken markup.
  if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
    if (n->content) EscapeMarkup(out, reinterpret_cast<const char*>(n->content), false);
    return;
  }
  // Xml does not ask the parser to replace entities, so a reference can remain as a node; it is
  // written back as it stood, "&name;".
  if (n->type == XML_ENTITY_REF_NODE) {
    out += "&" + std::string(Name(n)) + ";";
    return;
  }
  // Comments and processing instructions are left out of the markup.
  if (n->type != XML_ELEMENT_NODE) return;
  const bool xhtml = Ns(n) == kXhtmlNs;
  // An XHTML "h:p" is written as "p", while another vocabulary keeps its prefix, as in "svg:path".
  std::string name = xhtml || Prefix(n).empty() ? std::string(Name(n)) : Prefix(n) + ":" + std::string(Name(n));
  out += "<" + name;
  // libxml2 keeps namespace declarations in nsDef, apart from the attributes, so they need a loop
  // of their own.
  for (const xmlNs* d = n->nsDef; d; d = d->next) {
    if (d->href && std::string_view(reinterpret_cast<const char*>(d->href)) == kXhtmlNs) continue;
    out += d->prefix ? " xmlns:" + std::string(reinterpret_cast<const char*>(d->prefix)) : std::string(" xmlns");
    out += "=\"";
    if (d->href) EscapeMarkup(out, reinterpret_cast<const char*>(d->href), true);
    out += "\"";
  }
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    out += " ";
    if (a->ns && a->ns->prefix) out += std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":";
    out += reinterpret_cast<const char*>(a->name);
    out += "=\"";
    // The cast is the customary one for an attribute's value: xmlAttr begins with the same fields
    // as xmlNode, and the function looks at the type first.
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    if (v) EscapeMarkup(out, reinterpret_cast<const char*>(v), true);
    xmlFree(v);
    out += "\"";
  }
  if (!n->children) {
    out += "/>";
    return;
  }
  out += ">";
  for (const xmlNode* c = n->children; c; c = c->next) Serialize(out, c);
  out += "</" + name + ">";
}

// What the element holds without its own tags: an element around "a <b>c</b>" gives just that.
std::string InnerMarkup(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next) Serialize(out, c);
  return Trim(out);
}

// Tells real child elements from HTML written escaped or in CDATA; the latter is plain text to the
// parser and gives false.
bool HoldsElements(const xmlNode* n) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// A text element of RSS: the text, or the markup when it holds elements (a feed that writes
// its HTML unescaped means that HTML).
std::string Markup(const xmlNode* n) { return HoldsElements(n) ? InnerMarkup(n) : Text(n); }

// Atom text constructs: "text" and "html" (Atom 0.3: "escaped") are the text; "xhtml" is the
// markup inside its wrapping div; Atom 0.3 "base64" is decoded and "xml" (its default) is the
// markup.
std::string AtomText(const xmlNode* n) {
  // Base64 text is often wrapped over lines, so white space goes before decoding: "aG", a line
  // break and "k=" give "hi".
  if (Attr(n, "mode") == "base64") {
    std::string packed;
    for (char ch : Text(n))
      if (!std::isspace(static_cast<unsigned char>(ch))) packed.push_back(ch);
    // Bytes that are no UTF-8 text (an image, say) stay as the feed wrote them.
    auto bytes = utils::Base64Decode(packed);
    // The search for a zero byte comes first because xmlCheckUTF8 reads a C string and would judge
    // just the part before it.
    const bool text = bytes.ok() && bytes->find('\0') == std::string::npos &&
                      xmlCheckUTF8(reinterpret_cast<const unsigned char*>(bytes->c_str()));
    return text ? Trim(*bytes) : Text(n);
  }
  // Without child elements the parser has already undone the escaping, so the text is right for
  // "text", "html" and "escaped" alike, whatever the type says.
  if (!HoldsElements(n)) return Text(n);
  const std::string type = Attr(n, "type");
  // The div is dropped when it is the sole content: a div around "<p>x</p>" gives "<p>x</p>". A
  // second element or loose text beside it means the div is part of the content, and everything is
  // kept.
  if (type == "xhtml" || type == "application/xhtml+xml") {
    const xmlNode* only = nullptr;
    bool other = false;
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) {
        // only is already set when a second element comes, which is what marks the div as not
        // alone.
        other = other || only;
        only = c;
      } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content &&
                 !Trim(reinterpret_cast<const char*>(c->content)).empty()) {
        other = true;
      }
    }
    if (only && !other && Name(only) == "div") return InnerMarkup(only);
  }
  return InnerMarkup(n);
}

// ---- addresses ----

// ref against the base of n (its xml:base, those above it, the feed's address); ref itself when
// there is no base or they do not make an address.
std::string Resolve(const xmlNode* n, const std::string& ref) {
  // With a base whose path is /blog/feed.xml, "a.png" becomes /blog/a.png and "/a.png" stays at
  // the root. An empty ref is returned as it is, since it would otherwise resolve to the base
  // itself. The feed's address is part of the base because Xml gives it to the parser as the
  // document's URL.
  if (ref.empty() || !n) return ref;
  xmlChar* base = xmlNodeGetBase(n->doc, n);
  if (!base) return ref;
  xmlChar* uri = xmlBuildURI(reinterpret_cast<const xmlChar*>(ref.c_str()), base);
  std::string out = uri ? reinterpret_cast<const char*>(uri) : ref;
  xmlFree(uri);
  xmlFree(base);
  return out;
}

// The href and src attributes of the tags of an HTML text, each through `resolve`.
template <class F>
std::string ResolveHtml(std::string_view html, F&& resolve) {
  // One pass over the text: i is the reading position, and copied marks how much of the input out
  // already covers. Text is copied in bulk up to each value that changes, so the rest stays byte
  // for byte as it was. Each inner loop checks the size, so cut-off tags simply end at the end of
  // the text.
  std::string out;
  size_t copied = 0, i = 0;
  auto space = [&](size_t at) { return at < html.size() && std::isspace(static_cast<unsigned char>(html[at])); };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Tags inside a comment are left alone; a comment that is not closed runs to the end of the
    // text.
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    ++i;
    // "</p>", "<!DOCTYPE" and "a < 3" open no tag with attributes; i has already moved past the
    // "<", so the search goes on from there.
    if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;
    while (i < html.size() && !space(i) && html[i] != '>' && html[i] != '/') ++i;  // the tag's name
    while (i < html.size() && html[i] != '>') {
      while (space(i) || (i < html.size() && html[i] == '/')) ++i;
      const size_t name_at = i;
      while (i < html.size() && !space(i) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      std::string name(html.substr(name_at, i - name_at));
      // Attribute names are compared in lower case, so HREF and Src count as well.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (space(i)) ++i;
      // An attribute without a value, such as "disabled": there is nothing to resolve, and the
      // loop goes on with the next one.
      if (i >= html.size() || html[i] != '=') {
        if (i == name_at && i < html.size() && html[i] != '>') ++i;
        continue;
      }
      ++i;
      while (space(i)) ++i;
      // A quoted value ends at the same kind of quote, or at the end of the text when that is
      // missing. An unquoted one ends at white space or ">", so the slashes in href=/a/b belong to
      // it.
      size_t value_at = i, value_end = i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i];
        value_at = i + 1;
        value_end = html.find(quote, value_at);
        if (value_end == std::string_view::npos) value_end = html.size();
        i = std::min(html.size(), value_end + 1);
      } else {
        while (i < html.size() && !space(i) && html[i] != '>') ++i;
        value_end = i;
      }
      if (name != "href" && name != "src") continue;
      const std::string value(html.substr(value_at, value_end - value_at));
      const std::string resolved = resolve(value);
      // Unchanged values stay part of the text still to be copied, so copied does not move here.
      if (resolved == value) continue;
      out.append(html.substr(copied, value_at - copied));
      out += resolved;
      copied = value_end;
    }
  }
  // The rest after the last change, which is the whole text when nothing changed.
  out.append(html.substr(copied));
  return out;
}

// Looks up the base once for the whole text rather than for each attribute. base has to live until
// ResolveHtml returns, since the lambda reads it; text without a "<" has no tags and skips the
// work.
std::string ResolveHtmlAt(const xmlNode* n, const std::string& html) {
  if (html.find('<') == std::string::npos) return html;
  xmlChar* base = xmlNodeGetBase(n->doc, n);
  if (!base) return html;
  std::string out = ResolveHtml(html, [&](const std::string& ref) {
    if (ref.empty()) return ref;
    xmlChar* uri = xmlBuildURI(reinterpret_cast<const xmlChar*>(ref.c_str()), base);
    std::string r = uri ? reinterpret_cast<const char*>(uri) : ref;
    xmlFree(uri);
    return r;
  });
  xmlFree(base);
  return out;
}

// The src of the first <img> of an HTML text; "" when there is none.
std::string FirstImage(std::string_view html) {
  std::string found;
  for (size_t at = 0; found.empty() && (at = html.find('<', at)) != std::string_view::npos; ++at) {
    // "img" and the character after it need four characters beyond the "<"; with fewer left, no
    // later tag can fit either.
    if (at + 4 >= html.size()) break;
    std::string tag(html.substr(at + 1, 4));
    for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The fourth character has to end the name, so "<img " and "<img/" match and "<imgx" does not.
    if (tag.substr(0, 3) != "img" || !(std::isspace(static_cast<unsigned char>(tag[3])) || tag[3] == '/')) continue;
    const size_t end = html.find('>', at);
    // ResolveHtml serves as the attribute reader here: the callback notes the first value that is
    // not empty and returns it unchanged, and the rewritten text is dropped. An image without an
    // address leaves found empty, and the loop tries the next one.
    ResolveHtml(html.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1),
                [&](const std::string& ref) {
                  if (found.empty()) found = Trim(ref);
                  return ref;
                });
    // An attribute's "&amp;" is the address's "&".
    for (size_t amp = 0; (amp = found.find("&amp;", amp)) != std::string::npos; ++amp) found.erase(amp + 1, 4);
  }
  return found;
}

// One namespaced element with its value, attributes and children, for "extensions".
Json Extension(const xmlNode* n) {
  // Calls itself for the children, so the JSON mirrors the element tree. Parts without content are
  // left out, but the name is there in each object.
  Json e = Json::object();
  e["name"] = std::string(Name(n));
  std::string value;
  // Just the text directly inside the element; that of its children appears in their own objects.
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      xmlChar* t = xmlNodeGetContent(c);
      if (t) value += reinterpret_cast<const char*>(t);
      xmlFree(t);
    }
  value = Trim(value);
  if (!value.empty()) e["value"] = value;
  Json attrs = Json::object();
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    attrs[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
  }
  if (!attrs.empty()) e["attrs"] = attrs;
  Json children = Json::object();
  // Children are grouped by local name, each name holding an array, so repeated elements are all
  // kept in order.
  Children(n, [&](const xmlNode* c) { children[std::string(Name(c))].push_back(Extension(c)); });
  if (!children.empty()) e["children"] = children;
  return e;
}

// The namespaced elements of a channel or item: Dublin Core, iTunes and the others.
struct Ext {
  // dc maps a name to an array of texts. itunes maps a name to a text, apart from "categories" (an
  // array) and "owner" (an object). other maps a prefix, then a name, to an array of Extension
  // objects. FirstOf accepts both a text and an array, so fallbacks can read dc and itunes alike.
  Json dc = Json::object(), itunes = Json::object(), other = Json::object();

  // True when the element was taken here.
  bool Take(const xmlNode* n, std::string_view core_ns) {
    std::string_view ns = Ns(n);
    // The format's own elements and those of the content namespace are left to the caller, which
    // handles content:encoded itself.
    if (ns.empty() || ns == core_ns || ns == kContentNs) return false;
    const std::string name(Name(n));
    if (ns == kDcNs) {
      dc[name].push_back(Text(n));
    } else if (ns == kItunesNs) {
      if (name == "category") {
        // iTunes keeps the category's name and the image's address in attributes, so the element's
        // text would miss them.
        itunes["categories"].push_back(Attr(n, "text"));
      } else if (name == "image") {
        itunes["image"] = Attr(n, "href");
      } else if (name == "owner") {
        Json owner = Json::object();
        Children(n, [&](const xmlNode* c) { owner[std::string(Name(c))] = Text(c); });
        itunes["owner"] = owner;
      } else {
        itunes[name] = Text(n);
      }
    } else {
      std::string prefix = Prefix(n);
      // A namespace declared without a prefix is filed under its full name instead.
      if (prefix.empty()) prefix = std::string(ns);
      other[prefix][name].push_back(Extension(n));
    }
    return true;
  }
};

// Keeps the dates as the feed wrote them next to their parsed form. In each pair updated comes
// before published; the compiler would not notice a swap, as both have the same type.
void SetDates(const std::string& updated, const std::string& published, std::string& u,
              std::string& p, std::optional<Time>& up, std::optional<Time>& pp) {
  u = updated;
  p = published;
  up = ParseTime(u);
  pp = ParseTime(p);
}

bool HasAt(std::string_view s) { return s.find('@') != std::string_view::npos; }

// "ann@example.org (Ann)", "Ann (ann@example.org)", "Ann <ann@example.org>", a name or an
// address: the part with an "@" is the address.
Person ParsePerson(const std::string& text) {
  // Tries the forms in turn: parentheses, then angle brackets, then the bare text. "Ann (Editor)"
  // has no "@" on either side, so it passes through to the end and becomes the name whole. Empty
  // text gives a person that Empty accepts, which lets a chain of fallbacks go on to its next
  // source.
  Person p;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    std::string outer = Trim(std::string_view(text).substr(0, open));
    std::string inner = Trim(std::string_view(text).substr(open + 1, close - open - 1));
    if (HasAt(inner) && !HasAt(outer)) {
      p.name = outer;
      p.email = inner;
      return p;
    }
    if (HasAt(outer)) {
      p.email = outer;
      p.name = inner;
      return p;
    }
  }
  size_t lt = text.find('<');
  size_t gt = text.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    p.name = Trim(std::string_view(text).substr(0, lt));
    p.email = Trim(std::string_view(text).substr(lt + 1, gt - lt - 1));
    return p;
  }
  // Text with an "@" but also a space is no plain address and is kept whole as the name.
  if (HasAt(text) && text.find(' ') == std::string::npos)
    p.email = text;
  else
    p.name = text;
  return p;
}

bool Empty(const Person& p) { return p.name.empty() && p.email.empty(); }

// media:thumbnail, or media:content of an image.
void MediaImage(const xmlNode* n, Image& image) {
  // The first image found is kept: once a url is set, further media elements are ignored, those
  // inside a media:group too.
  if (!image.url.empty() || Ns(n) != kMediaNs) return;
  if (Name(n) == "thumbnail") image.url = Resolve(n, Attr(n, "url"));
  if (Name(n) == "content" && (Attr(n, "medium") == "image" || Attr(n, "type").starts_with("image/")))
    image.url = Resolve(n, Attr(n, "url"));
  // A group wraps variants of one item, so its children are looked at in the same way.
  if (Name(n) == "group") Children(n, [&](const xmlNode* c) { MediaImage(c, image); });
}

// Reads a text or the first entry of an array, the two shapes Ext::Take stores. A missing key, an
// empty array or another type gives "".
std::string FirstOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array() || it->empty() || !it->front().is_string()) return "";
  return it->front().get<std::string>();
}

// The texts of an array, empty ones left out; a key that is missing or holds no array gives an
// empty list.
std::vector<std::string> AllOf(const Json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// Atom's category: its label for people, else its term.
std::string AtomCategory(const xmlNode* n) {
  std::string label = Attr(n, "label");
  return label.empty() ? Attr(n, "term") : label;
}

Person AtomPerson(const xmlNode* n) {
  Person p;
  // The "atom:" is cut off for feeds that use the prefix without declaring it, as AtomName does
  // for the outer element.
  Children(n, [&](const xmlNode* c) {
    std::string_view name = Name(c);
    if (name.starts_with("atom:")) name.remove_prefix(5);
    if (name == "name") p.name = Text(c);
    if (name == "email") p.email = Text(c);
  });
  return p;
}

// What Dublin Core and iTunes give, feed and item alike, where the format's own elements say
// nothing (each field keeps the first that has a value).
template <class T>
void SharedFallbacks(T& x) {
  // The order of the lines is the order of preference, since each one acts just on a field that is
  // still empty. The extension objects must already be in x when this runs.
  if (x.title.empty()) x.title = FirstOf(x.dc_ext, "title");
  if (x.description.empty()) x.description = FirstOf(x.dc_ext, "description");
  if (x.description.empty()) x.description = FirstOf(x.itunes_ext, "summary");
  if (Empty(x.author)) x.author = ParsePerson(FirstOf(x.dc_ext, "author"));
  if (Empty(x.author)) x.author = ParsePerson(FirstOf(x.dc_ext, "creator"));
  if (Empty(x.author)) x.author = ParsePerson(FirstOf(x.itunes_ext, "author"));
  if (x.categories.empty()) x.categories = AllOf(x.dc_ext, "subject");
  if (x.categories.empty()) x.categories = AllOf(x.itunes_ext, "categories");
  if (x.image.url.empty()) x.image.url = FirstOf(x.itunes_ext, "image");
}

// An item with no image takes the first of its content's, then of its description's.
void Fallbacks(Item& it) {
  // The shared step comes first, so a description it took from iTunes can be searched for an image
  // as well.
  SharedFallbacks(it);
  if (it.image.url.empty()) it.image.url = FirstImage(it.content);
  if (it.image.url.empty()) it.image.url = FirstImage(it.description);
}

void Fallbacks(Feed& f) {
  SharedFallbacks(f);
  if (f.description.empty()) f.description = FirstOf(f.itunes_ext, "subtitle");
  if (f.language.empty()) f.language = FirstOf(f.dc_ext, "language");
  if (f.copyright.empty()) f.copyright = FirstOf(f.dc_ext, "rights");
  // Atom has already run this for its entries; a second run changes nothing there, as filled
  // fields are kept and the sources are the same.
  for (Item& it : f.items) Fallbacks(it);
}

// An RSS link: the element's text, never replaced by a later one without text. One without
// text but with an href is an Atom link written without its namespace: `alternate` (its
// address, for when no link has text) and `self` (the feed's address) take it.
void RssLink(const xmlNode* n, std::string& link, std::string& alternate, std::string* self) {
  if (std::string text = Text(n); !text.empty()) {
    link = Resolve(n, text);
    return;
  }
  const std::string href = Attr(n, "href"), rel = Attr(n, "rel");
  if (href.empty()) return;
  if ((rel.empty() || rel == "alternate") && alternate.empty()) alternate = Resolve(n, href);
  // Items pass null for self, since the feed's address is of use to the channel alone.
  if (rel == "self" && self && self->empty()) *self = Resolve(n, href);
}

// ---- RSS 0.9x, 1.0, 2.0 ----

Item RssItem(const xmlNode* n, std::string_view core) {
  Item it;
  Ext ext;
  // Competing sources are gathered here during the walk and ranked after it, so the order of the
  // elements in the feed does not decide which one wins.
  std::string pub, upd, atom_pub, atom_link, atom_content;
  Person atom_author;
  Children(n, [&](const xmlNode* c) {
    // Has to come before ext.Take, which claims media elements for the extensions and ends the
    // step.
    MediaImage(c, it.image);
    if (Ns(c) == kContentNs && Name(c) == "encoded") it.content = ResolveHtmlAt(c, Markup(c));
    // Atom elements inside an RSS item are noted as second choices. The step does not end here, so
    // those with a declared namespace are also filed by ext.Take.
    if (std::string_view a = AtomName(c); !a.empty()) {
      if (a == "updated") upd = Text(c);
      else if (a == "published") atom_pub = Text(c);
      else if (a == "content" && atom_content.empty()) atom_content = ResolveHtmlAt(c, AtomText(c));
      else if (a == "author" && Empty(atom_author)) atom_author = AtomPerson(c);
      else if (a == "link") {
        const std::string rel = Attr(c, "rel");
        if ((rel.empty() || rel == "alternate") && atom_link.empty()) atom_link = Resolve(c, Attr(c, "href"));
      }
    }
    if (ext.Take(c, core) || !Core(c, core)) return;
    std::string_view name = Name(c);
    if (name == "title") it.title = Markup(c);
    else if (name == "description") it.description = ResolveHtmlAt(c, Markup(c));
    else if (name == "link") RssLink(c, it.link, atom_link, nullptr);
    else if (name == "guid") it.guid = Text(c);
    else if (name == "pubDate") pub = Text(c);
    else if (name == "author") it.author = ParsePerson(Text(c));
    else if (name == "category") it.categories.push_back(Text(c));
    else if (name == "enclosure") {
      Enclosure e{Resolve(c, Attr(c, "url")), Attr(c, "length"), Attr(c, "type")};
      // An image enclosure doubles as the item's image unless one was found before it; it is
      // listed as an enclosure either way.
      if (it.image.url.empty() && e.type.starts_with("image/")) it.image.url = e.url;
      it.enclosures.push_back(e);
    }
  });
  // From here the second choices come in by rank. For the link: the element's text, an Atom link,
  // then rdf:about.
  if (it.link.empty()) it.link = atom_link;
  if (it.link.empty()) it.link = Resolve(n, Attr(n, "about"));  // RSS 1.0's rdf:about
  if (it.content.empty()) it.content = atom_content;
  // pubDate wins, then dc:date, then Atom's published.
  if (pub.empty()) pub = FirstOf(ext.dc, "date");
  if (pub.empty()) pub = atom_pub;
  if (Empty(it.author)) it.author = ParsePerson(FirstOf(ext.dc, "author"));
  if (Empty(it.author)) it.author = ParsePerson(FirstOf(ext.dc, "creator"));
  if (Empty(it.author)) it.author = atom_author;
  SetDates(upd, pub, it.updated, it.published, it.updated_parsed, it.published_parsed);
  // The objects are moved out, so the look-ups in ext.dc above have to come before this.
  it.dc_ext = std::move(ext.dc);
  it.itunes_ext = std::move(ext.itunes);
  it.extensions = std::move(ext.other);
  return it;
}

// Goes by local names, so it serves all the RSS forms. A url found here replaces one that
// MediaImage set earlier.
void RssImage(const xmlNode* n, Image& image) {
  Children(n, [&](const xmlNode* i) {
    if (Name(i) == "url") image.url = Resolve(i, Text(i));
    if (Name(i) == "title") image.title = Text(i);
  });
}

// RSS 0.90 is RDF too, with a namespace of its own.
constexpr const char* kRss090Ns = "http://my.netscape.com/rdf/simple/0.9/";

Feed Rss(const xmlNode* root, bool rdf) {
  Feed f;
  f.feed_type = "rss";
  std::string_view core = "";
  if (rdf) {
    // An RDF feed counts as RSS 1.0 unless one of the root's children is in the 0.90 namespace.
    // The choice decides which elements Core accepts and, below, the version "0.9" or "1.0".
    core = kRss1Ns;
    Children(root, [&](const xmlNode* c) {
      if (Ns(c) == kRss090Ns) core = kRss090Ns;
    });
  }
  f.feed_version = !rdf ? Attr(root, "version") : core == kRss090Ns ? "0.9" : "1.0";
  // An rss element without a version is reported as "2.0".
  if (f.feed_version.empty()) f.feed_version = "2.0";
  const xmlNode* channel = nullptr;
  Children(root, [&](const xmlNode* c) {
    // The first channel counts, and further ones are ignored. Without a channel the feed's own
    // fields stay empty, yet an RDF feed's items are still read below.
    if (!channel && Name(c) == "channel" && Core(c, core)) channel = c;
  });
  Ext ext;
  std::string pub, upd, atom_link;
  Person webmaster, atom_author;
  auto item = [&](const xmlNode* c) { f.items.push_back(RssItem(c, core)); };
  if (channel) {
    Children(channel, [&](const xmlNode* c) {
      // An Atom link in the channel gives the feed's own address (rel "self") or a second choice
      // for the site's link. As in RssItem, the element then still goes on to ext.Take.
      if (AtomName(c) == "link") {
        const std::string rel = Attr(c, "rel");
        if (rel == "self") f.feed_link = Resolve(c, Attr(c, "href"));
        if ((rel.empty() || rel == "alternate") && atom_link.empty()) atom_link = Resolve(c, Attr(c, "href"));
      }
      if (AtomName(c) == "author" && Empty(atom_author)) atom_author = AtomPerson(c);
      MediaImage(c, f.image);
      if (ext.Take(c, core) || !Core(c, core)) return;
      std::string_view name = Name(c);
      if (name == "title") f.title = Markup(c);
      else if (name == "description") f.description = ResolveHtmlAt(c, Markup(c));
      else if (name == "link") RssLink(c, f.link, atom_link, &f.feed_link);
      else if (name == "language") f.language = Text(c);
      else if (name == "copyright") f.copyright = Text(c);
      else if (name == "generator") f.generator = Text(c);
      else if (name == "pubDate") pub = Text(c);
      else if (name == "lastBuildDate") upd = Text(c);
      else if (name == "managingEditor") f.author = ParsePerson(Text(c));
      else if (name == "webMaster") webmaster = ParsePerson(Text(c));
      else if (name == "category") f.categories.push_back(Text(c));
      else if (name == "image") RssImage(c, f.image);
      else if (name == "item") item(c);
    });
  }
  // RSS 1.0 keeps its items and image beside the channel.
  if (rdf) {
    Children(root, [&](const xmlNode* c) {
      if (!Core(c, core)) return;
      if (Name(c) == "item") item(c);
      if (Name(c) == "image") RssImage(c, f.image);
    });
  }
  if (f.link.empty()) f.link = atom_link;
  // At feed level dc:date stands in for the updated date, while RssItem uses it for the published
  // one.
  if (upd.empty()) upd = FirstOf(ext.dc, "date");
  // The author by rank: managingEditor, webMaster, Dublin Core's author and creator, then an Atom
  // author.
  if (Empty(f.author)) f.author = webmaster;
  if (Empty(f.author)) f.author = ParsePerson(FirstOf(ext.dc, "author"));
  if (Empty(f.author)) f.author = ParsePerson(FirstOf(ext.dc, "creator"));
  if (Empty(f.author)) f.author = atom_author;
  SetDates(upd, pub, f.updated, f.published, f.updated_parsed, f.published_parsed);
  f.dc_ext = std::move(ext.dc);
  f.itunes_ext = std::move(ext.itunes);
  f.extensions = std::move(ext.other);
  return f;
}

// ---- Atom ----

// The generator with its version and address: "Name v1.0 https://...".
std::string AtomGenerator(const xmlNode* n) {
  std::string out = Text(n);
  if (std::string v = Attr(n, "version"); !v.empty()) out += " v" + v;
  // The address may be in either of two attributes; "uri" is preferred and "url" read when it is
  // empty.
  if (std::string uri = Attr(n, "uri").empty() ? Attr(n, "url") : Attr(n, "uri"); !uri.empty())
    out += " " + Resolve(n, uri);
  return Trim(out);
}

Feed Atom(const xmlNode* root, std::string_view ns) {
  Feed f;
  f.feed_type = "atom";
  f.feed_version = ns == kAtomNs ? "1.0" : "0.3";
  // The xml:lang in force at the root, as a copy that has to be freed; null when the feed names
  // none.
  xmlChar* lang = xmlNodeGetLang(root);
  if (lang) f.language = reinterpret_cast<const char*>(lang);
  xmlFree(lang);
  Ext ext;
  std::string upd, pub;
  // One loop serves Atom 1.0 and 0.3, whose names differ: tagline for subtitle, modified for
  // updated, and in entries issued for published. A logo replaces an icon whichever comes first,
  // since an icon is taken just when no image is set.
  Children(root, [&](const xmlNode* c) {
    MediaImage(c, f.image);
    if (ext.Take(c, ns) || !Core(c, ns)) return;
    std::string_view name = Name(c);
    if (name == "title") f.title = AtomText(c);
    else if (name == "subtitle" || name == "tagline") f.description = ResolveHtmlAt(c, AtomText(c));
    else if (name == "link") {
      std::string rel = Attr(c, "rel");
      // The first alternate link is kept, and a link without a rel counts as one. Other kinds of
      // link are ignored at feed level.
      if (rel == "self") f.feed_link = Resolve(c, Attr(c, "href"));
      else if ((rel.empty() || rel == "alternate") && f.link.empty()) f.link = Resolve(c, Attr(c, "href"));
    } else if (name == "updated" || name == "modified") upd = Text(c);
    else if (name == "published") pub = Text(c);
    else if (name == "author" && Empty(f.author)) f.author = AtomPerson(c);
    else if (name == "rights" || name == "copyright") f.copyright = AtomText(c);
    else if (name == "generator") f.generator = AtomGenerator(c);
    else if (name == "category") f.categories.push_back(AtomCategory(c));
    else if (name == "logo" || (name == "icon" && f.image.url.empty())) f.image.url = Resolve(c, Text(c));
    else if (name == "entry") {
      Item it;
      // An Ext of its own keeps the entry's extensions apart from the feed's.
      Ext iext;
      std::string iu, ip, created;
      Children(c, [&](const xmlNode* e) {
        MediaImage(e, it.image);
        if (iext.Take(e, ns) || !Core(e, ns)) return;
        std::string_view en = Name(e);
        if (en == "title") it.title = AtomText(e);
        else if (en == "summary") it.description = ResolveHtmlAt(e, AtomText(e));
        else if (en == "content") it.content = ResolveHtmlAt(e, AtomText(e));
        else if (en == "id") it.guid = Text(e);
        else if (en == "updated" || en == "modified") iu = Text(e);
        else if (en == "published" || en == "issued") ip = Text(e);
        else if (en == "created") created = Text(e);
        else if (en == "author" && Empty(it.author)) it.author = AtomPerson(e);
        else if (en == "category") it.categories.push_back(AtomCategory(e));
        else if (en == "link") {
          std::string rel = Attr(e, "rel");
          // Enclosures are a kind of link in Atom, so they are picked out before the alternate
          // link.
          if (rel == "enclosure") {
            Enclosure enc{Resolve(e, Attr(e, "href")), Attr(e, "length"), Attr(e, "type")};
            if (it.image.url.empty() && enc.type.starts_with("image/")) it.image.url = enc.url;
            it.enclosures.push_back(enc);
          } else if ((rel.empty() || rel == "alternate") && it.link.empty()) {
            it.link = Resolve(e, Attr(e, "href"));
          }
        }
      });
      // The creation date stands in when the entry has no published or issued one.
      if (ip.empty()) ip = created;
      SetDates(iu, ip, it.updated, it.published, it.updated_parsed, it.published_parsed);
      it.dc_ext = std::move(iext.dc);
      it.itunes_ext = std::move(iext.itunes);
      it.extensions = std::move(iext.other);
      f.items.push_back(std::move(it));
    }
  });
  // An entry without an author of its own (nor one of Dublin Core or iTunes) has the feed's.
  for (Item& it : f.items) {
    // This has to come before the feed's author is handed down; the other way round, that author
    // would hide an entry's own dc:creator. It also waits for the end of the walk, as the feed's
    // author may follow its entries.
    Fallbacks(it);
    if (Empty(it.author)) it.author = f.author;
  }
  SetDates(upd, pub, f.updated, f.published, f.updated_parsed, f.published_parsed);
  f.dc_ext = std::move(ext.dc);
  f.itunes_ext = std::move(ext.itunes);
  f.extensions = std::move(ext.other);
  return f;
}

// Keeps the parser's first fault (those after it follow from it) as
// "XML syntax error on line N: reason"; the context's private pointer holds the text.
void KeepFirstFault(void* data, xmlErrorPtr e) {
  // data is the parser context because Xml sets userData to it. Warnings are skipped, and once the
  // text is filled later faults leave it alone.
  auto* first = static_cast<std::string*>(static_cast<xmlParserCtxt*>(data)->_private);
  if (!first || !first->empty() || !e || e->level < XML_ERR_ERROR) return;
  std::string reason = e->message ? e->message : "not well-formed";
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
  *first = "XML syntax error on line " + std::to_string(e->line) + ": " + reason;
}

// Parses the document, checks that it is well-formed and lets the root element choose the reader.
// The tree lives until the return; Feed holds copies of its own, so nothing in the result points
// into it.
Result<Feed> Xml(std::string_view document, const std::string& address) {
  // No network, no DTD loaded, entities left as they are: a feed reaches nothing outside. No
  // recovery either: a document that is not well-formed is refused, not read into made-up items.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Status::Error("XML parser could not be made");
  std::string fault;
  ctxt->_private = &fault;
  // libxml2 passes userData to the error handler as its first argument, and KeepFirstFault casts
  // it back to the context.
  ctxt->userData = ctxt.get();
  ctxt->sax->serror = &KeepFirstFault;
  // The address becomes the document's URL, which xmlNodeGetBase starts from; without it, relative
  // addresses resolve just where the feed has an xml:base. With no encoding given, the parser
  // finds it in the document.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), document.data(),
                                                         static_cast<int>(document.size()),
                                                         address.empty() ? nullptr : address.c_str(), nullptr,
                                                         options));
  if (!doc || !ctxt->wellFormed) return Status::Error(fault.empty() ? "XML syntax error" : fault);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return Status::Error("Failed to detect feed type");
  std::string_view name = Name(root), ns = Ns(root);
  Feed f;
  // The root's name and namespace have to fit together: a "feed" element of an unknown namespace
  // is refused rather than read as Atom.
  if (name == "rss" && ns.empty()) f = Rss(root, false);
  else if (name == "RDF" && ns == kRdfNs) f = Rss(root, true);
  else if (name == "feed" && (ns == kAtomNs || ns == kAtom03Ns)) f = Atom(root, ns);
  else return Status::Error("Failed to detect feed type");
  Fallbacks(f);
  return f;
}

// ---- JSON Feed ----

std::string Str(const Json& o, const char* key) {
  // A missing key and a value that is no string both read as "", so callers need no type checks.
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? Trim(it->get<std::string>()) : "";
}

Person JsonAuthor(const Json& o) {
  // The first entry of the "authors" list is preferred to the single "author" object. The pointer
  // aims into o, which outlives it.
  const Json* a = nullptr;
  if (auto it = o.find("authors"); it != o.end() && it->is_array() && !it->empty() && it->front().is_object())
    a = &it->front();
  else if (auto it2 = o.find("author"); it2 != o.end() && it2->is_object())
    a = &*it2;
  if (!a) return {};
  return Person{Str(*a, "name"), ""};
}

// ref against an address; ref itself when there is none or they make none.
std::string ResolveAgainst(const std::string& base, const std::string& ref) {
  // The counterpart of Resolve for JSON, where there is no tree with an xml:base to ask.
  if (base.empty() || ref.empty()) return ref;
  xmlChar* uri = xmlBuildURI(reinterpret_cast<const xmlChar*>(ref.c_str()), reinterpret_cast<const xmlChar*>(base.c_str()));
  std::string out = uri ? reinterpret_cast<const char*>(uri) : ref;
  xmlFree(uri);
  return out;
}

// "https://jsonfeed.org/version/1.1" (or http), or the number alone as some feeds write it:
// the version; "" for no JSON Feed.
std::string JsonFeedVersion(const std::string& version) {
  // The address has to be followed by something: the bare prefix gives "" and so counts as no JSON
  // Feed.
  for (std::string_view prefix : {"https://jsonfeed.org/version/", "http://jsonfeed.org/version/"})
    if (version.starts_with(prefix) && version.size() > prefix.size()) return version.substr(prefix.size());
  if (version == "1" || version == "1.0" || version == "1.1") return version;
  return "";
}

// Reads the fields straight from the object. Fallbacks is not used for this format, so the second
// choices for images and authors are written out here.
Result<Feed> JsonFeed(std::string_view document, const std::string& address) {
  auto parsed = json::Parse(document);
  if (!parsed.ok() || !parsed->is_object()) return Status::Error("Failed to detect feed type");
  const Json& o = *parsed;
  Feed f;
  f.feed_version = JsonFeedVersion(Str(o, "version"));
  // The version is what tells a feed from other JSON, so any object without a known one gets the
  // same answer as text that does not parse.
  if (f.feed_version.empty()) return Status::Error("Failed to detect feed type");
  f.feed_type = "json";
  f.title = Str(o, "title");
  f.description = Str(o, "description");
  auto url = [&](const Json& from, const char* key) { return ResolveAgainst(address, Str(from, key)); };
  f.link = url(o, "home_page_url");
  f.feed_link = url(o, "feed_url");
  f.language = Str(o, "language");
  f.author = JsonAuthor(o);
  f.image.url = url(o, "icon");
  if (f.image.url.empty()) f.image.url = url(o, "favicon");
  if (auto items = o.find("items"); items != o.end() && items->is_array()) {
    for (const Json& i : *items) {
      if (!i.is_object()) continue;
      Item it;
      it.guid = Str(i, "id");
      it.title = Str(i, "title");
      it.link = url(i, "url");
      it.description = Str(i, "summary");
      it.content = Str(i, "content_html");
      // With no address there is nothing to resolve against, and the HTML stays as it is.
      if (!address.empty())
        it.content = ResolveHtml(it.content, [&](const std::string& ref) { return ResolveAgainst(address, ref); });
      it.image.url = url(i, "image");
      if (it.image.url.empty()) it.image.url = url(i, "banner_image");
      // Searched while content still holds the HTML; the next step may put plain text there, which
      // is not meant to be read as tags.
      if (it.image.url.empty()) it.image.url = FirstImage(it.content);
      if (it.content.empty()) it.content = Str(i, "content_text");
      it.author = JsonAuthor(i);
      // An item without a named author takes the feed's, which was read before the items.
      if (it.author.name.empty()) it.author = f.author;
      if (auto tags = i.find("tags"); tags != i.end() && tags->is_array())
        for (const Json& t : *tags)
          if (t.is_string()) it.categories.push_back(t.get<std::string>());
      if (auto att = i.find("attachments"); att != i.end() && att->is_array())
        for (const Json& a : *att) {
          if (!a.is_object()) continue;
          std::string length;
          // The size is a number in JSON but a text in Enclosure, so 1024 becomes "1024"; a size
          // of another type leaves it empty.
          if (auto s = a.find("size_in_bytes"); s != a.end() && s->is_number()) length = json::Dump(*s);
          it.enclosures.push_back({url(a, "url"), length, Str(a, "mime_type")});
        }
      SetDates(Str(i, "date_modified"), Str(i, "date_published"), it.updated, it.published,
               it.updated_parsed, it.published_parsed);
      f.items.push_back(std::move(it));
    }
  }
  return f;
}

// The Put overloads add a key just when the value holds something, and the value's type picks the
// overload. This keeps ToJson a plain list of keys without a test for each field.
void Put(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
// An empty optional leaves the key out, while the date's raw text still goes out under a key of
// its own.
void Put(Json& out, const char* key, const std::optional<Time>& t) {
  if (t) out[key] = FormatRfc3339(*t);
}
void Put(Json& out, const char* key, const Person& p) {
  if (p.name.empty() && p.email.empty()) return;
  Json a = Json::object();
  Put(a, "name", p.name);
  Put(a, "email", p.email);
  out[key] = a;
}
void Put(Json& out, const char* key, const Image& i) {
  if (i.url.empty() && i.title.empty()) return;
  Json a = Json::object();
  Put(a, "url", i.url);
  Put(a, "title", i.title);
  out[key] = a;
}
void Put(Json& out, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = list;
}
void Put(Json& out, const char* key, const Json& v) {
  if (!v.empty()) out[key] = v;
}
void Put(Json& out, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  out[key] = o;
}

}  // namespace

// The first character decides the format; neither a content type nor the address is asked. The
// address serves to resolve relative links and may be empty.
Result<Feed> Parse(std::string_view document, const std::string& address) {
  size_t start = 0;
  // The byte order mark is three bytes in UTF-8. The white space after it has to go as well, since
  // an XML declaration is allowed just at the very start. Line numbers in a syntax error count
  // from this trimmed start.
  if (document.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < document.size() && std::isspace(static_cast<unsigned char>(document[start]))) ++start;
  std::string_view body = document.substr(start);
  if (body.starts_with("{")) return JsonFeed(body, address);
  if (body.starts_with("<")) return Xml(body, address);
  return Status::Error("Failed to detect feed type");
}

// Fields without a value are left out, while items, feedType and feedVersion are written whatever
// they hold.
Json ToJson(const Feed& f) {
  Json out = Json::object();
  Put(out, "title", f.title);
  Put(out, "description", f.description);
  Put(out, "link", f.link);
  Put(out, "feedLink", f.feed_link);
  Put(out, "updated", f.updated);
  Put(out, "updatedParsed", f.updated_parsed);
  Put(out, "published", f.published);
  Put(out, "publishedParsed", f.published_parsed);
  Put(out, "author", f.author);
  Put(out, "language", f.language);
  Put(out, "copyright", f.copyright);
  Put(out, "generator", f.generator);
  Put(out, "image", f.image);
  Put(out, "categories", f.categories);
  Put(out, "dcExt", f.dc_ext);
  Put(out, "itunesExt", f.itunes_ext);
  Put(out, "extensions", f.extensions);
  Put(out, "custom", f.custom);
  // Made as an array from the start, so a feed without items gives [] and not null.
  Json items = Json::array();
  for (const Item& i : f.items) {
    Json o = Json::object();
    Put(o, "title", i.title);
    Put(o, "description", i.description);
    Put(o, "content", i.content);
    Put(o, "link", i.link);
    Put(o, "updated", i.updated);
    Put(o, "updatedParsed", i.updated_parsed);
    Put(o, "published", i.published);
    Put(o, "publishedParsed", i.published_parsed);
    Put(o, "author", i.author);
    Put(o, "guid", i.guid);
    Put(o, "image", i.image);
    Put(o, "categories", i.categories);
    // The key appears just when there are enclosures; inside each object, empty fields are left
    // out again.
    if (!i.enclosures.empty()) {
      Json list = Json::array();
      for (const Enclosure& e : i.enclosures) {
        Json x = Json::object();
        Put(x, "url", e.url);
        Put(x, "length", e.length);
        Put(x, "type", e.type);
        list.push_back(x);
      }
      o["enclosures"] = list;
    }
    Put(o, "dcExt", i.dc_ext);
    Put(o, "itunesExt", i.itunes_ext);
    Put(o, "extensions", i.extensions);
    Put(o, "custom", i.custom);
    items.push_back(o);
  }
  out["items"] = items;
  out["feedType"] = f.feed_type;
  out["feedVersion"] = f.feed_version;
  return out;
}

// One instance for the process, made on first use, which C++ guarantees to be thread-safe. It is
// returned by reference so that callers can change the limits.
FetchLimits& Limits() {
  static FetchLimits limits;
  return limits;
}

namespace {

// The answer's body and the address it came from, redirects followed.
Result<models::HttpAnswer> Download(const std::string& url) {
  // The limits are read anew for each call, so a change applies to the next download and not to
  // one under way.
  models::HttpCall call;
  call.url = url;
  call.headers = {{"User-Agent", kUserAgent}};
  call.connect_timeout_ms = Limits().connect_ms.load();
  call.timeout_ms = Limits().total_ms.load();
  call.max_body_bytes = Limits().max_bytes.load();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  // A status outside 200 to 299 is an error, so an error page is not taken for a feed.
  if (answer->status < 200 || answer->status > 299)
    return Status::Error("http error: " + std::to_string(answer->status));
  return answer;
}

}  // namespace

// The body as it was received, neither checked nor parsed.
Result<std::string> Fetch(const std::string& url) {
  auto answer = Download(url);
  if (!answer.ok()) return answer.status();
  // Moves the body out, which saves a copy of a text that may be as large as the limit allows.
  return std::move(answer->body);
}

Result<Feed> ParseUrl(const std::string& url) {
  auto answer = Download(url);
  if (!answer.ok()) return answer.status();
  // After a redirect, relative links belong to the address that really answered; the requested one
  // is used when no final address is known.
  return Parse(answer->body, answer->final_url.empty() ? url : answer->final_url);
}

}  // namespace vireon::feed
