// "html-extract": one page fetched and turned into rows by CSS or XPath fields.

#include <libxml/HTMLtree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "apps/web/css_xpath.h"
#include "apps/web/html_tree.h"
#include "apps/web/web.h"
#include "base/app_params.h"
#include "models/http_exchange.h"
#include "utils/json.h"

namespace vireon::apps::web {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr const char* kDemo =
    R"J({"title":{"css":".sidebar-reviews article .content-block","value":"string(.)"},"url":{"css":".sidebar-reviews article .content-block a","value":"@href"}})J";
constexpr const char* kDemoXPath =
    R"J({"title":{"xpath":"//div","value":"string(.)"},"url":{"xpath":"//a","value":"@href"}})J";

struct XPathContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

void Quiet(void*, xmlError*) {}

// Nodes written as HTML through one output buffer for the whole run (one per node cost more
// than the writing of a small node).
class Dumper {
 public:
  explicit Dumper(xmlDoc* doc)
      : doc_(doc), buf_(xmlBufferCreate()), out_(buf_ ? xmlOutputBufferCreateBuffer(buf_, nullptr) : nullptr) {}
  ~Dumper() {
    if (out_) xmlOutputBufferClose(out_);
    if (buf_) xmlBufferFree(buf_);
  }
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // The node itself.
  void Outer(xmlNode* node, std::string* text) {
    if (!out_) return;
    htmlNodeDumpFormatOutput(out_, doc_, node, nullptr, 0);
    xmlOutputBufferFlush(out_);
    text->append(reinterpret_cast<const char*>(xmlBufferContent(buf_)), static_cast<size_t>(xmlBufferLength(buf_)));
    xmlBufferEmpty(buf_);
  }
  // What it holds: an element's or the document's children, else the node itself.
  std::string Inner(xmlNode* node) {
    std::string text;
    if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE ||
        node->type == XML_HTML_DOCUMENT_NODE) {
      for (xmlNode* c = node->children; c; c = c->next) Outer(c, &text);
    } else {
      Outer(node, &text);
    }
    return text;
  }
  std::string Outer(xmlNode* node) {
    std::string text;
    Outer(node, &text);
    return text;
  }

 private:
  xmlDoc* doc_;
  xmlBuffer* buf_;
  xmlOutputBuffer* out_;
};

// An element's text as xmlNodeGetContent gives it (text and CDATA below it, in document order),
// without its buffer; false where the tree holds more (entity references): libxml2 takes those.
bool AppendText(const xmlNode* element, std::string* out) {
  for (const xmlNode* c = element->children; c; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (c->content) out->append(reinterpret_cast<const char*>(c->content));
        break;
      case XML_ELEMENT_NODE:
        if (!AppendText(c, out)) return false;
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string Text(xmlNode* node) {
  std::string out;
  if (node->type == XML_ELEMENT_NODE && AppendText(node, &out)) return out;
  xmlChar* t = xmlNodeGetContent(node);
  out = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}

std::optional<std::string> Attr(xmlNode* node, const std::string& name) {
  if (node->type != XML_ELEMENT_NODE) return std::nullopt;
  // Read from the tree in place; xmlGetProp only for what it adds (a DTD's default value).
  if (auto v = FirstAttributeValue(node, name)) return v;
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name.c_str()));
  if (!v) return std::nullopt;
  std::string out = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return out;
}

// The nodes an XPath expression selects, in document order; nullopt when it is invalid.
std::optional<std::vector<xmlNode*>> Select(xmlDoc* doc, const std::string& expr) {
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc));
  if (!ctx) return std::nullopt;
  ctx->error = Quiet;
  ctx->node = reinterpret_cast<xmlNode*>(doc);  // relative paths start at the document
  std::unique_ptr<xmlXPathObject, XPathObjectFree> res(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx.get()));
  if (!res) return std::nullopt;
  std::vector<xmlNode*> nodes;
  if (res->type == XPATH_NODESET && res->nodesetval) {
    xmlXPathNodeSetSort(res->nodesetval);
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) nodes.push_back(res->nodesetval->nodeTab[i]);
  }
  return nodes;
}

// Whether libxml2 takes the expression (evaluating it could fail no other way).
bool Compiles(xmlDoc* doc, const std::string& expr) {
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc));
  if (!ctx) return false;
  ctx->error = Quiet;
  xmlXPathCompExpr* comp = xmlXPathCtxtCompile(ctx.get(), reinterpret_cast<const xmlChar*>(expr.c_str()));
  xmlXPathFreeCompExpr(comp);
  return comp != nullptr;
}

// A field that selects: what it selects with and what it takes of each node.
struct Field {
  std::string name, kind, selector, form;
  std::optional<std::string> attribute;   // "@name" forms
  std::optional<Result<CssSelector>> css;  // css fields, parsed
  bool compiles = false;                   // the CSS selector's XPath is one libxml2 takes
  std::vector<xmlNode*> matched;
};

// Every CSS field matched on the tree directly, in one walk for all of them; what libxml2
// refuses as a selector's XPath (names that are no XML names) fails as it would there.
void MatchCss(xmlDoc* doc, std::vector<Field>& fields) {
  std::vector<Field*> taken;
  std::vector<const CssSelector*> selectors;
  for (Field& f : fields) {
    if (!f.css || !f.css->ok()) continue;
    f.compiles = Compiles(doc, (*f.css)->XPath());
    if (!f.compiles) continue;
    taken.push_back(&f);
    selectors.push_back(&**f.css);
  }
  auto matched = CssSelector::SelectEach(selectors, reinterpret_cast<xmlNode*>(doc));
  for (size_t i = 0; i < taken.size(); ++i) taken[i]->matched = std::move(matched[i]);
}

