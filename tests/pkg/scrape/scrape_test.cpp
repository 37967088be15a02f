/*
 * Serves small HTML pages from a fake server on loopback and checks the preview that Scrape builds
 * from them. A test fills pages_ by path, Get scrapes one address, and the checks read the
 * returned Preview or the server's list of requests. Pages are looked up when a request comes in,
 * so they can be added while the server runs.
 */
#include "pkg/scrape/scrape.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_http.h"

namespace vireon::pkg::scrape {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

class ScrapeTest : public ::testing::Test {
 protected:
  ScrapeTest()
      : server_([this](const HttpRequest& r) {
          auto it = pages_.find(r.path);
          // A path without a page gets a 404 that still has a title, which the "/missing" check
          // relies on.
          if (it == pages_.end()) return HttpResponse{404, {{"Content-Type", "text/html"}}, "<title>Missing</title>"};
          return it->second;
        }) {}
  // A failed scrape is recorded and gives an empty Document, so the checks after it still run.
  Document Get(const std::string& path, int64_t fetches = 1) {
    auto doc = Scrape(server_.Url(path), fetches, 5000);
    EXPECT_TRUE(doc.ok()) << doc.status().message();
    return doc.ok() ? *doc : Document{};
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Declared before server_, so it is built earlier and destroyed later than the server whose
  // handler reads it.
  std::map<std::string, HttpResponse> pages_;
  FakeHttpServer server_;
};

TEST_F(ScrapeTest, MetadataAndWhereTheWalkEnds) {
  pages_["/full"] = {200, {}, R"(<html><head><title>T</title>
      <meta name="description" content="D"><meta property="og:image" content="/i.png">
      <link rel="icon" href="/ico.png"></head><body><meta property="og:title" content="late"></body></html>)"};
  // The image is made absolute with the page's host, while the icon stays as the href was written.
  Document full = Get("/full");
  EXPECT_EQ(full.Preview.Title, "T") << "the walk ends at the body tag";
  EXPECT_EQ(full.Preview.Description, "D");
  EXPECT_EQ(full.Preview.Icon, "/ico.png");
  EXPECT_EQ(full.Preview.Images, std::vector<std::string>{"http://" + Host() + "/i.png"});

  pages_["/partial"] = {200, {}, R"(<html><head><title>T</title></head><body>
      <meta property="og:description" content="late"></body></html>)"};
  EXPECT_EQ(Get("/partial").Preview.Description, "late") << "without an image the page is read to its end";

  pages_["/images"] = {200, {}, R"(<html><body><img src="/a.png"><img src="http://x.test/b.png">
      <meta property="og:image" content="http://x.test/og.png"><img src="/c.png"></body></html>)"};
  // The og:image replaces the two images found before it, and an img after it is added: a.png and
  // b.png go, c.png stays.
  EXPECT_EQ(Get("/images").Preview.Images,
            (std::vector<std::string>{"http://x.test/og.png", "http://" + Host() + "/c.png"}));

  // An empty title doesn't count as found, so the next one is taken.
  pages_["/titles"] = {200, {}, "<html><head><title></title><title>Second</title></head></html>"};
  EXPECT_EQ(Get("/titles").Preview.Title, "Second");

  pages_["/bare"] = {200, {}, "<html><body><p>nothing</p></body></html>"};
  // With no metadata the name, icon and link are made from the address itself.
  Document bare = Get("/bare");
  EXPECT_EQ(bare.Preview.Name, Host());
  EXPECT_EQ(bare.Preview.Icon, "http://" + Host() + "/favicon.ico");
  EXPECT_EQ(bare.Preview.Link, server_.Url("/bare"));
  EXPECT_EQ(bare.Preview.Title, "");
  EXPECT_TRUE(bare.Preview.Images.empty());

  EXPECT_EQ(Get("/missing").Preview.Title, "Missing") << "a 404 page is parsed like any other";
}

TEST_F(ScrapeTest, CanonicalLinksAreFollowedOnlyWhileFetchesRemain) {
  pages_["/c"] = {200, {}, R"(<html><head><title>Here</title><link rel="canonical" href="/real"></head><body></body></html>)"};
  pages_["/real"] = {200, {}, "<html><head><title>Real</title></head><body></body></html>"};
  pages_["/self"] = {200, {}, "<html><head><title>Self</title><link rel=\"canonical\" href=\"" +
                                  server_.Url("/self") + "\"></head><body></body></html>"};
  // The page itself uses one fetch, so following its canonical link takes two.
  EXPECT_EQ(Get("/c", 1).Preview.Title, "Here");
  EXPECT_EQ(Get("/c", 2).Preview.Title, "Real");
  EXPECT_EQ(Get("/c", 2).Preview.Link, server_.Url("/real"));
  // A canonical link to the page itself isn't fetched again, although two fetches remain.
  EXPECT_EQ(Get("/self", 3).Preview.Title, "Self");
  EXPECT_EQ(server_.requests().size(), 6u) << "1, 2, 2 and 1 fetches";
}

TEST_F(ScrapeTest, PagesArriveInUtf8) {
  // Byte E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8. The next page names its charset in a
  // meta tag, and the third declares none.
  pages_["/latin1"] = {200, {{"Content-Type", "text/html; charset=ISO-8859-1"}}, "<title>Caf\xE9</title>"};
  EXPECT_EQ(Get("/latin1").Preview.Title, "Caf\xC3\xA9");
  pages_["/meta"] = {200, {}, "<meta charset=\"windows-1251\"><title>\xCF\xF0\xE8\xE2\xE5\xF2</title>"};
  EXPECT_EQ(Get("/meta").Preview.Title, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  pages_["/sniffed"] = {200, {}, "<title>Caf\xC3\xA9</title>"};
  EXPECT_EQ(Get("/sniffed").Preview.Title, "Caf\xC3\xA9");
  // The byte-order mark wins over the charset in the header and is removed from the text. An
  // unknown charset is an error and not a guess.
  EXPECT_EQ(*ConvertUTF8("\xEF\xBB\xBFok", "text/html; charset=latin1"), "ok");
  EXPECT_FALSE(ConvertUTF8("x", "text/html; charset=no-such-set").ok());
}

}  // namespace
}  // namespace vireon::pkg::scrape
