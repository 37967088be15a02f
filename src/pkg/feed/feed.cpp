#include "pkg/feed/feed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "models/http_exchange.h"
#include "pkg/feed/xml_util.h"

namespace vireon::feed {
namespace {

using detail::DocFree;
using detail::Name;
using json::Json;

// libxml2's first initialisation is not safe against a concurrent one: done before main.
[[maybe_unused]] const bool kXmlReady = (xmlInitParser(), true);

constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAtom03Ns = "http://purl.org/atom/ns#";
constexpr const char* kRss1Ns = "http://purl.org/rss/1.0/";
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char* kContentNs = "http://purl.org/rss/1.0/modules/content/";
constexpr const char* kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr std::string_view kMediaNs = "http://search.yahoo.com/mrss/";

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

std::string_view Ns(const xmlNode* n) {
  return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "";
}
std::string Prefix(const xmlNode* n) {
  return n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) : "";
}

std::string Text(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c ? Trim(reinterpret_cast<const char*>(c)) : "";
  xmlFree(c);
  return out;
}

std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? Trim(reinterpret_cast<const char*>(v)) : "";
  xmlFree(v);
  return out;
}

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

// One namespaced element with its value, attributes and children, for "extensions".
Json Extension(const xmlNode* n) {
  Json e = Json::object();
  e["name"] = std::string(Name(n));
  std::string value;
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
  Children(n, [&](const xmlNode* c) { children[std::string(Name(c))].push_back(Extension(c)); });
  if (!children.empty()) e["children"] = children;
  return e;
}

// The namespaced elements of a channel or item: Dublin Core, iTunes and the others.
struct Ext {
  Json dc = Json::object(), itunes = Json::object(), other = Json::object();

  // True when the element was taken here.
  bool Take(const xmlNode* n, std::string_view core_ns) {
    std::string_view ns = Ns(n);
    if (ns.empty() || ns == core_ns || ns == kContentNs) return false;
    const std::string name(Name(n));
    if (ns == kDcNs) {
      dc[name].push_back(Text(n));
    } else if (ns == kItunesNs) {
      if (name == "category") {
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
      if (prefix.empty()) prefix = std::string(ns);
      other[prefix][name].push_back(Extension(n));
    }
    return true;
  }
};

void SetDates(const std::string& updated, const std::string& published, std::string& u,
              std::string& p, std::optional<Time>& up, std::optional<Time>& pp) {
  u = updated;
  p = published;
  up = ParseTime(u);
  pp = ParseTime(p);
}

// "ann@example.org (Ann)" or "Ann <ann@example.org>" or a name or an address.
Person ParsePerson(const std::string& text) {
  Person p;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    p.email = Trim(std::string_view(text).substr(0, open));
    p.name = Trim(std::string_view(text).substr(open + 1, close - open - 1));
    return p;
  }
  size_t lt = text.find('<');
  size_t gt = text.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    p.name = Trim(std::string_view(text).substr(0, lt));
    p.email = Trim(std::string_view(text).substr(lt + 1, gt - lt - 1));
    return p;
  }
  if (text.find('@') != std::string::npos && text.find(' ') == std::string::npos)
    p.email = text;
  else
    p.name = text;
  return p;
}

// media:thumbnail, or media:content of an image.
void MediaImage(const xmlNode* n, Image& image) {
  if (!image.url.empty() || Ns(n) != kMediaNs) return;
  if (Name(n) == "thumbnail") image.url = Attr(n, "url");
  if (Name(n) == "content" && (Attr(n, "medium") == "image" || Attr(n, "type").starts_with("image/")))
    image.url = Attr(n, "url");
  if (Name(n) == "group") Children(n, [&](const xmlNode* c) { MediaImage(c, image); });
}

std::string FirstDc(const Json& dc, const char* key) {
  auto it = dc.find(key);
  if (it == dc.end() || !it->is_array() || it->empty()) return "";
  return it->front().get<std::string>();
}

// ---- RSS 0.9x, 1.0, 2.0 ----

