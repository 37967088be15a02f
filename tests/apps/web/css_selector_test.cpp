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
#include "apps/web/html_tree.h"

namespace vireon::apps::web {
namespace {

// The markup is laid out so that near misses show. The class of p3 separates its words with a tab
// and a line break, p2 has an empty class, and café ends in a two-byte character. A comment stands
// between a2 and a3 and text between a3 and b1, yet "a + b" must still pick b1, because sibling
// combinators look at elements alone. The table is written without tbody and the test expects none
// to be added, so "table tbody tr" selects nothing.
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

// Lets unique_ptr release the document through xmlFreeDoc, which frees the whole tree. Node
// pointers taken from the tree must not be used after that.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Joins the ids with single spaces in the order given, so a wrong order fails a comparison just as
// a wrong element does. An empty list gives "", which is how the tables write a selector that
// matches nothing.
std::string Ids(const std::vector<xmlNode*>& nodes) {
  std::string out;
  for (xmlNode* n : nodes) {
    // xmlGetProp returns a fresh copy, or null if the element has no id, so the result is freed in
    // each round.
    xmlChar* id = xmlGetProp(n, reinterpret_cast<const xmlChar*>("id"));
    if (!out.empty()) out += ' ';
    // An element without an id still takes its place in the text, so an unexpected match cannot go
    // unseen. The html element shows up this way for :root.
    out += id ? reinterpret_cast<const char*>(id) : "?";
    xmlFree(id);
  }
  return out;
}

// Takes the place of libxml2's default error output, because some expressions here are expected to
// fail.
void Quiet(void*, xmlError*) {}

// Gives the ids in document order, or "invalid" for an expression that libxml2 cannot compile or
// evaluate. That word keeps a failure apart from "", which means a valid expression that selected
// nothing.
std::string ByXPath(xmlDoc* doc, const std::string& expr) {
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  ctx->error = Quiet;
  xmlXPathObject* res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  std::vector<xmlNode*> nodes;
  // The result is null on failure, and the node set inside a result can be null when it is empty.
  if (res && res->nodesetval) {
    // XPath node sets carry no promised order, so they are sorted into document order before the
    // ids are compared as text.
    xmlXPathNodeSetSort(res->nodesetval);
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) nodes.push_back(res->nodesetval->nodeTab[i]);
  }
  // Freeing the result drops the node set but not the elements, which belong to the document, so
  // the pointers copied into nodes can still be read by Ids.
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return res ? Ids(nodes) : "invalid";
}

// Checks each selector in two steps: what its XPath selects must equal the written list, then what
// Select finds on the tree must equal the XPath result. The tree comes from libxml2's own HTML
// parser here, not from ParseHtmlPage.
TEST(CssSelectorTest, MatchesWhatItsXPathSelects) {
  // The encoding is named because the page holds UTF-8 text and declares no charset. Recovery
  // keeps the tree despite markup errors, and the other flags stop network access and messages.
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
  // As an example of a row, li:nth-child(-2n+5) gives positions 5, 3 and 1 for n = 0, 1 and 2, and
  // larger n fall below 1. The matches are listed in document order, as l1 l3 l5.
  for (auto [css, want] : cases) {
    auto s = CssSelector::Parse(css);
    // This has to be an ASSERT, since s is dereferenced below and holds no selector if parsing
    // failed.
    ASSERT_TRUE(s.ok()) << css << ": " << s.status().message();
    const std::string by_xpath = ByXPath(doc.get(), s->XPath());
    // The null list of "*" skips the fixed comparison, so there the two ways of matching are
    // compared only with each other.
    if (want) {
      EXPECT_EQ(by_xpath, want) << css << " as " << s->XPath();
    }
    // The selector -x parses, but its XPath is refused, as an XML name cannot start with a hyphen.
    // That leaves no reference result to hold Select against.
    if (by_xpath != "invalid") {
      // The document is passed as a node, a cast libxml2 allows for because xmlDoc begins with the
      // same common fields as xmlNode.
      EXPECT_EQ(Ids(s->Select(reinterpret_cast<xmlNode*>(doc.get()))), by_xpath) << css << " as " << s->XPath();
    }
  }
}

// A page as a browser builds it, for the pseudo-classes that read forms, languages and content.
constexpr const char* kForms = R"(<!DOCTYPE html><html lang="en"><head><title id="t">T</title></head><body id="b">
<div id="d1"><h2 id="h1">A</h2><p id="p1">x</p><p id="p2"></p><span id="s1"><!-- c --></span><p id="p3"> </p><h2 id="h2">B</h2></div>
<section id="sec" lang="fr-CA"><p id="p4" lang="DE">de</p><p id="p5">fr</p><em id="e1">e</em></section>
<form id="f"><input id="i1" type="checkbox" checked><input id="i2" type="RADIO" checked><input id="i3" type="text" checked><input id="i4" disabled>
<select id="sel"><optgroup id="g1" disabled><option id="o1">1</option></optgroup><option id="o2" selected>2</option><option id="o3" disabled>3</option></select>
<fieldset id="fs" disabled><legend id="lg1"><input id="i5"></legend><legend id="lg2"><input id="i6"></legend><textarea id="ta"></textarea></fieldset>
<button id="bt">b</button></form>
<a id="a1" href="/x">x</a><a id="a2">no</a><map id="m"><area id="ar" href="/y"></map><b id="q" title='it&#39;s "x"'>q</b>
<ul id="u"><li id="l1" title="FooBar">1</li><li id="l2" title="foo bar">2</li><li id="l3" class="foo:bar">3</li><li id="123" data-v="&eacute;">4</li></ul>
</body></html>)";

