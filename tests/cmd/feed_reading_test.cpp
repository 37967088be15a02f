// Feeds as blogs write them, read through the server: a test run of an "rss-trigger" outputs
// every item it reads (it remembers nothing), and "read-rss-feed" gives links resolved against
// the feed's own address. On both engines.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/api_calls.h"
#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/fake_http.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::FakeHttpServer;

// Two items of one link, two without a link of one title, relative links and an atom:link
// with no text after the channel's link, as most blog feeds have.
constexpr const char* kBlog = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom"><channel>
<title>blog</title><link>https://blog.example/</link><atom:link rel="self" href="feed.xml"/>
<item><title>a</title><link>posts/1</link><description>&lt;img src="img/1.png"&gt; one</description></item>
<item><title>a again</title><link>posts/1</link></item>
<item><title>untitled</title></item>
<item><title>untitled</title></item>
</channel></rss>)";

class FeedReading : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    feeds_ = testing::ServeOne("/blog/feed.xml", "application/rss+xml", kBlog);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = std::make_unique<ApiCalls>(*server_, "alice");
  }
  // The first output of `node` in a test run of the two nodes, once the run has ended.
  Json TestRun(const std::string& first, const std::string& second, const std::string& node) {
    Json run = alice_->TestRunEnded(GetParam(), first + "," + second);
    EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
    const Json rt = ApiCalls::Runtime(run, node);
    return rt.is_object() && rt["output"].is_array() && !rt["output"].empty() ? rt["output"][0] : Json();
  }

  std::unique_ptr<FakeHttpServer> feeds_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiCalls> alice_;
};

TEST_P(FeedReading, ATestRunOfATriggerOutputsEveryItemEachTime) {
  const std::string params =
      Json{{"feeds", feeds_->Url("/blog/feed.xml")}, {"expr", "0 0 0 1 1 *"}, {"opml", ""}, {"only_today", false}}
          .dump();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Json out = TestRun(Node("t", "rss-trigger", "e", params), Node("e", "do-nothing"), "t");
    ASSERT_TRUE(out.is_array()) << out.dump();
    std::string titles;
    for (const Json& m : out) titles += m.value("Title", std::string()) + ";";
    EXPECT_EQ(titles, "a;a again;untitled;untitled;");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].value("Link", std::string()), feeds_->Url("/blog/posts/1"));
    EXPECT_EQ(out[0].value("FeedLink", std::string()), "https://blog.example/");
    EXPECT_EQ(out[0].value("ImgUrl", std::string()), feeds_->Url("/blog/img/1.png"));
  }
}

TEST_P(FeedReading, LinksAreResolvedAgainstTheFeedsAddress) {
  Json out = TestRun(Node("s", "start-trigger", "r"),
                     Node("r", "read-rss-feed", "", Json{{"feed", feeds_->Url("/blog/feed.xml")}}.dump()), "r");
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_EQ(out.value("link", std::string()), "https://blog.example/");
  EXPECT_EQ(out.value("feedLink", std::string()), feeds_->Url("/blog/feed.xml"));
  ASSERT_TRUE(out["items"].is_array() && out["items"].size() == 4u) << out.dump();
  const Json& first = out["items"][0];
  EXPECT_EQ(first.value("link", std::string()), feeds_->Url("/blog/posts/1"));
  EXPECT_EQ(first.value("description", std::string()),
            "<img src=\"" + feeds_->Url("/blog/img/1.png") + "\"> one");
}

INSTANTIATE_TEST_SUITE_P(Engines, FeedReading, ::testing::Values("standard", "fast"));

}  // namespace
}  // namespace vireon::cmd