Item RssItem(const xmlNode* n, std::string_view core) {
  Item it;
  Ext ext;
  std::string pub, upd;
  Children(n, [&](const xmlNode* c) {
    MediaImage(c, it.image);
    if (Ns(c) == kContentNs && Name(c) == "encoded") it.content = Text(c);
    if (Ns(c) == kAtomNs && Name(c) == "updated") upd = Text(c);
    if (ext.Take(c, core) || !Core(c, core)) return;
    std::string_view name = Name(c);
    if (name == "title") it.title = Text(c);
    else if (name == "description") it.description = Text(c);
    else if (name == "link") it.link = Text(c);
    else if (name == "guid") it.guid = Text(c);
    else if (name == "pubDate") pub = Text(c);
    else if (name == "author") it.author = ParsePerson(Text(c));
    else if (name == "category") it.categories.push_back(Text(c));
    else if (name == "enclosure") {
      Enclosure e{Attr(c, "url"), Attr(c, "length"), Attr(c, "type")};
      if (it.image.url.empty() && e.type.starts_with("image/")) it.image.url = e.url;
      it.enclosures.push_back(e);
    }
  });
  if (it.link.empty()) it.link = Attr(n, "about");  // RSS 1.0's rdf:about
  if (pub.empty()) pub = FirstDc(ext.dc, "date");
  if (it.author.name.empty() && it.author.email.empty()) it.author.name = FirstDc(ext.dc, "creator");
  if (it.categories.empty())
    if (auto s = ext.dc.find("subject"); s != ext.dc.end())
      for (const Json& v : *s) it.categories.push_back(v.get<std::string>());
  SetDates(upd, pub, it.updated, it.published, it.updated_parsed, it.published_parsed);
  it.dc_ext = std::move(ext.dc);
  it.itunes_ext = std::move(ext.itunes);
  it.extensions = std::move(ext.other);
  return it;
}

Feed Rss(const xmlNode* root, bool rdf) {
  Feed f;
  f.feed_type = "rss";
  const std::string_view core = rdf ? kRss1Ns : "";
  f.feed_version = rdf ? "1.0" : Attr(root, "version");
  if (f.feed_version.empty()) f.feed_version = "2.0";
  const xmlNode* channel = nullptr;
  Children(root, [&](const xmlNode* c) {
    if (!channel && Name(c) == "channel") channel = c;
  });
  Ext ext;
  std::string pub, upd;
  auto item = [&](const xmlNode* c) { f.items.push_back(RssItem(c, core)); };
  if (channel) {
    Children(channel, [&](const xmlNode* c) {
      if (Ns(c) == kAtomNs && Name(c) == "link" && Attr(c, "rel") == "self") f.feed_link = Attr(c, "href");
      MediaImage(c, f.image);
      if (ext.Take(c, core) || !Core(c, core)) return;
      std::string_view name = Name(c);
      if (name == "title") f.title = Text(c);
      else if (name == "description") f.description = Text(c);
      else if (name == "link") f.link = Text(c);
      else if (name == "language") f.language = Text(c);
      else if (name == "copyright") f.copyright = Text(c);
      else if (name == "generator") f.generator = Text(c);
      else if (name == "pubDate") pub = Text(c);
      else if (name == "lastBuildDate") upd = Text(c);
      else if (name == "managingEditor") f.author = ParsePerson(Text(c));
      else if (name == "category") f.categories.push_back(Text(c));
      else if (name == "image") {
        Children(c, [&](const xmlNode* i) {
          if (Name(i) == "url") f.image.url = Text(i);
          if (Name(i) == "title") f.image.title = Text(i);
        });
      } else if (name == "item") {
        item(c);
      }
    });
  }
  // RSS 1.0 keeps its items and image beside the channel.
  if (rdf) {
    Children(root, [&](const xmlNode* c) {
      if (!Core(c, core)) return;
      if (Name(c) == "item") item(c);
      if (Name(c) == "image")
        Children(c, [&](const xmlNode* i) {
          if (Name(i) == "url") f.image.url = Text(i);
          if (Name(i) == "title") f.image.title = Text(i);
        });
    });
  }
  if (upd.empty()) upd = FirstDc(ext.dc, "date");
  if (f.author.name.empty() && f.author.email.empty()) f.author.name = FirstDc(ext.dc, "creator");
  if (f.language.empty()) f.language = FirstDc(ext.dc, "language");
  if (f.copyright.empty()) f.copyright = FirstDc(ext.dc, "rights");
  if (f.author.name.empty() && f.author.email.empty())
    if (auto a = ext.itunes.find("author"); a != ext.itunes.end()) f.author.name = a->get<std::string>();
  SetDates(upd, pub, f.updated, f.published, f.updated_parsed, f.published_parsed);
  f.dc_ext = std::move(ext.dc);
  f.itunes_ext = std::move(ext.itunes);
  f.extensions = std::move(ext.other);
  return f;
}

// ---- Atom ----

Person AtomPerson(const xmlNode* n) {
  Person p;
  Children(n, [&](const xmlNode* c) {
    if (Name(c) == "name") p.name = Text(c);
    if (Name(c) == "email") p.email = Text(c);
  });
  return p;
}

