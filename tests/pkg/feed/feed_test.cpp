#include "pkg/feed/feed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/feed/opml.h"
#include "testing/fake_http.h"

namespace vireon::feed {
namespace {

using json::Json;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

constexpr const char* kRss2 = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:atom="http://www.w3.org/2005/Atom" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
     xmlns:media="http://search.yahoo.com/mrss/" xmlns:x="urn:x">
<channel>
  <title>News</title><link>https://news.example/</link><description>All the news</description>
  <atom:link rel="self" href="https://news.example/feed"/>
  <language>en</language><copyright>(c) News</copyright><generator>gen 1</generator>
  <lastBuildDate>Tue, 10 Jun 2003 09:41:01 GMT</lastBuildDate>
  <pubDate>Mon, 09 Jun 2003 04:00:00 +0200</pubDate>
  <managingEditor>ed@news.example (Ed Itor)</managingEditor>
  <image><url>https://news.example/logo.png</url><title>Logo</title></image>
  <category>world</category>
  <itunes:author>Pod Author</itunes:author><itunes:category text="Tech"/><itunes:image href="https://news.example/i.png"/>
  <x:custom a="1">v</x:custom>
  <item>
    <title>First</title><link>https://news.example/1</link><description>one</description>
    <content:encoded><![CDATA[<p>full one</p>]]></content:encoded>
    <guid>g1</guid><pubDate>Tue, 03 Jun 2003 09:39:21 -0500</pubDate>
    <author>ann@news.example (Ann)</author><category>a</category><category>b</category>
    <enclosure url="https://news.example/1.mp3" length="123" type="audio/mpeg"/>
    <media:thumbnail url="https://news.example/1.jpg"/>
  </item>
  <item>
    <title>Second</title><link>https://news.example/2</link>
    <dc:creator>Bob</dc:creator><dc:date>2003-06-04T10:00:00+08:00</dc:date>
  </item>
</channel></rss>)";

constexpr const char* kRss091 = R"(<rss version="0.91"><channel><title>Old</title>
<item><title>x</title><link>http://old.example/x</link></item></channel></rss>)";

constexpr const char* kRss1 = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="http://rdf.example/"><title>RDF</title><link>http://rdf.example/</link>
    <description>d</description></channel>
  <item rdf:about="http://rdf.example/a"><title>A</title><link>http://rdf.example/a</link>
    <dc:date>2020-01-02T03:04:05Z</dc:date><dc:creator>Cy</dc:creator></item>
</rdf:RDF>)";

constexpr const char* kAtom = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xml:lang="de">
  <title>Atom T</title><subtitle>sub</subtitle>
  <link href="http://atom.example/"/><link rel="self" href="http://atom.example/feed"/>
  <updated>2003-12-13T18:30:02Z</updated><author><name>John</name><email>j@atom.example</email></author>
  <rights>r</rights><generator>g</generator><logo>http://atom.example/logo.png</logo>
  <entry>
    <title type="html">E1</title><link href="http://atom.example/e1"/>
    <link rel="enclosure" href="http://atom.example/e1.png" type="image/png" length="9"/>
    <id>urn:uuid:1</id><updated>2003-12-13T18:30:02.25+01:00</updated><published>2003-12-12T10:00:00-05:30</published>
    <summary>s1</summary><content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><b>c1</b></div></content>
    <category term="t1"/>
  </entry>
</feed>)";

constexpr const char* kJson = R"({"version":"https://jsonfeed.org/version/1.1","title":"JF","home_page_url":"https://jf.example/",
 "feed_url":"https://jf.example/feed.json","description":"jd","icon":"https://jf.example/i.png","language":"fr",
 "authors":[{"name":"Jo"}],
 "items":[{"id":"1","url":"https://jf.example/1","title":"J1","content_html":"<p>h</p>","summary":"sum",
           "date_published":"2021-02-03T04:05:06+09:00","date_modified":"2021-02-04T00:00:00Z","tags":["t"],
           "image":"https://jf.example/1.png","attachments":[{"url":"https://jf.example/a.mp3","mime_type":"audio/mpeg","size_in_bytes":5}]},
          {"id":"2","content_text":"plain"}]})";

