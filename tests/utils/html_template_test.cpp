/*
 * Renders small templates against one JSON document and compares the text with what is expected.
 * Values come out HTML-escaped; a section repeats its body for each array element or runs once for
 * true, while an empty array, false or a missing name drops it. Unbalanced sections and an
 * unclosed tag must give an error status.
 */
#include "utils/html_template.h"

#include <gtest/gtest.h>

namespace vireon::utils {
namespace {

TEST(HtmlTemplate, RendersEscapedValuesAndSections) {
  const json::Json data = {
      {"Title", "<script>alert('x')</script> & co"},
      {"Members", {"ann", "b\"en"}},
      {"Details", {{{"User", "ann"}, {"Result", "Yes"}}, {{"User", "<ben>"}, {"Result", "No"}}}},
      {"Empty", json::Json::array()},
      {"Count", 3},
      {"On", true},
      {"Off", false},
  };
  struct Case {
    std::string tpl, want;
  } cases[] = {
      {"<h1>{{Title}}</h1>", "<h1>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co</h1>"},
      {"{{#Members}}[{{.}}]{{/Members}}", "[ann][b&quot;en]"},
      {"{{#Details}}{{User}}={{Result}};{{/Details}}", "ann=Yes;&lt;ben&gt;=No;"},
      {"a{{#Empty}}never {{Title}}{{/Empty}}b", "ab"},
      {"{{#On}}on{{/On}}{{#Off}}off{{/Off}}{{#Missing}}x{{/Missing}}", "on"},
      {"{{ Count }} {{Unknown}}.", "3 ."},
      {"{{#Details}}{{Count}}{{/Details}}", "33"},  // outer names reach into a section
  };
  for (const auto& c : cases) {
    auto got = RenderHtmlTemplate(c.tpl, data);
    // ASSERT ends the test here, because the next line dereferences a result that holds text only
    // when ok.
    ASSERT_TRUE(got.ok()) << c.tpl << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.tpl;
  }
  for (std::string bad : {"{{#Members}}x", "x{{/Members}}", "{{Title", "{{#A}}{{/B}}"}) {
    EXPECT_FALSE(RenderHtmlTemplate(bad, data).ok()) << bad;
  }
}

}  // namespace
}  // namespace vireon::utils
