/*
 * Drives the RSS trigger against a local HTTP server: splitting the feed list, reading feeds and
 * OPML lists, and choosing which items to output. Items seen by a saved workflow are remembered in
 * the store that each test gets, so the order of runs within a test matters. A run without a
 * workflow outputs all it reads, and only_today filters on the process clock.
 */
#include "apps/trigger/rss_trigger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/logic/node_fixture.h"
#include "apps/trigger/trigger.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "utils/time_source.h"

namespace vireon::apps::trigger {
namespace {

using apps::testing::Build;
using apps::testing::Describe;
using base::Json;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

apps::testing::Constructor Row() { return apps::testing::RowOf(TriggerApps(), "rss-trigger"); }

TEST(RssTriggerFeeds, Splitting) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  // A comma followed by a blank separates, but one without a blank stays inside its piece when the
  // list is already split by blanks. Text that is itself an XML or JSON document is kept whole,
  // apart from blanks at its ends.
  const Case cases[] = {
      {"http://a http://b", V{"http://a", "http://b"}},
      {"http://a\nhttp://b\n", V{"http://a", "http://b"}},
      {"http://a;http://b", V{"http://a", "http://b"}},
      {"http://a,http://b", V{"http://a", "http://b"}},
      {"http://a, http://b,http://c", V{"http://a", "http://b,http://c"}},
      {"http://a", V{"http://a"}},
      {"", V{}},
      {"  <rss version=\"2.0\"><channel><title>a b, c</title></channel></rss>\n",
       V{"<rss version=\"2.0\"><channel><title>a b, c</title></channel></rss>"}},
      {"{\"version\": \"https://jsonfeed.org/version/1\", \"items\": []}",
       V{"{\"version\": \"https://jsonfeed.org/version/1\", \"items\": []}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFeeds(c.text), c.want) << c.text;
}

// An empty link or date leaves its element out. Two items with neither share the title "t ", which
// makes them indistinguishable to the trigger.
std::string Rss(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string doc = "<rss version=\"2.0\"><channel><title>" + title + "</title><link>http://site/" + title +
                    "</link><description>d</description>";
  for (const auto& [link, date] : items) {
    doc += "<item><title>t " + link + "</title>";
    if (!link.empty()) doc += "<link>" + link + "</link>";
    if (!date.empty()) doc += "<pubDate>" + date + "</pubDate>";
    doc += "</item>";
  }
  return doc + "</channel></rss>";
}

class RssTriggerTest : public apps::testing::StoreTest {
 protected:
  RssTriggerTest()
      : server_([this](const HttpRequest& r) -> HttpResponse {
          if (r.path == "/a") return {200, {}, Rss("A", {{"http://x/1", ""}, {"http://x/2", ""}})};
          if (r.path == "/b") return {200, {}, Rss("B", {{"http://x/3", ""}, {"http://x/1", ""}})};
          if (r.path == "/nolink") return {200, {}, Rss("N", {{"", ""}, {"", ""}})};
          if (r.path == "/dated") return {200, {}, dated_};
          return {404, {}, "none"};
        }) {}

  // The run's output links, sorted.
  std::vector<std::string> Links(const Json& params) {
    auto node = Build(Row(), Describe("rss-trigger", params));
    // The placeholder equals no expected list, so a failed build shows up as a mismatch.
    if (!node) return {"<no node>"};
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished && r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.output.is_array());
    std::vector<std::string> links;
    for (const Json& m : r.output) links.push_back(m["Link"].get<std::string>());
    // Sorting keeps the comparisons independent of the order in which feeds are read.
    std::sort(links.begin(), links.end());
    return links;
  }
  static Json Params(const std::string& feeds, const std::string& opml = "", bool only_today = false) {
    return {{"feeds", feeds}, {"expr", "0 */5 * * * *"}, {"opml", opml}, {"only_today", only_today}};
  }

  // Read when a request arrives, so a test can fill it after construction. It stands before the
  // server and so outlives it, as the handler reads it.
  std::string dated_;
  FakeHttpServer server_;
};

TEST_F(RssTriggerTest, ConstructorNeedsItsTexts) {
  EXPECT_EQ(Row()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  // Each text is first given as a number and then removed; both must stop the build.
  for (const char* key : {"feeds", "expr", "opml"}) {
    Json p = Params("http://a");
    p[key] = 5;
    EXPECT_EQ(apps::testing::BuildError(Row(), Describe("rss-trigger", p)),
              std::string("invalid parameter, ") + key + " should be a text");
    p.erase(key);
    EXPECT_NE(apps::testing::BuildError(Row(), Describe("rss-trigger", p)), "");
  }
}

TEST_F(RssTriggerTest, NewItemsOnceAcrossFeedsAndRuns) {
  // /b and /a sit inside a category outline, while /nolink is at the top level and is therefore
  // not fetched.
  const std::string opml = "<opml version=\"2.0\"><body><outline text=\"cat\"><outline xmlUrl=\"" + server_.Url("/b") +
                           "\"/><outline xmlUrl=\"" + server_.Url("/a") + "\"/></outline><outline xmlUrl=\"" +
                           server_.Url("/nolink") + "\"/></body></opml>";
  // The list repeats /a, names a feed that answers 404 and ends with "ab", which is no address;
  // none of these may fail the run.
  const std::string feeds = server_.Url("/a") + "\n" + server_.Url("/a") + "\n" + server_.Url("/gone") + "\nab\n";
  using V = std::vector<std::string>;
  EXPECT_EQ(Links(Params(feeds, opml)), (V{"http://x/1", "http://x/2", "http://x/3"}));
  // Each address once: /a, /gone and /b; top-level outlines give nothing.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(Links(Params(feeds, opml)), V{}) << "seen items are not output again";
  // A feed document given as its text.
  EXPECT_EQ(Links(Params(Rss("T", {{"http://x/9", ""}, {"http://x/1", ""}}))), V{"http://x/9"});
  // Items without a link are told apart by their title and time.
  EXPECT_EQ(Links(Params(server_.Url("/nolink"))), (V{""}));
  // The run before gave one entry for two items, as they share title and missing time. That key is
  // remembered too, so nothing is left now.
  EXPECT_EQ(Links(Params(server_.Url("/nolink"))), V{});
  // An OPML list that does not read contributes nothing.
  EXPECT_EQ(Links(Params("", "<opml")), V{});
}

TEST_F(RssTriggerTest, ATestRunOutputsEveryItemItReads) {
  const std::string twice = Rss("T", {{"http://x/1", ""}, {"http://x/1", ""}, {"", ""}, {"", ""}});
  struct Case {
    std::string feeds;
    size_t want;
  };
  const Case cases[] = {
      {twice, 4},                                             // one key twice in one feed
      {server_.Url("/a") + " " + server_.Url("/b"), 4},       // http://x/1 in both feeds
      {server_.Url("/nolink") + " " + server_.Url("/nolink"), 2},  // one address is fetched once
  };
  for (const Case& c : cases) {
    // The second round must give the same count, which shows that a test run neither remembers
    // items nor leaves out known ones.
    for (int round = 0; round < 2; ++round) {
      const base::AppData d = Describe("rss-trigger", Params(c.feeds));
      base::BaseApp unsaved = apps::testing::BaseOf(d, "u-1", "standard");
      // Workflow id 0 marks the run as belonging to no saved workflow, which turns off the filter
      // for repeated items, even within one feed.
      unsaved.WorkflowId = 0;
      auto node = Row()(&d, unsaved);
      ASSERT_TRUE(node.ok()) << node.status().message();
      base::RunResult r = (*node)->Run();
      ASSERT_TRUE(r.output.is_array());
      EXPECT_EQ(r.output.size(), c.want) << c.feeds << " round " << round << ": " << r.output.dump();
    }
  }
}

TEST_F(RssTriggerTest, OnlyTodayOnTheProcessClock) {
  // Noon UTC on 10 March 2026, one hour after the items dated "today" below.
  vireon::testing::FakeTimeSource clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours(12));
  utils::SetProcessTimeSource(&clock);
  // The second item was published today but updated on 5 March, and the update time decides, so it
  // is dropped. An item without any date passes.
  dated_ = "<rss version=\"2.0\"><channel><title>D</title>"
           "<item><link>http://d/today</link><pubDate>Tue, 10 Mar 2026 11:00:00 GMT</pubDate></item>"
           "<item><link>http://d/old-update</link><pubDate>Tue, 10 Mar 2026 11:00:00 GMT</pubDate>"
           "<atom:updated xmlns:atom=\"http://www.w3.org/2005/Atom\">2026-03-05T10:00:00Z</atom:updated></item>"
           "<item><link>http://d/last-week</link><pubDate>Tue, 03 Mar 2026 11:00:00 GMT</pubDate></item>"
           "<item><link>http://d/undated</link></item></channel></rss>";
  auto node = Build(Row(), Describe("rss-trigger", Params(server_.Url("/dated"), "", true)));
  base::RunResult r = node->Run();
  // The clock is a local object, so it is uninstalled before the first assertion that could leave
  // the test early.
  utils::SetProcessTimeSource(nullptr);
  std::vector<std::string> links;
  for (const Json& m : r.output) links.push_back(m["Link"]);
  EXPECT_EQ(links, (std::vector<std::string>{"http://d/today", "http://d/undated"}));
  ASSERT_FALSE(r.output.empty());
  const Json& first = r.output[0];
  EXPECT_EQ(first["Published"], "2026-03-10 11:00:00");
  // A missing update time is an empty text, not null.
  EXPECT_EQ(first["Updated"], "");
  EXPECT_EQ(first["FeedTitle"], "D");
  // These keys must exist even though the feed supplies hardly any of them, so later nodes can
  // refer to them.
  for (const char* key : {"FeedLink", "FeedDescription", "FeedAuthor", "Title", "Description", "ImgUrl", "ImgTitle"})
    EXPECT_TRUE(first.contains(key)) << key;
}

}  // namespace
}  // namespace vireon::apps::trigger
