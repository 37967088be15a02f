/*
 * Runs the html-extract node against a local fake HTTP server and compares its output rows or
 * error texts. The fixture serves fixed pages by path, and its Run builds a node from a URL and an
 * extract map, then executes it. Each entry of that map names a field and gives a css or xpath
 * selector with a value form, and the matches of the fields are lined up into rows. Faults in the
 * configuration are tested separately through BuildError, which needs no server.
 */
#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/web/web.h"
#include "testing/fake_http.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// Looks the node up by name in the table of web apps, so the tests need not name the class behind
// it.
Constructor HtmlExtractRow() { return RowOf(web::WebApps(), "html-extract"); }

// The elements that the selector cases expect carry ids, because the fixture's Ids reads "@id"
// from each match. The paragraph p3 is the fourth element child of d1, after p1, p2 and s1, which
// is why "div :nth-child(4) a" gives a2 a3.
constexpr const char* kExtractPage = R"(<html><head><title id="t">T</title></head><body id="b">
<div id="d1" class="box main" data-k="alpha-beta" lang="en-US">
  <p id="p1" class="x">one <a id="a1" href="/1">l1</a></p>
  <p id="p2">two</p>
  <span id="s1" title="it's"></span>
  <p id="p3" class="x y"><a id="a2" href="/2" rel="next">l2</a><a id="a3">l3</a></p>
</div>
<ul id="u"><li id="l1">1</li><li id="l2">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
<div id="d2"><em id="e1">only</em></div>
</body></html>)";

// Three headings with a link each let fields line up into three rows. The third link has no href,
// which shows how a missing attribute is treated, and the div has both data-id and data so that
// the two names can be told apart.
constexpr const char* kHeadings = R"(<html><body>
<h2>First <a href="/a">A</a></h2><h2>Second <a href="/b">B</a></h2><h2>Third <a>C</a></h2>
<div data-id="7" data="d"><b>bold</b> text</div></body></html>)";

// Parsed as a browser does: the paragraph ends before the table, "foo" goes before it.
constexpr const char* kHtml5 =
    "<!DOCTYPE html><p id=\"p\">a<table id=\"tb\">foo<tr><td id=\"c\">x</td></tr></table>"
    "<div id=\"d\" data-\xe4\xb8\xad\xe6\x96\x87=\"V\"><span id=\"s1\"></span><span id=\"s2\">t</span></div>";

// GoogleTest makes a new fixture for each test, so each one gets a server of its own.
class HtmlExtractTest : public ::testing::Test {
 protected:
  HtmlExtractTest()
      : server_([](const HttpRequest& r) {
          if (r.path == "/page") return HttpResponse{200, {}, kExtractPage};
          if (r.path == "/headings") return HttpResponse{200, {}, kHeadings};
          if (r.path == "/html5") return HttpResponse{200, {}, kHtml5};
          // Sends the client on to /headings, so a test that asks for /moved gets rows only if the
          // node follows redirects.
          if (r.path == "/moved") return HttpResponse{301, {{"Location", "/headings"}}, ""};
          // The body matters too: RunFailures expects it at the end of the node's error text.
          return HttpResponse{404, {}, "no such page"};
        }) {}

  // The extract map is passed as JSON text, because the node takes it as a string setting and
  // parses it itself. If no node could be built, a default result is returned instead of calling
  // Run on null.
  base::RunResult Run(const std::string& path, const Json& extract) {
    auto node = Build(HtmlExtractRow(), Describe("html-extract", {{"url", server_.Url(path)},
                                                                  {"type", "html"},
                                                                  {"extract", extract.dump()}}));
    return node ? node->Run() : base::RunResult{};
  }
  // The ids a CSS selector matches on kExtractPage, in order; or the run's error.
  std::string Ids(const std::string& css) {
    // With a single field there is one row per match, so the rows give the matched ids in order.
    auto r = Run("/page", {{"m", {{"css", css}, {"value", "@id"}}}});
    // Returning the error as text lets one string comparison serve both the good selectors and the
    // refused ones.
    if (!r.error.ok()) return r.error.message();
    std::string out;
    for (const Json& row : r.output) {
      if (!out.empty()) out += ' ';
      out += row["m"].get<std::string>();
    }
    return out;
  }

  FakeHttpServer server_;
};