// Unlike the test above, this one holds Select directly against the written list, because some of
// these selectors have no XPath that plain libxml2 can evaluate.
TEST(CssSelectorTest, SelectorsLevelThreeHasFlagsAndEscapes) {
  auto page = ParseHtmlPage(kForms);
  ASSERT_TRUE(page.ok()) << page.status().message();
  // A borrowed pointer: page owns the tree and has to outlive each use of doc.
  xmlDoc* doc = page->get();
  // Several rows turn on one detail of the page. The input i5 stays enabled inside the disabled
  // fieldset because it sits in the first legend, while i6 in the second legend is disabled.
  // Option o1 is disabled through its optgroup. The checked attribute on the text input i3 does
  // not make it :checked. :lang(fr) takes fr-CA from the section for p5 and e1, but p4 overrides
  // it with DE. In "#\31 23" the escape is hex 31, the digit 1, and the space only ends it, so the
  // id is 123.
  const std::pair<const char*, const char*> cases[] = {
      // structure
      {":root", "?"},
      {"p:empty", "p2"},
      {"div :empty", "p2 s1"},
      {"form :empty", "i1 i2 i3 i4 i5 i6 ta"},
      {"h2:first-of-type", "h1"},
      {"h2:last-of-type", "h2"},
      {"em:only-of-type", "e1"},
      {"p:nth-last-of-type(1)", "p3 p5"},
      {"#d1 > :nth-last-child(2)", "p3"},
      {"li:nth-last-child(-n+2)", "l3 123"},
      {"li:nth-last-child(odd)", "l2 123"},
      // of the element's own type (XPath 1.0 has no way to name it: matched on the tree only)
      {"#d1 > :first-of-type", "h1 p1 s1"},
      {"#d1 > :last-of-type", "s1 p3 h2"},
      {"section > :only-of-type", "e1"},
      {"#d1 > :nth-of-type(2)", "p2 h2"},
      {"#d1 > *:nth-last-of-type(2)", "h1 p2"},
      // forms, links, languages
      {":checked", "i1 i2 o2"},
      {":disabled", "i4 g1 o1 o3 fs i6 ta"},
      {":enabled", "i1 i2 i3 sel o2 i5 bt"},
      {":link", "a1 ar"},
      {"a:not(:link)", "a2"},
      {":lang(fr)", "sec p5 e1"},
      {":lang(fr-CA)", "sec p5 e1"},
      {":lang(\"de\")", "p4"},
      {"p:lang(en)", "p1 p2 p3"},
      {"p:lang(e)", ""},
      // :has and relative selectors
      {"div:has(> h2)", "d1"},
      {"div:has(em)", ""},
      {"section:has(> p + em)", "sec"},
      {"section:has(+ form)", "sec"},
      {"p:has(~ h2)", "p1 p2 p3"},
      {"li:has(~ li[title])", "l1"},
      {":has(> legend > input)", "fs"},
      {"ul:has(li:nth-child(4), .nothing)", "u"},
      {"body > :has(option[selected])", "f"},
      {"select:has(optgroup option)", "sel"},
      {"h2:has(+ p ~ h2)", "h1"},
      {":has(+ map) + map", "m"},
      // :not with universal, namespaced and compound arguments; namespace prefixes
      {"li:not(*|*)", ""},
      {"li:not(|li)", "l1 l2 l3 123"},
      {"|li", ""},
      {"*|li.foo\\:bar", "l3"},
      {"li:not([title])", "l3 123"},
      {"p:not(p#p1)", "p2 p3 p4 p5"},
      {"[*|title=FooBar]", "l1"},
      {"[|title=FooBar]", "l1"},
      // comments
      {"div/* c */ > /**/h2", "h1 h2"},
      {"p/**/#p1", "p1"},
      {"ul /*x*/ li:first-child /* end", "l1"},
      {"[title='/* no comment */']", ""},
      // the i and s flags
      {"[title^='foo' i]", "l1 l2"},
      {"[title='foobar' i]", "l1"},
      {"[title='FooBar' s]", "l1"},
      {"[title='foobar' s]", ""},
      {"[title='foobar']", ""},
      {"[title~=BAR i]", "l2"},
      {"[title$=BAR i]", "l1 l2"},
      {"[title*=OB I]", "l1"},
      {"[type=radio i]", "i2"},
      {"[type=radio]", ""},
      {"[lang|=de i]", "p4"},
      // escapes
      {".foo\\:bar", "l3"},
      {"#\\31 23", "123"},
      {"#\\31 \\32 3", "123"},
      {"[data-v=\"\\e9\"]", "123"},
      {"[data-v='\\0000e9']", "123"},
      {"[data-v=\\E9]", "123"},
      {"[data-v=\"\\\xc3\xa9\"]", "123"},
      {"[title='foo\\20 bar']", "l2"},
      {"[title=\"Foo\\\nBar\"]", "l1"},
      {"[title=\"it's \\\"x\\\"\"]", "q"},
      {"[title=it\\'s\\ \\\"x\\\"]", "q"},
  };
  for (auto [css, want] : cases) {
    auto s = CssSelector::Parse(css);
    ASSERT_TRUE(s.ok()) << css << ": " << s.status().message();
    EXPECT_EQ(Ids(s->Select(reinterpret_cast<xmlNode*>(doc))), want) << css;
    const std::string by_xpath = ByXPath(doc, s->XPath());
    // The XPath comparison is skipped only when the expression is invalid and also holds
    // current(), an XSLT function that plain XPath evaluation does not know. An invalid expression
    // without current() still fails the test.
    if (by_xpath != "invalid" || s->XPath().find("current()") == std::string::npos) {
      EXPECT_EQ(by_xpath, want) << css << " as " << s->XPath();
    }
  }
  const std::pair<const char*, const char*> refused[] = {
      {"p:hover", "the pseudo-class :hover is not supported at offset 7"},
      {"html|p", "the namespace prefix \"html\" is not declared at offset 0"},
      {"[svg|href]", "the namespace prefix \"svg\" is not declared at offset 4"},
      {"[a=b x]", "\"]\" is missing at offset 5"},
      {":not(:not(p))", ":not cannot hold :not at offset 9"},
      {":has(:has(a))", ":has cannot hold :has at offset 9"},
      {"p:not(p a)", ":not holds one compound selector at offset 8"},
      {"[a='x\ny']", "an attribute value holds a line break at offset 5"},
      {"[a='x]", "an attribute value is not closed at offset 6"},
      {"p:lang()", "invalid argument of :lang at offset 8"},
      {"div/**/p", "unexpected \"p\" at offset 7"},
      {"a:has()", "unexpected \")\" at offset 6"},
  };
  for (auto [css, why] : refused) {
    auto s = CssSelector::Parse(css);
    // A selector that is wrongly accepted yields "parsed", so the failure output says so instead
    // of reading a message that is not there.
    EXPECT_EQ(s.ok() ? std::string("parsed") : s.status().message(), why) << css;
  }
}

}  // namespace
}  // namespace vireon::apps::web
