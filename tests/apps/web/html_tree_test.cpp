// Pages are parsed into the tree a browser builds, then read through libxml2's XPath and HTML
// writer as before.
#include <gtest/gtest.h>
#include <libxml/HTMLtree.h>
#include <libxml/xpath.h>

#include <string>

#include "apps/web/html_tree.h"

namespace vireon::apps::web {
namespace {

void TreeQuiet(void*, xmlError*) {}

// What an expression selects, "|" between nodes: attributes as name=value, other nodes as
// libxml2 writes them in HTML.
std::string Written(xmlDoc* doc, const std::string& expr) {
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  ctx->error = TreeQuiet;
  xmlXPathObject* res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  std::string out = res ? "" : "invalid";
  if (res && res->nodesetval) {
    xmlXPathNodeSetSort(res->nodesetval);
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlNode* n = res->nodesetval->nodeTab[i];
      if (i) out += "|";
      if (n->type == XML_ATTRIBUTE_NODE) {
        xmlChar* v = xmlNodeGetContent(n);
        out += std::string(reinterpret_cast<const char*>(n->name)) + "=" + reinterpret_cast<const char*>(v);
        xmlFree(v);
        continue;
      }
      xmlBuffer* buf = xmlBufferCreate();
      xmlOutputBuffer* o = xmlOutputBufferCreateBuffer(buf, nullptr);
      htmlNodeDumpFormatOutput(o, doc, n, nullptr, 0);
      xmlOutputBufferFlush(o);
      out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
      xmlOutputBufferClose(o);
      xmlBufferFree(buf);
    }
  }
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return out;
}

TEST(HtmlTreeTest, TheTreeIsTheOneABrowserBuilds) {
  struct Case {
    const char* page;
    const char* xpath;
    const char* want;
  };
  const Case cases[] = {
      // text in a table goes before it; rows get their tbody
      {"<!DOCTYPE html><table>foo<tr><td>x</td></tr></table>", "/html/body/node()",
       "foo|<table><tbody><tr><td>x</td></tr></tbody></table>"},
      // a table closes a paragraph, but for quirks mode (no doctype)
      {"<!DOCTYPE html><p>a<table><tr><td>b</td></tr></table>", "/html/body/*",
       "<p>a</p>|<table><tbody><tr><td>b</td></tr></tbody></table>"},
      {"<p>a<table><tr><td>b</td></tr></table>", "/html/body/*",
       "<p>a<table><tbody><tr><td>b</td></tr></tbody></table></p>"},
      // every attribute name, in lower case; the first of a repeated one
      {"<div data-\xe4\xb8\xad\xe6\x96\x87=\"1\" data-X=\"2\" id=a id=b></div>", "//div/@*",
       "data-\xe4\xb8\xad\xe6\x96\x87=1|data-x=2|id=a"},
      // misnested formatting, implied ends
      {"<b>1<i>2</b>3</i>", "/html/body/node()", "<b>1<i>2</i></b>|<i>3</i>"},
      {"<ul><li>a<li>b</ul><dl><dt>t<dd>d</dl>", "//li|//dt|//dd", "<li>a</li>|<li>b</li>|<dt>t</dt>|<dd>d</dd>"},
      {"<title>t</title><tr><td>x", "/html/*", "<head><title>t</title></head>|<body>x</body>"},
      // character references as HTML5 reads them (&not without its semicolon)
      {"<p>&eacute;&amp;&notanentity;&lt;&#x41;</p>", "//p/text()", "\xc3\xa9&amp;\xc2\xac" "anentity;&lt;A"},
      // bytes that are no UTF-8
      {"<p>caf\xe9</p>", "//p/text()", "caf\xef\xbf\xbd"},
      // svg: names in lower case without a namespace, xlink's prefix kept
      {"<svg viewBox=\"0 0 1 1\"><linearGradient id=\"g\"/><a xlink:href=\"#x\">t</a></svg>", "//svg//@*",
       "viewbox=0 0 1 1|id=g|xlink:href=#x"},
      {"<svg><linearGradient/><a xlink:href=\"#x\">t</a></svg>", "//svg/*",
       "<lineargradient></lineargradient>|<a xlink:href=\"#x\">t</a>"},
      // comments, scripts, templates and the doctype stay
      {"<p><!--c-->x</p>", "//p", "<p><!--c-->x</p>"},
      {"<script>if (a < b && c) x();</script>", "//script", "<script>if (a < b && c) x();</script>"},
      {"<template><p>t</p></template>", "//template/p", "<p>t</p>"},
      {"<!DOCTYPE html><p>x</p>", "/", "<!DOCTYPE html>\n<html><head></head><body><p>x</p></body></html>\n"},
  };
  for (const Case& c : cases) {
    auto page = ParseHtmlPage(c.page);
    ASSERT_TRUE(page.ok()) << c.page << ": " << page.status().message();
    EXPECT_EQ(Written(page->get(), c.xpath), c.want) << c.page;
  }
}

TEST(HtmlTreeTest, PagesTooDeepOrEmptyAreRefused) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string page, error;
  };
  const Case cases[] = {
      {"", "the page cannot be parsed as HTML"},
      {" \n\t", "the page cannot be parsed as HTML"},
      {repeat("<div>", 1025), "the page nests elements deeper than 1024 levels"},
      {repeat("<span><b>", 600), "the page nests elements deeper than 1024 levels"},
      {repeat("<div>", 1000), ""},
      {repeat("<div>x</div>", 3000), ""},
      {repeat("<p>x<li>y<br><img src=a>", 3000), ""},
      {"<svg>" + repeat("<path d=\"M0 0\"/>", 3000) + "</svg>", ""},
      {"<plaintext>" + repeat("<div>", 3000), ""},
      {"<script>" + repeat("s += '<div>';", 3000) + "</script><!-- " + repeat("<div>", 3000) + " -->", ""},
  };
  for (const Case& c : cases) {
    auto page = ParseHtmlPage(c.page);
    EXPECT_EQ(page.ok() ? "" : page.status().message(), c.error) << c.page.substr(0, 40);
  }
}

}  // namespace
}  // namespace vireon::apps::web