class HtmlExtract : public IApp {
 public:
  HtmlExtract(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Url = base::ParamText(p, "url");
    Type = base::ParamText(p, "type");
    Extract = base::ParamText(p, "extract");
  }

  Status Check() override { return Rules().status(); }

  RunResult Resume(const Json& /*value*/) override { return {false, Json(), {}}; }

  RunResult Run() override {
    auto rules = Rules();
    if (!rules.ok()) return {true, Json(), rules.status()};
    auto page = models::HttpExchange({.url = Url, .timeout_ms = Limits().page_fetch_ms.load()});
    if (!page.ok()) return {true, Json(), page.status()};
    if (page->status != 200) {
      return {true, Json(),
              Status::Error(Url + " status code==" + std::to_string(page->status) +
                            ", not 200, response:" + page->body)};
    }
    static const std::regex kAttribute("^@(\\w+)");
    std::vector<Field> fields;
    std::map<std::string, std::string> constants;
    for (auto& [name, rule] : rules->items()) {
      Field f;
      f.name = name;
      for (auto& [key, v] : rule.items()) {
        std::string text = v.is_string() ? v.get<std::string>() : json::Dump(v);
        if (key == "value") {
          f.form = text;
        } else {
          f.kind = key;
          f.selector = text;
        }
      }
      std::smatch m;
      if (std::regex_search(f.form, m, kAttribute)) f.attribute = m[1].str();
      if (!f.attribute && f.form != "node()" && f.form != "." && f.form != "string(.)") {
        constants[name] = f.form;
        continue;
      }
      if (f.kind == "css") f.css = CssSelector::Parse(f.selector);
      fields.push_back(std::move(f));
    }
    HtmlPage doc;
    std::optional<Dumper> dumper;  // before the tree goes
    if (!fields.empty()) {
      auto parsed = ParseHtmlPage(page->body);
      if (!parsed.ok()) return {true, Json(), parsed.status()};
      doc = std::move(*parsed);
      dumper.emplace(doc.get());
      MatchCss(doc.get(), fields);
    }
    std::map<std::string, std::vector<std::string>> values;  // selecting fields, by name
    for (Field& f : fields) {
      std::optional<std::vector<xmlNode*>> nodes;
      if (f.kind == "css") {
        if (!f.css->ok()) {
          return {true, Json(),
                  Status::Error("field:" + f.name + " " + f.selector +
                                " is not a supported CSS selector: " + f.css->status().message())};
        }
        if (f.compiles) nodes = std::move(f.matched);
      } else {
        nodes = Select(doc.get(), f.selector);
      }
      if (!nodes) {
        return {true, Json(), Status::Error("field:" + f.name + " xpathnot a valid XPath expression")};
      }
      std::vector<std::string>& out = values[f.name];
      out.reserve(nodes->size());
      for (xmlNode* n : *nodes) {
        if (f.attribute) {
          auto v = Attr(n, *f.attribute);
          if (v) {
            out.push_back(*v);
          } else if (f.kind == "xpath") {
            out.emplace_back();
          }
        } else if (f.form == "node()") {
          out.push_back(dumper->Inner(n));
        } else if (f.form == ".") {
          out.push_back(dumper->Outer(n));
        } else {
          out.push_back(Text(n));
        }
      }
      if (out.empty()) return {true, Json(), Status::Error("field:" + f.name + " can not find matched elements")};
    }
    if (values.empty()) return {true, Json(), {}};
    // Counts in field-name order, so the message is the same on every run.
    Json counts = Json::object();
    size_t n = values.begin()->second.size();
    for (auto& [field, list] : values) {
      counts[field] = list.size();
      if (list.size() != n) {
        return {true, Json(),
                Status::Error("the element size of fields is not equal:" + json::Dump(counts) + "\n")};
      }
    }
    Json rows = Json::array();
    for (size_t k = 0; k < n; ++k) {
      Json row = Json::object();
      for (auto& [field, list] : values) row[field] = std::move(list[k]);
      for (auto& [field, text] : constants) row[field] = text;
      rows.push_back(std::move(row));
    }
    return {true, std::move(rows), {}};
  }

  std::string Url;
  std::string Type;
  std::string Extract;

 private:
  // The checked rule set.
  Result<Json> Rules() const {
    if (Type != "html" && Type != "json" && Type != "xml") {
      return Status::Error("invalid type value, only html/json/xml is required");
    }
    auto parsed = json::Parse(Extract);
    if (Extract.empty() || !parsed.ok()) return Status::Error("invalid extract json value");
    if (!parsed->is_object()) return Status::Error("invalid json format, map is required not array");
    for (auto& [field, rule] : parsed->items()) {
      if (!rule.is_object()) {
        return Status::Error("invalid json format(key:" + field + "), map is required not array");
      }
      if (rule.size() != 2) {
        return Status::Error(
            "invalid map field count, (css,value) or (xpath,value) is required, " + json::Dump(rule));
      }
      for (auto& [key, v] : rule.items()) {
        if (key != "css" && key != "xpath" && key != "value") {
          return Status::Error("invalid key name:" + key + ", only css and xpath is required, demo input: " +
                               kDemo + " or " + kDemoXPath);
        }
      }
    }
    return std::move(*parsed);
  }
};

}  // namespace

std::span<const base::NodeType> HtmlExtractNodes() {
  // The sample's port is closed: the run fails with the connection error.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "html-extract",
       .construct = &base::NewChecked<HtmlExtract>,
       .sample = {R"({"url":"http://127.0.0.1:1/","type":"html","extract":"{}"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::web