// Atom text constructs: the text of text and html, the markup of xhtml.
std::string AtomText(const xmlNode* n) {
  if (Attr(n, "type") != "xhtml") return Text(n);
  std::string out;
  for (xmlNode* c = n->children; c; c = c->next) {
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, n->doc, c, 0, 0);
    out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)),
               static_cast<size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
  }
  return Trim(out);
}

Feed Atom(const xmlNode* root, std::string_view ns) {
  Feed f;
  f.feed_type = "atom";
  f.feed_version = ns == kAtomNs ? "1.0" : "0.3";
  xmlChar* lang = xmlNodeGetLang(root);
  if (lang) f.language = reinterpret_cast<const char*>(lang);
  xmlFree(lang);
  Ext ext;
  std::string upd, pub;
  Children(root, [&](const xmlNode* c) {
    MediaImage(c, f.image);
    if (ext.Take(c, ns) || !Core(c, ns)) return;
    std::string_view name = Name(c);
    if (name == "title") f.title = AtomText(c);
    else if (name == "subtitle" || name == "tagline") f.description = AtomText(c);
    else if (name == "link") {
      std::string rel = Attr(c, "rel");
      if (rel == "self") f.feed_link = Attr(c, "href");
      else if ((rel.empty() || rel == "alternate") && f.link.empty()) f.link = Attr(c, "href");
    } else if (name == "updated" || name == "modified") upd = Text(c);
    else if (name == "published") pub = Text(c);
    else if (name == "author" && f.author.name.empty()) f.author = AtomPerson(c);
    else if (name == "rights" || name == "copyright") f.copyright = AtomText(c);
    else if (name == "generator") f.generator = Text(c);
    else if (name == "category") f.categories.push_back(Attr(c, "term").empty() ? Attr(c, "label") : Attr(c, "term"));
    else if (name == "logo" || (name == "icon" && f.image.url.empty())) f.image.url = Text(c);
    else if (name == "entry") {
      Item it;
      Ext iext;
      std::string iu, ip;
      Children(c, [&](const xmlNode* e) {
        MediaImage(e, it.image);
        if (iext.Take(e, ns) || !Core(e, ns)) return;
        std::string_view en = Name(e);
        if (en == "title") it.title = AtomText(e);
        else if (en == "summary") it.description = AtomText(e);
        else if (en == "content") it.content = AtomText(e);
        else if (en == "id") it.guid = Text(e);
        else if (en == "updated" || en == "modified") iu = Text(e);
        else if (en == "published" || en == "issued") ip = Text(e);
        else if (en == "author" && it.author.name.empty()) it.author = AtomPerson(e);
        else if (en == "category") it.categories.push_back(Attr(e, "term").empty() ? Attr(e, "label") : Attr(e, "term"));
        else if (en == "link") {
          std::string rel = Attr(e, "rel");
          if (rel == "enclosure") {
            Enclosure enc{Attr(e, "href"), Attr(e, "length"), Attr(e, "type")};
            if (it.image.url.empty() && enc.type.starts_with("image/")) it.image.url = enc.url;
            it.enclosures.push_back(enc);
          } else if ((rel.empty() || rel == "alternate") && it.link.empty()) {
            it.link = Attr(e, "href");
          }
        }
      });
      SetDates(iu, ip, it.updated, it.published, it.updated_parsed, it.published_parsed);
      it.dc_ext = std::move(iext.dc);
      it.itunes_ext = std::move(iext.itunes);
      it.extensions = std::move(iext.other);
      f.items.push_back(std::move(it));
    }
  });
  // An entry without an author of its own has the feed's.
  for (Item& it : f.items)
    if (it.author.name.empty() && it.author.email.empty()) it.author = f.author;
  SetDates(upd, pub, f.updated, f.published, f.updated_parsed, f.published_parsed);
  f.dc_ext = std::move(ext.dc);
  f.itunes_ext = std::move(ext.itunes);
  f.extensions = std::move(ext.other);
  return f;
}

// Keeps the parser's first fault (those after it follow from it) as
// "XML syntax error on line N: reason"; the context's private pointer holds the text.
void KeepFirstFault(void* data, xmlErrorPtr e) {
  auto* first = static_cast<std::string*>(static_cast<xmlParserCtxt*>(data)->_private);
  if (!first || !first->empty() || !e || e->level < XML_ERR_ERROR) return;
  std::string reason = e->message ? e->message : "not well-formed";
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
  *first = "XML syntax error on line " + std::to_string(e->line) + ": " + reason;
}