TEST_F(HtmlExtractTest, CssSelectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"p", "p1 p2 p3"},
      {"#u > *", "l1 l2 l3 l4 l5"},
      {"#p2", "p2"},
      {".x", "p1 p3"},
      {"p.x.y", "p3"},
      {"div p a", "a1 a2 a3"},
      {"P > A", "a1 a2 a3"},
      {"p + span", "s1"},
      {"p ~ p", "p2 p3"},
      {"a[href]", "a1 a2"},
      {"[rel=next]", "a2"},
      {"[class~=y]", "p3"},
      {"[lang|=en]", "d1"},
      {"[href^='/']", "a1 a2"},
      {"[data-k$=beta]", "d1"},
      {"[data-k*=\"ha-b\"]", "d1"},
      {"[title=\"it's\"]", "s1"},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"em:only-child", "e1"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(even)", "l2 l4"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(3)", "l3"},
      {"p:nth-of-type(2)", "p2"},
      {"p:nth-of-type(3)", "p3"},
      {"p:not(.x)", "p2"},
      {"li:not(:first-child):not(:last-child)", "l2 l3 l4"},
      {"em, span", "s1 e1"},
      {"head title", "t"},
      {"div :nth-child(4) a", "a2 a3"},
      {"body > div:nth-child(1) p", "p1 p2 p3"},
  };
  for (auto [css, want] : cases) EXPECT_EQ(Ids(css), want) << css;
  for (const char* bad : {"p:hover", "a::before", "p[", "div >", "p:nth-child(x)",
                          "p:not(p a)", "", "p,,a"}) {
    // rfind with position 0 can match only at the start, so this tests for a prefix, and the
    // reason after the colon may vary. For the empty selector the expected text has two spaces
    // after "field:m".
    EXPECT_EQ(Ids(bad).rfind(std::string("field:m ") + bad + " is not a supported CSS selector:", 0), 0u)
        << bad << " -> " << Ids(bad);
  }
}

// Shows that the node reads the tree a browser would build, not the nesting as typed, and that the
// selectors work on that tree.
TEST_F(HtmlExtractTest, TheHtml5TreeAndItsSelectors) {
  struct Case {
    const char* css;
    // Becomes the field's "value" entry: "@id" reads an attribute, "string(.)" the text and
    // "node()" the inner markup.
    const char* form;
    const char* want;  // the values, " " between rows; or the run's error
  };
  // The body text "afooxt" is a from the paragraph, foo moved out of the table, x from the cell
  // and t from s2. The list "span:empty, td:only-of-type" gives c before s1, in document order and
  // not in the order of the selectors. In "#\73 2" hex 73 is the letter s, so the id is s2.
  const Case cases[] = {
      {"p table", "@id", "field:m can not find matched elements"},
      {"body > table > tbody > tr > td", "@id", "c"},
      {"body", "string(.)", "afooxt"},
      {"body", "node()",
       "<p id=\"p\">a</p>foo<table id=\"tb\"><tbody><tr><td id=\"c\">x</td></tr></tbody></table>"
       "<div id=\"d\" data-\xe4\xb8\xad\xe6\x96\x87=\"V\"><span id=\"s1\"></span><span id=\"s2\">t</span></div>"},
      {"[data-\xe4\xb8\xad\xe6\x96\x87=v i]", "@id", "d"},
      {"#d > :first-of-type", "@id", "s1"},
      {"span:empty, td:only-of-type", "@id", "c s1"},
      {"div:has(> span:empty + span)", "@id", "d"},
      {":root > body > :nth-last-child(2)", "@id", "tb"},
      {"#\\73 2", "string(.)", "t"},
  };
  for (const Case& c : cases) {
    auto r = Run("/html5", {{"m", {{"css", c.css}, {"value", c.form}}}});
    std::string got;
    if (!r.error.ok()) {
      got = r.error.message();
    } else {
      for (const Json& row : r.output) got += (got.empty() ? "" : " ") + row["m"].get<std::string>();
    }
    EXPECT_EQ(got, c.want) << c.css;
  }
}