TEST(FeedParse, DocumentsGiveTheirRecords) {
  struct Case {
    const char* name;
    const char* doc;
    Json want;
  };
  const Case cases[] = {
      {"rss 2.0", kRss2, Json::parse(R"({
        "title":"News","description":"All the news","link":"https://news.example/","feedLink":"https://news.example/feed",
        "updated":"Tue, 10 Jun 2003 09:41:01 GMT","updatedParsed":"2003-06-10T09:41:01Z",
        "published":"Mon, 09 Jun 2003 04:00:00 +0200","publishedParsed":"2003-06-09T04:00:00+02:00",
        "author":{"name":"Ed Itor","email":"ed@news.example"},"language":"en","copyright":"(c) News","generator":"gen 1",
        "image":{"url":"https://news.example/logo.png","title":"Logo"},"categories":["world"],
        "itunesExt":{"author":"Pod Author","categories":["Tech"],"image":"https://news.example/i.png"},
        "extensions":{"atom":{"link":[{"name":"link","attrs":{"href":"https://news.example/feed","rel":"self"}}]},"x":{"custom":[{"name":"custom","value":"v","attrs":{"a":"1"}}]}},
        "items":[
          {"title":"First","description":"one","content":"<p>full one</p>","link":"https://news.example/1",
           "published":"Tue, 03 Jun 2003 09:39:21 -0500","publishedParsed":"2003-06-03T09:39:21-05:00",
           "author":{"name":"Ann","email":"ann@news.example"},"guid":"g1","image":{"url":"https://news.example/1.jpg"},
           "categories":["a","b"],"enclosures":[{"url":"https://news.example/1.mp3","length":"123","type":"audio/mpeg"}],
           "extensions":{"media":{"thumbnail":[{"name":"thumbnail","attrs":{"url":"https://news.example/1.jpg"}}]}}},
          {"title":"Second","link":"https://news.example/2","published":"2003-06-04T10:00:00+08:00",
           "publishedParsed":"2003-06-04T10:00:00+08:00","author":{"name":"Bob"},
           "dcExt":{"creator":["Bob"],"date":["2003-06-04T10:00:00+08:00"]}}],
        "feedType":"rss","feedVersion":"2.0"})")},
      {"rss 0.91", kRss091, Json::parse(R"({"title":"Old","items":[{"title":"x","link":"http://old.example/x"}],
        "feedType":"rss","feedVersion":"0.91"})")},
      {"rss 1.0", kRss1, Json::parse(R"({"title":"RDF","link":"http://rdf.example/","description":"d",
        "items":[{"title":"A","link":"http://rdf.example/a","published":"2020-01-02T03:04:05Z",
                  "publishedParsed":"2020-01-02T03:04:05Z","author":{"name":"Cy"},
                  "dcExt":{"creator":["Cy"],"date":["2020-01-02T03:04:05Z"]}}],
        "feedType":"rss","feedVersion":"1.0"})")},
      {"atom 1.0", kAtom, Json::parse(R"({"title":"Atom T","description":"sub","link":"http://atom.example/",
        "feedLink":"http://atom.example/feed","updated":"2003-12-13T18:30:02Z","updatedParsed":"2003-12-13T18:30:02Z",
        "author":{"name":"John","email":"j@atom.example"},"language":"de","copyright":"r","generator":"g",
        "image":{"url":"http://atom.example/logo.png"},
        "items":[{"title":"E1","description":"s1","link":"http://atom.example/e1",
                  "content":"<div xmlns=\"http://www.w3.org/1999/xhtml\"><b>c1</b></div>",
                  "updated":"2003-12-13T18:30:02.25+01:00","updatedParsed":"2003-12-13T18:30:02.25+01:00",
                  "published":"2003-12-12T10:00:00-05:30","publishedParsed":"2003-12-12T10:00:00-05:30",
                  "author":{"name":"John","email":"j@atom.example"},"guid":"urn:uuid:1",
                  "image":{"url":"http://atom.example/e1.png"},"categories":["t1"],
                  "enclosures":[{"url":"http://atom.example/e1.png","length":"9","type":"image/png"}]}],
        "feedType":"atom","feedVersion":"1.0"})")},
      {"json feed 1.1", kJson, Json::parse(R"({"title":"JF","description":"jd","link":"https://jf.example/",
        "feedLink":"https://jf.example/feed.json","author":{"name":"Jo"},"language":"fr","image":{"url":"https://jf.example/i.png"},
        "items":[{"title":"J1","description":"sum","content":"<p>h</p>","link":"https://jf.example/1",
                  "updated":"2021-02-04T00:00:00Z","updatedParsed":"2021-02-04T00:00:00Z",
                  "published":"2021-02-03T04:05:06+09:00","publishedParsed":"2021-02-03T04:05:06+09:00",
                  "author":{"name":"Jo"},"guid":"1","image":{"url":"https://jf.example/1.png"},"categories":["t"],
                  "enclosures":[{"url":"https://jf.example/a.mp3","length":"5","type":"audio/mpeg"}]},
                 {"content":"plain","author":{"name":"Jo"},"guid":"2"}],
        "feedType":"json","feedVersion":"1.1"})")},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.doc);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.status().message();
    EXPECT_EQ(ToJson(*f), c.want) << c.name << "\n" << Json::diff(c.want, ToJson(*f)).dump();
  }
}

