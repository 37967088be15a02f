// A CSS selector matched on the tree selects what its XPath selects in libxml2, element for
// element and in the same order.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "apps/web/css_xpath.h"

namespace vireon::apps::web {
namespace {

constexpr const char* kPage = R"(<html><head><title id="t">T</title></head><body id="b">
<div id="d1" class="box main" data-k="alpha-beta" lang="en-US">
  <p id="p1" class="x">one <a id="a1" href="/1">l1</a></p>
  <p id="p2" class="">two</p>
  <span id="s1" title="it's" data-k="café"></span>
  <p id="p3" class="x	y
 z"><a id="a2" href="/2" rel="next">l2</a><!-- c --><a id="a3" lang="en">l3</a>text<b id="b1">b</b></p>
</div>
<ul id="u"><li id="l1">1</li><li id="l2" class="li-x">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
<div id="d2"><em id="e1" data-k="é">only</em></div>
<table id="tb"><tr id="r1" class="row"><td id="c1" class="id">1</td><td id="c2" class="name"><a id="a4" href="/item/1">i</a></td>
<td id="c3"><span id="s2" data-k="1">t</span></td></tr></table>
<form id="f"><input id="i1" disabled><input id="i2" value=""><select id="sel"><option id="o1" selected>x</option></select></form>
</body></html>)";

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string Ids(const std::vector<xmlNode*>& nodes) {
  std::string out;
  for (xmlNode* n : nodes) {
    xmlChar* id = xmlGetProp(n, reinterpret_cast<const xmlChar*>("id"));
    if (!out.empty()) out += ' ';
    out += id ? reinterpret_cast<const char*>(id) : "?";
    xmlFree(id);
  }
  return out;
}

void Quiet(void*, xmlError*) {}

std::string ByXPath(xmlDoc* doc, const std::string& expr) {
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  ctx->error = Quiet;
  xmlXPathObject* res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  std::vector<xmlNode*> nodes;
  if (res && res->nodesetval) {
    xmlXPathNodeSetSort(res->nodesetval);
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) nodes.push_back(res->nodesetval->nodeTab[i]);
  }
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return res ? Ids(nodes) : "invalid";
}

TEST(CssSelectorTest, MatchesWhatItsXPathSelects) {
  std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(kPage, static_cast<int>(std::strlen(kPage)), nullptr, "UTF-8",
                                                      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                                          HTML_PARSE_NOWARNING));
  ASSERT_TRUE(doc);
  // Each with what it selects, so that a selector matching nothing on either side is seen.
  const std::pair<const char*, const char*> cases[] = {
      {"p", "p1 p2 p3"},
      {"*", nullptr},  // every element
      {"#u > *", "l1 l2 l3 l4 l5"},
      {".x", "p1 p3"},
      {".y, .z", "p3"},
      {"p.x.y.z", "p3"},
      {"[class~=z]", "p3"},
      {"[class~='x y']", ""},
      {"[class='']", "p2"},
      {"[class]:not([class~=x])", "d1 p2 l2 r1 c1 c2"},
      {"div p a", "a1 a2 a3"},
      {"div > p > a + a", "a3"},
      {"a + b", "b1"},
      {"a ~ b", "b1"},
      {"p + span", "s1"},
      {"p ~ p", "p2 p3"},
      {"[lang|=en]", "d1 a3"},
      {"[lang|=en-US]", "d1"},
      {"[lang|='']", ""},
      {"[href^='/']", "a1 a2 a4"},
      {"a[href^='/item/']", "a4"},
      {"[data-k$=beta]", "d1"},
      {"[data-k$=é]", "s1 e1"},
      {"[data-k$=fé]", "s1"},
      {"[data-k$='']", ""},
      {"[data-k*=\"ha-b\"]", "d1"},
      {"[data-k^=1]", "s2"},
      {"[title=\"it's\"]", "s1"},
      {"[disabled]", "i1"},
      {"[value='']", "i2"},
      {"[selected]", "o1"},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"em:only-child", "e1"},
      {"p > :first-child", "a1 a2"},
      {"p > :last-child", "a1 b1"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(even)", "l2 l4"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(-2n+5)", "l1 l3 l5"},
      {"li:nth-child(n+4)", "l4 l5"},
      {"li:nth-child(3)", "l3"},
      {"li:nth-child(0)", ""},
      {"li:nth-child(0n+2)", "l2"},
      {"p:nth-of-type(2)", "p2"},
      {"a:nth-of-type(2)", "a3"},
      {"p:not(.x)", "p2"},
      {"p:not(p)", ""},
      {"li:not(*)", ""},
      {"li:not(#l2)", "l1 l3 l4 l5"},
      {"li:not(:first-child):not(:last-child)", "l2 l3 l4"},
      {"a:not(:nth-of-type(1))", "a3"},
      {"em, span", "s1 e1 s2"},
      {"head title", "t"},
      {"html > head > title", "t"},
      {"body > div:nth-child(1) p", "p1 p2 p3"},
      {"div :nth-child(4) a", "a2 a3"},
      {"tr.row > td.id", "c1"},
      {"td.name a", "a4"},
      {"tr td:nth-child(3) span", "s2"},
      {"table tbody tr", ""},
      {"ul li.li-x ~ li", "l3 l4 l5"},
      {"-x", "invalid"},
  };
  for (auto [css, want] : cases) {
    auto s = CssSelector::Parse(css);
    ASSERT_TRUE(s.ok()) << css << ": " << s.status().message();
    const std::string by_xpath = ByXPath(doc.get(), s->XPath());
    if (want) {
      EXPECT_EQ(by_xpath, want) << css << " as " << s->XPath();
    }
    if (by_xpath != "invalid") {
      EXPECT_EQ(Ids(s->Select(reinterpret_cast<xmlNode*>(doc.get()))), by_xpath) << css << " as " << s->XPath();
    }
  }
}

}  // namespace
}  // namespace vireon::apps::web
