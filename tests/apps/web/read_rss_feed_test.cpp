/*
 * Runs the "read-rss-feed" node in two stages: its constructor, which checks the parameters, and
 * Run, which reads the feed. Feeds reach it as a URL on a local fake server or as the XML text
 * itself. Both routes must give the same parsed items, and failures must leave the output null
 * with a "parse feed error:" message.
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

Constructor RssFeedRow() { return RowOf(web::WebApps(), "read-rss-feed"); }

constexpr const char* kRss = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>T</title>
<item><title>a</title><link>http://x.example/a</link></item>
<item><title>b</title><link>http://x.example/b</link></item></channel></rss>)";

TEST(ReadRssFeed, ConstructorMessages) {
  EXPECT_EQ(RssFeedRow()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  struct Case {
    Json params;
    std::string error;
  };
  // A second parameter gives the same message as no parameters, even with a usable "feed" beside
  // it. A single parameter gets past that and fails on its value: text that is no feed, another
  // key, or a number.
  const Case cases[] = {
      {{{"feed", "http://x.example/f"}, {"more", 1}}, "invalid parameters, rss feed is required"},
      {Json::object(), "invalid parameters, rss feed is required"},
      {{{"feed", " abc "}}, "App Name:node one,Template: read-rss-feed,error:invalid feed value"},
      {{{"url", "http://x.example/f"}}, "App Name:node one,Template: read-rss-feed,error:invalid feed value"},
      {{{"feed", 12345}}, "App Name:node one,Template: read-rss-feed,error:invalid feed value"},
      {{{"feed", "http://x.example/f"}}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildError(RssFeedRow(), Describe("read-rss-feed", c.params)), c.error) << c.params;
}

TEST(ReadRssFeed, FeedsFromAServerOrAsText) {
  FakeHttpServer server([](const HttpRequest& r) {
    if (r.path == "/rss") return HttpResponse{200, {}, kRss};
    if (r.path == "/moved") return HttpResponse{301, {{"Location", "/rss"}}, ""};
    if (r.path == "/page") return HttpResponse{200, {}, "<html><body>no feed</body></html>"};
    return HttpResponse{404, {}, "none"};
  });
  struct Case {
    std::string feed;
    std::string error;
  };
  // Each error is only the start of the expected message, because what follows "parse feed error:"
  // for a refused connection is not fixed here. An empty error means that the feed must parse.
  const Case cases[] = {
      {server.Url("/rss"), ""},
      {server.Url("/moved"), ""},
      {std::string("  ") + kRss + "\n", ""},
      {server.Url("/gone"), "parse feed error:http error: 404"},
      {server.Url("/page"), "parse feed error:Failed to detect feed type"},
      {"http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort()) + "/f", "parse feed error:"},
  };
  for (const Case& c : cases) {
    auto node = Build(RssFeedRow(), Describe("read-rss-feed", {{"feed", c.feed}}));
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.error.message().starts_with(c.error)) << c.feed << ": " << r.error.message();
      EXPECT_TRUE(r.output.is_null());
      continue;
    }
    ASSERT_TRUE(r.error.ok()) << c.feed << ": " << r.error.message();
    EXPECT_EQ(r.output["feedType"], "rss");
    EXPECT_EQ(r.output["feedVersion"], "2.0");
    ASSERT_EQ(r.output["items"].size(), 2u);
    EXPECT_EQ(r.output["items"][0]["title"], "a");
    EXPECT_EQ(r.output["items"][1]["link"], "http://x.example/b");
  }
  // "/rss", "/gone" and "/page" cost one request each and "/moved" costs two, itself and the
  // redirect to "/rss", which makes 5. The closed port never reaches this server.
  EXPECT_EQ(server.requests().size(), 5u) << "the text feed is not fetched";
}

}  // namespace
}  // namespace vireon::apps::testing
