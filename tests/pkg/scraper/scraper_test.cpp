/*
 * Scrapes pages from a fake loopback server and checks the previews, the conversion to UTF-8,
 * which further addresses are fetched, and the limits on size and time. Tests put responses in
 * pages_, and Get calls Scrape with a timeout of five seconds; tests about refusals and limits
 * call Scrape directly to see its error. The server's request list shows how many fetches were
 * made and for which paths. The last test needs no server and feeds a string straight to the
 * Tokenizer.
 */
#include "pkg/scraper/scraper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "pkg/scraper/html_tokens.h"
#include "testing/fake_http.h"

namespace vireon::pkg::scraper {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

class ScrapeTest : public ::testing::Test {
 protected:
  ScrapeTest()
      : server_([this](const HttpRequest& r) {
          auto it = pages_.find(r.path);
          // Answers any path that isn't in pages_, so a mistyped path shows up in a test as the
          // title "Missing".
          if (it == pages_.end()) return HttpResponse{404, {{"Content-Type", "text/html"}}, "<title>Missing</title>"};
          return it->second;
        }) {}
  // The fetch count covers the first page too, so the default of 1 follows no link found in the
  // page.
  Document Get(const std::string& path, int64_t fetches = 1) {
    auto doc = Scrape(server_.Url(path), fetches, {.timeout_ms = 5000});
    EXPECT_TRUE(doc.ok()) << doc.status().message();
    return doc.ok() ? *doc : Document{};
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // The server's handler reads this map, so it must outlive server_: members are destroyed in
  // reverse order of declaration.
  std::map<std::string, HttpResponse> pages_;
  FakeHttpServer server_;
};

TEST_F(ScrapeTest, MetadataAndWhereTheWalkEnds) {
  pages_["/full"] = {200, {}, R"(<html><head><title>T</title>
      <meta name="description" content="D"><meta property="og:image" content="/i.png">
      <link rel="icon" href="/ico.png"></head><body><meta property="og:title" content="late"></body></html>)"};
  // Title, description and image are all known when the body starts, so the walk stops there and
  // the later og:title can't replace "T".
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
  // Plain img addresses collected so far give way to the og:image, and later ones are appended
  // after it.
  EXPECT_EQ(Get("/images").Preview.Images,
            (std::vector<std::string>{"http://x.test/og.png", "http://" + Host() + "/c.png"}));

  pages_["/titles"] = {200, {}, "<html><head><title></title><title>Second</title></head></html>"};
  EXPECT_EQ(Get("/titles").Preview.Title, "Second");

  pages_["/bare"] = {200, {}, "<html><body><p>nothing</p></body></html>"};
  // Nothing in this page fills the preview, so these values come from the address; title and
  // images stay empty.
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
  EXPECT_EQ(Get("/c", 1).Preview.Title, "Here");
  EXPECT_EQ(Get("/c", 2).Preview.Title, "Real");
  EXPECT_EQ(Get("/c", 2).Preview.Link, server_.Url("/real"));
  // The link equals the address just fetched, so one request is enough even with three allowed.
  EXPECT_EQ(Get("/self", 3).Preview.Title, "Self");
  EXPECT_EQ(server_.requests().size(), 6u) << "1, 2, 2 and 1 fetches";
}

TEST_F(ScrapeTest, PagesArriveInUtf8) {
  pages_["/latin1"] = {200, {{"Content-Type", "text/html; charset=ISO-8859-1"}}, "<title>Caf\xE9</title>"};
  EXPECT_EQ(Get("/latin1").Preview.Title, "Caf\xC3\xA9");
  // The header says nothing about the charset here, so the meta tag decides: six windows-1251
  // bytes become six Cyrillic letters of two bytes each.
  pages_["/meta"] = {200, {}, "<meta charset=\"windows-1251\"><title>\xCF\xF0\xE8\xE2\xE5\xF2</title>"};
  EXPECT_EQ(Get("/meta").Preview.Title, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  pages_["/sniffed"] = {200, {}, "<title>Caf\xC3\xA9</title>"};
  EXPECT_EQ(Get("/sniffed").Preview.Title, "Caf\xC3\xA9");
  EXPECT_EQ(*ConvertUTF8("\xEF\xBB\xBFok", "text/html; charset=latin1"), "ok");
  EXPECT_FALSE(ConvertUTF8("x", "text/html; charset=no-such-set").ok());
}

TEST_F(ScrapeTest, FragmentFormsAndFetchCounts) {
  // The keys include the query, as the handler looks up the path together with it. The & of the
  // fragment is sent as %26, so "key=a&b" stays one value.
  pages_["/ajax?_escaped_fragment_=key=a%26b"] = {200, {}, "<html><head><title>Escaped</title></head><body></body></html>"};
  pages_["/asks"] = {200, {}, R"(<html><head><meta name="fragment" content="!"><title>Asks</title></head><body></body></html>)"};
  pages_["/asks?_escaped_fragment_="] = {200, {}, "<html><head><title>Answered</title></head><body></body></html>"};
  EXPECT_EQ(Get("/ajax#!key=a&b").Preview.Title, "Escaped") << "a #! address is fetched in its escaped form";
  EXPECT_EQ(server_.requests().back().path, "/ajax?_escaped_fragment_=key=a%26b");
  EXPECT_EQ(Get("/asks", 1).Preview.Title, "Asks") << "with one fetch nothing is followed";
  // The meta tag named fragment with content "!" asks for a second fetch of the same address with
  // an empty _escaped_fragment_.
  EXPECT_EQ(Get("/asks", 2).Preview.Title, "Answered");
  // One request for the #! address, one for "/asks" alone, and two for "/asks" with its answer.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(ScrapeTest, EncodingsByTheHtmlRules) {
  pages_["/bom"] = {200, {{"Content-Type", "text/html; charset=windows-1251"}}, "\xEF\xBB\xBF<title>Caf\xC3\xA9</title>"};
  EXPECT_EQ(Get("/bom").Preview.Title, "Caf\xC3\xA9") << "the byte-order mark wins over the header";
  // The label is quoted in the header and must be found without its quotes. The bytes 82 A0 are
  // one Japanese letter in Shift_JIS and three bytes in UTF-8.
  pages_["/label"] = {200, {{"Content-Type", "text/html; charset=\"Shift_JIS\""}}, "<title>\x82\xA0</title>"};
  EXPECT_EQ(Get("/label").Preview.Title, "\xE3\x81\x82");
  // The bytes of the title sit in an ordinary literal because a raw string would keep \xC1 as four
  // characters. In KOI8-R that byte is the Cyrillic letter а.
  pages_["/equiv"] = {200, {}, R"(<meta http-equiv="Content-Type" content="text/html; charset=koi8-r"><title>)" "\xC1</title>"};
  EXPECT_EQ(Get("/equiv").Preview.Title, "\xD0\xB0");
  pages_["/utf16meta"] = {200, {}, "<meta charset=utf-16><title>Caf\xC3\xA9</title>"};
  EXPECT_EQ(Get("/utf16meta").Preview.Title, "Caf\xC3\xA9") << "a page declaring UTF-16 in ASCII is UTF-8";
  // A byte that isn't valid UTF-8 becomes U+FFFD, and the text goes on after it. The literal is
  // split because \xFFb would be read as one longer hex number.
  EXPECT_EQ(*ConvertUTF8("a\xFF" "b", "text/html; charset=utf-8"), "a\xEF\xBF\xBD" "b");
  // FF FE marks little-endian UTF-16. The length is given because the text holds zero bytes, which
  // would end a plain C string.
  EXPECT_EQ(*ConvertUTF8(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
  // Byte 80 is the euro sign in windows-1252.
  EXPECT_EQ(*ConvertUTF8("\x80", ""), "\xE2\x82\xAC") << "windows-1252 when nothing is declared";
}

TEST_F(ScrapeTest, OnlyWebAddressesAreFetchedWithinLimits) {
  pages_["/to-file"] = {302, {{"Location", "file:///etc/passwd"}}, ""};
  pages_["/to-page"] = {302, {{"Location", "/bare"}}, ""};
  pages_["/bare"] = {200, {}, "<title>Bare</title>"};
  pages_["/ftp"] = {200, {}, R"(<html><head><link rel="canonical" href="ftp://127.0.0.1/x"></head><body></body></html>)"};
  pages_["/big"] = {200, {}, std::string(2000, 'x')};
  Document redirected = Get("/to-page");
  EXPECT_EQ(redirected.Preview.Title, "Bare");
  EXPECT_EQ(redirected.Preview.Link, server_.Url("/bare")) << "the address after redirects";
  EXPECT_FALSE(Scrape(server_.Url("/to-file"), 1).ok());
  // The page that holds the ftp: link is itself fetched, so exactly one more request means that
  // the link was refused without one.
  const size_t before = server_.requests().size();
  EXPECT_FALSE(Scrape(server_.Url("/ftp"), 2).ok()) << "a canonical ftp: link";
  EXPECT_EQ(server_.requests().size(), before + 1) << "refused before a request";
  EXPECT_FALSE(Scrape("file:///etc/passwd", 1).ok());
  // A body of 2000 bytes fails under a cap of 1000 instead of being cut, and passes under 5000.
  EXPECT_FALSE(Scrape(server_.Url("/big"), 1, {.max_body_bytes = 1000}).ok());
  EXPECT_TRUE(Scrape(server_.Url("/big"), 1, {.max_body_bytes = 5000}).ok());
  int port = 0;
  int fd = vireon::testing::SilentLoopbackListener(&port);
  ASSERT_GE(fd, 0);
  // Nothing answers on this port, so only the 200 ms timeout can end the scrape.
  auto slow = Scrape("http://127.0.0.1:" + std::to_string(port) + "/", 1, {.timeout_ms = 200});
  EXPECT_FALSE(slow.ok());
  ::close(fd);
}

// What the walk sees: tokens as the page holds them, no implied elements.
TEST(HtmlTokens, TagsTextsAndRawElements) {
  // Names come out in lower case and character references are decoded in text and attribute
  // values. Inside title the "<b>" stays text, and the script body is kept as it stands. The last
  // </p> has no opening tag and is still reported.
  Tokenizer z(R"(<!DOCTYPE html><TITLE>a &amp; <b></title><!-- c --><Meta NAME=x content='y &lt;'/>t &#x41;&#66;<script>if (a<b) {}</script></p>)");
  std::vector<std::string> seen;
  // kError also marks the end of the input, so it ends the loop. Each token becomes "type:data"
  // followed by its attributes, where the number is the value of the TokenType.
  for (Token t = z.Next(); t.type != TokenType::kError; t = z.Next()) {
    std::string s = std::to_string(static_cast<int>(t.type)) + ":" + t.data;
    for (const auto& a : t.attr) s += " " + a.key + "=" + a.value;
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"6:html", "2:title", "1:a & <b>", "3:title", "5: c ",
                                            "4:meta name=x content=y <", "1:t AB", "2:script",
                                            "1:if (a<b) {}", "3:script", "3:p"}));
}

}  // namespace
}  // namespace vireon::pkg::scraper