TEST_F(HtmlExtractTest, RowsFromFieldsAndConstants) {
  // Three ways to fill a column: text found by css, an attribute found by xpath, and the plain
  // value "web", which is none of the special forms and is repeated in each row.
  auto r = Run("/moved", {{"title", {{"css", "h2"}, {"value", "string(.)"}}},
                          {"link", {{"xpath", "//h2/a"}, {"value", "@href"}}},
                          {"source", {{"css", "h2"}, {"value", "web"}}}});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, Json::parse(R"([{"title":"First A","link":"/a","source":"web"},
      {"title":"Second B","link":"/b","source":"web"},{"title":"Third C","link":"","source":"web"}])"))
      << "xpath adds an empty text for a missing attribute";
  // Compares the value forms on one row: "node()" gives the markup inside the element, while "."
  // includes the element's own tag.
  auto forms = Run("/headings", {{"inner", {{"css", "div"}, {"value", "node()"}}},
                                 {"outer", {{"css", "b"}, {"value", "."}}},
                                 {"data", {{"css", "div"}, {"value", "@data-id"}}}});
  ASSERT_TRUE(forms.error.ok()) << forms.error.message();
  EXPECT_EQ(forms.output, Json::parse(R"([{"inner":"<b>bold</b> text","outer":"<b>bold</b>","data":"d"}])"))
      << "the attribute name stops at the first character outside \\w";
  // A lone field with a constant value is no error, but it makes no rows either, and the output
  // stays null.
  auto constants = Run("/headings", {{"a", {{"css", "h2"}, {"value", "x"}}}});
  EXPECT_TRUE(constants.error.ok());
  EXPECT_TRUE(constants.output.is_null());
}

TEST_F(HtmlExtractTest, RunFailures) {
  struct Case {
    std::string path;
    Json extract;
    std::string error;
  };
  // In the first case "h2" gives three titles, but "h2 a" with "@href" gives two links, since the
  // css form skips the link without href. Columns of 3 and 2 cannot be lined up, so the run fails.
  // With xpath the same gap is filled by an empty text, as the test above shows.
  const Case cases[] = {
      {"/headings", {{"title", {{"css", "h2"}, {"value", "string(.)"}}}, {"link", {{"css", "h2 a"}, {"value", "@href"}}}},
       "the element size of fields is not equal:{\"link\":2,\"title\":3}\n"},
      {"/headings", {{"x", {{"xpath", "//h2["}, {"value", "."}}}}, "field:x xpathnot a valid XPath expression"},
      {"/headings", {{"x", {{"css", "table"}, {"value", "."}}}}, "field:x can not find matched elements"},
      {"/gone", Json::object(), server_.Url("/gone") + " status code==404, not 200, response:no such page"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.path, c.extract).error.message(), c.error) << c.extract.dump();
  // Here no server is expected to answer, so the failure comes from the connection and not from a
  // status code.
  auto node =
      Build(HtmlExtractRow(),
            Describe("html-extract",
                     {{"url", "http://127.0.0.1:1/"}, {"type", "html"}, {"extract", "{}"}}));
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(node->Run().error.message().find("onnect"), std::string::npos);
}

// These faults are found while the node is being built, before any request is made.
TEST_F(HtmlExtractTest, CheckTexts) {
  const std::string app = "App Name:node one,Template: html-extract,error:";
  // The raw string needs its own delimiter J, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string demo =
      R"J({"title":{"css":".sidebar-reviews article .content-block","value":"string(.)"},"url":{"css":".sidebar-reviews article .content-block a","value":"@href"}} or {"title":{"xpath":"//div","value":"string(.)"},"url":{"xpath":"//a","value":"@href"}})J";
  struct Case {
    std::string type, extract, error;
  };
  // The checks follow the nesting: the type, then whether the text is JSON, then whether it is a
  // map, then each field. {"css":"p"} has one key and fails on the count, while
  // {"sel":"p","value":"."} has two and gets as far as the key name. An empty map is accepted.
  const Case cases[] = {
      {"text", "{}", "invalid type value, only html/json/xml is required"},
      {"html", "", "invalid extract json value"},
      {"json", "nope", "invalid extract json value"},
      {"xml", "[1]", "invalid json format, map is required not array"},
      {"html", R"({"a":[1]})", "invalid json format(key:a), map is required not array"},
      {"html", R"({"a":{"css":"p"}})",
       R"(invalid map field count, (css,value) or (xpath,value) is required, {"css":"p"})"},
      {"html", R"({"a":{"sel":"p","value":"."}})",
       "invalid key name:sel, only css and xpath is required, demo input: " + demo},
      {"html", "{}", ""},
  };
  for (const Case& c : cases) {
    // An empty error means that the build must succeed, so the common prefix is left off and the
    // expected text is empty.
    std::string want = c.error.empty() ? "" : app + c.error;
    EXPECT_EQ(BuildError(HtmlExtractRow(),
                         Describe("html-extract",
                                  {{"url", "u"}, {"type", c.type}, {"extract", c.extract}})),
              want)
        << c.extract;
  }
}

}  // namespace
}  // namespace vireon::apps::testing