Result<Feed> Xml(std::string_view document) {
  // No network, no DTD loaded, entities left as they are: a feed reaches nothing outside. No
  // recovery either: a document that is not well-formed is refused, not read into made-up items.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Status::Error("XML parser could not be made");
  std::string fault;
  ctxt->_private = &fault;
  ctxt->userData = ctxt.get();
  ctxt->sax->serror = &KeepFirstFault;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), document.data(),
                                                         static_cast<int>(document.size()), nullptr, nullptr,
                                                         options));
  if (!doc || !ctxt->wellFormed) return Status::Error(fault.empty() ? "XML syntax error" : fault);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return Status::Error("Failed to detect feed type");
  std::string_view name = Name(root), ns = Ns(root);
  if (name == "rss" && ns.empty()) return Rss(root, false);
  if (name == "RDF" && ns == kRdfNs) return Rss(root, true);
  if (name == "feed" && (ns == kAtomNs || ns == kAtom03Ns)) return Atom(root, ns);
  return Status::Error("Failed to detect feed type");
}

// ---- JSON Feed ----

std::string Str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? Trim(it->get<std::string>()) : "";
}

Person JsonAuthor(const Json& o) {
  const Json* a = nullptr;
  if (auto it = o.find("authors"); it != o.end() && it->is_array() && !it->empty() && it->front().is_object())
    a = &it->front();
  else if (auto it2 = o.find("author"); it2 != o.end() && it2->is_object())
    a = &*it2;
  if (!a) return {};
  return Person{Str(*a, "name"), ""};
}

Result<Feed> JsonFeed(std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed.ok() || !parsed->is_object()) return Status::Error("Failed to detect feed type");
  const Json& o = *parsed;
  std::string version = Str(o, "version");
  if (!version.starts_with("https://jsonfeed.org/version/"))
    return Status::Error("Failed to detect feed type");
  Feed f;
  f.feed_type = "json";
  f.feed_version = version.substr(std::strlen("https://jsonfeed.org/version/"));
  f.title = Str(o, "title");
  f.description = Str(o, "description");
  f.link = Str(o, "home_page_url");
  f.feed_link = Str(o, "feed_url");
  f.language = Str(o, "language");
  f.author = JsonAuthor(o);
  f.image.url = Str(o, "icon");
  if (f.image.url.empty()) f.image.url = Str(o, "favicon");
  if (auto items = o.find("items"); items != o.end() && items->is_array()) {
    for (const Json& i : *items) {
      if (!i.is_object()) continue;
      Item it;
      it.guid = Str(i, "id");
      it.title = Str(i, "title");
      it.link = Str(i, "url");
      it.description = Str(i, "summary");
      it.content = Str(i, "content_html");
      if (it.content.empty()) it.content = Str(i, "content_text");
      it.image.url = Str(i, "image");
      if (it.image.url.empty()) it.image.url = Str(i, "banner_image");
      it.author = JsonAuthor(i);
      if (it.author.name.empty()) it.author = f.author;
      if (auto tags = i.find("tags"); tags != i.end() && tags->is_array())
        for (const Json& t : *tags)
          if (t.is_string()) it.categories.push_back(t.get<std::string>());
      if (auto att = i.find("attachments"); att != i.end() && att->is_array())
        for (const Json& a : *att) {
          if (!a.is_object()) continue;
          std::string length;
          if (auto s = a.find("size_in_bytes"); s != a.end() && s->is_number()) length = json::Dump(*s);
          it.enclosures.push_back({Str(a, "url"), length, Str(a, "mime_type")});
        }
      SetDates(Str(i, "date_modified"), Str(i, "date_published"), it.updated, it.published,
               it.updated_parsed, it.published_parsed);
      f.items.push_back(std::move(it));
    }
  }
  return f;
}

void Put(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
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

Result<Feed> Parse(std::string_view document) {
  size_t start = 0;
  if (document.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < document.size() && std::isspace(static_cast<unsigned char>(document[start]))) ++start;
  std::string_view body = document.substr(start);
  if (body.starts_with("{")) return JsonFeed(body);
  if (body.starts_with("<")) return Xml(body);
  return Status::Error("Failed to detect feed type");
}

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

FetchLimits& Limits() {
  static FetchLimits limits;
  return limits;
}

Result<std::string> Fetch(const std::string& url) {
  models::HttpCall call;
  call.url = url;
  call.headers = {{"User-Agent", kUserAgent}};
  call.connect_timeout_ms = Limits().connect_ms.load();
  call.timeout_ms = Limits().total_ms.load();
  call.max_body_bytes = Limits().max_bytes.load();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  if (answer->status < 200 || answer->status > 299)
    return Status::Error("http error: " + std::to_string(answer->status));
  return std::move(answer->body);
}

Result<Feed> ParseUrl(const std::string& url) {
  auto body = Fetch(url);
  if (!body.ok()) return body.status();
  return Parse(*body);
}

}  // namespace vireon::feed