TEST(FeedParse, NonFeedsAndOutsideReferencesAreRefused) {
  const char* refused[] = {
      "<!DOCTYPE html><html><head><title>page</title></head><body>hi</body></html>",
      "just text",
      R"({"title":"no version"})",
      "",
  };
  for (const char* doc : refused) {
    auto f = Parse(doc);
    ASSERT_FALSE(f.ok()) << doc;
    EXPECT_EQ(f.status().message(), "Failed to detect feed type");
  }
  // An outside entity is never read.
  auto f = Parse(R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<rss version="2.0"><channel><title>&x;</title></channel></rss>)");
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->title.find("root"), std::string::npos) << f->title;
}

TEST(FeedTime, Families) {
  struct Case {
    const char* text;
    const char* rfc3339;  // "" when unreadable
    const char* plain;
  };
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T15:04:05-07:00", "2006-01-02 15:04:05"},
      {"02 Jan 06 15:04 EST", "2006-01-02T15:04:00-05:00", "2006-01-02 15:04:00"},
      {"Sun, 1 Mar 2020 00:00:00 UT", "2020-03-01T00:00:00Z", "2020-03-01 00:00:00"},
      {"Tue, 10 Jun 2003 09:41:01 PDT", "2003-06-10T09:41:01-07:00", "2003-06-10 09:41:01"},
      {"Wed, 31 Dec 2025 23:00:00 +05:30", "2025-12-31T23:00:00+05:30", "2025-12-31 23:00:00"},
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02 15:04:05"},
      {"2006-01-02T15:04:05.5+01:00", "2006-01-02T15:04:05.5+01:00", "2006-01-02 15:04:05"},
      {"2006-01-02 15:04:05", "2006-01-02T15:04:05Z", "2006-01-02 15:04:05"},
      {"2006-01-02", "2006-01-02T00:00:00Z", "2006-01-02 00:00:00"},
      {"yesterday", "", ""},
      {"2006-02-30T00:00:00Z", "", ""},
      {"Mon, 32 Jan 2006 15:04:05 GMT", "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    if (!*c.rfc3339) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(FormatRfc3339(*t), c.rfc3339) << c.text;
    EXPECT_EQ(FormatPlain(*t), c.plain) << c.text;
  }
  // The same moment in two zones.
  EXPECT_EQ(ParseTime("2006-01-02T15:04:05+02:00")->unix, ParseTime("Mon, 02 Jan 2006 13:04:05 GMT")->unix);
}

constexpr const char* kOpml = R"(<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>Subs</title><ownerName>Me</ownerName></head>
<body><outline text="Tech" title="Tech"><outline text="A &amp; B" type="rss" xmlUrl="http://a.example/feed"/>
<outline text="C" xmlUrl="http://c.example/feed" htmlUrl="http://c.example/"/></outline>
<outline text="Top" xmlUrl="http://top.example/feed"/></body></opml>)";

TEST(Opml, ReadsAndWritesBack) {
  auto o = NewOPML(kOpml);
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->Version, "2.0");
  EXPECT_EQ(o->Head.Title, "Subs");
  ASSERT_EQ(o->Outlines().size(), 2u);
  ASSERT_EQ(o->Outlines()[0].Outlines.size(), 2u);
  EXPECT_EQ(o->Outlines()[0].Outlines[0].Text, "A & B");
  EXPECT_EQ(o->Outlines()[1].XMLURL, "http://top.example/feed");
  auto xml = o->XML();
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "\t<head>\n\t\t<title>Subs</title>\n\t\t<ownerName>Me</ownerName>\n\t</head>\n"
            "\t<body>\n"
            "\t\t<outline text=\"Tech\" title=\"Tech\">\n"
            "\t\t\t<outline text=\"A &amp; B\" type=\"rss\" xmlUrl=\"http://a.example/feed\"></outline>\n"
            "\t\t\t<outline text=\"C\" xmlUrl=\"http://c.example/feed\" htmlUrl=\"http://c.example/\"></outline>\n"
            "\t\t</outline>\n"
            "\t\t<outline text=\"Top\" xmlUrl=\"http://top.example/feed\"></outline>\n"
            "\t</body>\n</opml>");
  auto again = NewOPML(*xml);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Outlines()[0].Outlines[1].HTMLURL, "http://c.example/");
  EXPECT_FALSE(NewOPML("<rss/>").ok());
  EXPECT_FALSE(NewOPML("not xml").ok());
}

TEST(FeedFetch, AnswersOfAServer) {
  FakeHttpServer server([](const HttpRequest& r) {
    if (r.path == "/rss") return HttpResponse{200, {{"Content-Type", "application/rss+xml"}}, kRss091};
    if (r.path == "/moved") return HttpResponse{302, {{"Location", "/rss"}}, ""};
    if (r.path == "/page") return HttpResponse{200, {}, "<html><body>page</body></html>"};
    if (r.path == "/big") return HttpResponse{200, {}, std::string(4096, 'x')};
    return HttpResponse{404, {}, "missing"};
  });
  Limits().max_bytes = 1024;
  struct Case {
    std::string path;
    std::string error;  // "" when the feed reads
  };
  const Case cases[] = {
      {"/rss", ""},
      {"/moved", ""},
      {"/nothing", "http error: 404"},
      {"/page", "Failed to detect feed type"},
      {"/big", "the answer is larger than 1024 bytes"},
  };
  for (const Case& c : cases) {
    auto f = ParseUrl(server.Url(c.path));
    EXPECT_EQ(f.ok() ? "" : f.status().message(), c.error) << c.path;
    if (f.ok()) {
      EXPECT_EQ(f->title, "Old");
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().headers.at("user-agent"), kUserAgent);
  Limits().max_bytes = 16 << 20;
  EXPECT_FALSE(ParseUrl("file:///etc/passwd").ok());
}

TEST(FeedFetch, ASilentServerEndsAtTheLimit) {
  // A listening socket that never answers.
  int port = 0;
  int fd = vireon::testing::SilentLoopbackListener(&port);
  ASSERT_GE(fd, 0);
  Limits().total_ms = 300;
  auto f = ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/feed");
  Limits().total_ms = 30000;
  ::close(fd);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().message().find("timed out"), std::string::npos) << f.status().message();
}

}  // namespace
}  // namespace vireon::feed
