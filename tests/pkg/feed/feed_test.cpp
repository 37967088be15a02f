/*
 * Runs the feed reader on sample documents and local servers and checks what comes out. The parse
 * tests give text to Parse, turn the result into JSON with ToJson and compare either the whole
 * record or a single value in it, while small builders wrap fragments so that a case shows just
 * the markup it is about. Further tests cover reading and formatting dates, an OPML round trip,
 * and fetching over HTTP with ParseUrl. The fetch tests change settings behind Limits() that
 * outlast a single test, so they put working values back afterwards.
 */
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

// The channel gives its author, image and category both as plain RSS and as itunes elements, with
// different values, so the expected record shows which one wins. The first item fills many fields,
// the second has its author and date only as Dublin Core. The x prefix has a namespace of its own,
// to show where unfamiliar elements end up. The text must not contain a closing parenthesis
// followed by a double quote, since that would end the raw string.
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

// There are no dates, no descriptions and no channel link here, so the expected record also shows
// that an absent field gives no key at all rather than an empty one.
constexpr const char* kRss091 = R"(<rss version="0.91"><channel><title>Old</title>
<item><title>x</title><link>http://old.example/x</link></item></channel></rss>)";

// In this format the item stands beside the channel, not inside it, so items have to be collected
// from the root element. No version attribute is present either; the expected 1.0 has to come from
// the default namespace.
constexpr const char* kRss1 = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="http://rdf.example/"><title>RDF</title><link>http://rdf.example/</link>
    <description>d</description></channel>
  <item rdf:about="http://rdf.example/a"><title>A</title><link>http://rdf.example/a</link>
    <dc:date>2020-01-02T03:04:05Z</dc:date><dc:creator>Cy</dc:creator></item>
</rdf:RDF>)";

// The entry names no author, so the feed's John is expected on it. Its XHTML content is expected
// without the enclosing div. The enclosure has type image/png and therefore appears twice in the
// record, as an enclosure and as the entry's image. The .25 fraction and the -05:30 offset check
// that neither is rounded or converted away.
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

// The authors list stands only at the top, so both items are expected to take Jo from it. Item 2
// has just content_text, which must end up in content. The number 5 in size_in_bytes is expected
// as the string "5", the same form that the length attribute of an XML enclosure gives.
constexpr const char* kJson = R"({"version":"https://jsonfeed.org/version/1.1","title":"JF","home_page_url":"https://jf.example/",
 "feed_url":"https://jf.example/feed.json","description":"jd","icon":"https://jf.example/i.png","language":"fr",
 "authors":[{"name":"Jo"}],
 "items":[{"id":"1","url":"https://jf.example/1","title":"J1","content_html":"<p>h</p>","summary":"sum",
           "date_published":"2021-02-03T04:05:06+09:00","date_modified":"2021-02-04T00:00:00Z","tags":["t"],
           "image":"https://jf.example/1.png","attachments":[{"url":"https://jf.example/a.mp3","mime_type":"audio/mpeg","size_in_bytes":5}]},
          {"id":"2","content_text":"plain"}]})";

// Compares complete records, so a surplus key fails just as a missing or wrong one does. Whoever
// makes ToJson write a new field that one of these documents fills has to extend the wanted JSON
// as well.
TEST(FeedParse, DocumentsGiveTheirRecords) {
  struct Case {
    const char* name;
    const char* doc;
    // Built from a literal while the table is set up, so a typing error in the JSON throws before
    // the first case runs.
    Json want;
  };
  // These records fix how sources rank. In the rss 2.0 case managingEditor gives the author and
  // Pod Author stays in itunesExt; likewise categories holds world, and Tech is found only in
  // itunesExt. atom:link and media:thumbnail fill feedLink and image but are also kept under
  // extensions. lastBuildDate becomes updated and pubDate becomes published. Dates are kept as
  // written next to a parsed twin: "Mon, 09 Jun 2003 04:00:00 +0200" gives
  // 2003-06-09T04:00:00+02:00, with its offset preserved.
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
                  "content":"<b>c1</b>",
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
    // ASSERT leaves the test at the first document that does not parse, because the comparison
    // below dereferences the result.
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.status().message();
    // The printed diff is a patch that leads from the wanted record to the actual one: a "remove"
    // entry is a key the parser did not deliver, an "add" entry is one it delivered in excess.
    EXPECT_EQ(ToJson(*f), c.want) << c.name << "\n" << Json::diff(c.want, ToJson(*f)).dump();
  }
}

// Fragments may use the atom, dc, content and itunes prefixes because the root declares them. A
// case about an undeclared prefix has to write its own root, as "undeclared atom" does. The
// fragment is inserted unescaped, and no title is supplied.
std::string Rss2(const std::string& channel) {
  return R"(<?xml version="1.0"?><rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom" )"
         R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:content="http://purl.org/rss/1.0/modules/content/" )"
         R"(xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>)" +
         channel + "</channel></rss>";
}
// attrs lands directly behind the closing quote of the namespace, so it must begin with a space,
// as the xml:base cases do. Without that space the start tag would not be well-formed XML.
std::string Atom1(const std::string& feed, const std::string& attrs = "") {
  return R"(<feed xmlns="http://www.w3.org/2005/Atom")" + attrs + ">" + feed + "</feed>";
}
std::string Atom03(const std::string& feed) {
  return R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><title>t</title>)" + feed + "</feed>";
}
// ns becomes the default namespace, into which the unprefixed channel and item elements fall. It
// is the only thing in the wrapper that differs between the 1.0 and the 0.90 cases, so the version
// rests on it. body has to hold the channel and the items side by side.
std::string Rdf(const std::string& ns, const std::string& body) {
  return R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns=")" + ns + R"(">)" + body +
         "</rdf:RDF>";
}

// Feeds as sites write them: each case names one value of the record by its JSON pointer ("" when
// the key is to be left out).
TEST(FeedParse, WhatFeedsAsTheWebWritesThemMean) {
  struct Case {
    const char* what;
    // Watch the levels of escaping. Reading the XML removes one: "a &amp;amp; b" in the "html
    // escaped" case is expected as "a &amp; b", which is still HTML. An image address taken from
    // an img tag loses a second one: "a=1&amp;amp;b=2" in the document is "a=1&amp;b=2" in the
    // HTML and "a=1&b=2" in the record.
    std::string doc;
    // Array positions count from zero, so /items/0/categories/1 is the second category of the
    // first item. The pointer has to start with a slash, otherwise constructing it throws.
    std::string pointer;
    std::string want;
    std::string address = "";
  };
  // Shared by the RDF cases of version 1.0; the 0.90 cases pass their own namespace instead.
  const std::string rss1 = "http://purl.org/rss/1.0/";
  // Many cases offer two candidates for one field. A link with text beats an atom:link that came
  // before it, and neither an empty link nor one with rel="self" displaces it. A category's label
  // beats its term. Dublin Core, itunes and atom elements fill fields the plain elements leave
  // out. The first img tag gives the image whatever the case of its letters, while a tag called
  // image does not count. Base64 content is decoded for text/html but stays encoded for image/png.
  const Case cases[] = {
      // JSON Feed versions written as numbers.
      {"json 1.0", R"({"version":"1.0","title":"j","items":[]})", "/feedVersion", "1.0"},
      {"json 1.1", R"({"version":"1.1","title":"j","items":[{"id":"1"}]})", "/feedType", "json"},
      {"json url", R"({"version":"https://jsonfeed.org/version/1","items":[]})", "/feedVersion", "1"},
      {"json img", R"({"version":"1.1","items":[{"content_html":"<p><img src=\"/i.png\"></p>"}]})",
       "/items/0/image/url", "https://j.example/i.png", "https://j.example/feed.json"},
      // Atom text constructs.
      {"xhtml title", Atom1(R"(<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">A <b>B</b></div></title>)"),
       "/title", "A <b>B</b>"},
      {"xhtml prefixed", Atom1(R"(<entry><content type="xhtml"><x:div xmlns:x="http://www.w3.org/1999/xhtml"><x:p class="c">P &amp; Q</x:p></x:div></content></entry>)"),
       "/items/0/content", R"(<p class="c">P &amp; Q</p>)"},
      {"html escaped", Atom1(R"(<entry><summary type="html">&lt;p&gt;a &amp;amp; b&lt;/p&gt;</summary></entry>)"),
       "/items/0/description", "<p>a &amp; b</p>"},
      {"0.3 base64", Atom03(R"(<entry><content type="text/html" mode="base64">PGI+aGk8L2I+</content></entry>)"),
       "/items/0/content", "<b>hi</b>"},
      {"0.3 base64 bytes", Atom03(R"(<entry><content type="image/png" mode="base64">iVBORw0KGgr/</content></entry>)"),
       "/items/0/content", "iVBORw0KGgr/"},
      {"0.3 xml", Atom03(R"(<entry><content type="application/xhtml+xml" mode="xml"><div xmlns="http://www.w3.org/1999/xhtml"><p>x</p></div></content></entry>)"),
       "/items/0/content", "<p>x</p>"},
      {"0.3 xml default", Atom03(R"(<entry><summary type="text/html"><b>s</b> t</summary></entry>)"),
       "/items/0/description", "<b>s</b> t"},
      {"0.3 escaped", Atom03(R"(<entry><title mode="escaped">&lt;i&gt;e&lt;/i&gt;</title></entry>)"),
       "/items/0/title", "<i>e</i>"},
      // Markup written inside RSS and RDF text elements.
      {"rss markup", Rss2(R"(<item><description>Hello <b>bold</b> &amp; <a href="http://x/">link</a></description></item>)"),
       "/items/0/description", R"(Hello <b>bold</b> &amp; <a href="http://x/">link</a>)"},
      {"rss title markup", Rss2(R"(<title>A <em>B</em></title>)"), "/title", "A <em>B</em>"},
      {"rdf markup", Rdf(rss1, R"(<channel><title>r</title></channel><item><title>i</title><description><p>x<br/></p></description></item>)"),
       "/items/0/description", "<p>x<br/></p>"},
      // xml:base and the feed's own address.
      {"rss xml:base", Rss2(R"(<item xml:base="http://example.org/feeds/"><link>post/1</link></item>)"),
       "/items/0/link", "http://example.org/feeds/post/1"},
      {"atom nested base", Atom1(R"(<entry xml:base="y/"><link href="z"/></entry>)", R"( xml:base="http://example.org/x/")"),
       "/items/0/link", "http://example.org/x/y/z"},
      {"atom self", Atom1(R"(<link rel="self" href="/feed"/><link href="./"/>)", R"( xml:base="http://example.org/a/b")"),
       "/feedLink", "http://example.org/feed"},
      {"content links", Atom1(R"(<entry><content type="html" xml:base="http://example.org/p/">&lt;a href="q"&gt;q&lt;/a&gt;&lt;img src='/i.png'&gt;&lt;a href="http://o/"&gt;o&lt;/a&gt;</content></entry>)"),
       "/items/0/content", R"(<a href="http://example.org/p/q">q</a><img src='http://example.org/i.png'><a href="http://o/">o</a>)"},
      {"address", Rss2("<item><link>post/2</link></item>"), "/items/0/link", "http://feed.example/dir/post/2",
       "http://feed.example/dir/rss.xml"},
      {"base against address", Rss2(R"(<item xml:base="sub/"><link>a</link><enclosure url="e.mp3" type="audio/mpeg"/></item>)"),
       "/items/0/enclosures/0/url", "http://h.example/f/sub/e.mp3", "http://h.example/f/rss"},
      {"no address", Rss2("<item><link>post/2</link></item>"), "/items/0/link", "post/2"},
      // Links.
      {"empty link after", Rss2(R"(<link>http://site/</link><atom:link rel="self" href="http://site/feed"/><link/>)"),
       "/link", "http://site/"},
      {"link as atom", Rss2(R"(<link>http://site/</link><link href="http://site/feed" rel="self" type="application/rss+xml"/>)"),
       "/link", "http://site/"},
      {"link as atom self", Rss2(R"(<link>http://site/</link><link href="http://site/feed" rel="self"/>)"),
       "/feedLink", "http://site/feed"},
      {"empty item link", Rss2("<item><link>http://site/1</link><link></link></item>"), "/items/0/link", "http://site/1"},
      {"undeclared atom", R"(<rss version="2.0"><channel><title>t</title><atom:link rel="self" href="http://u/feed"/></channel></rss>)",
       "/feedLink", "http://u/feed"},
      {"atom:link item", Rss2(R"(<item><atom:link rel="alternate" href="http://u/1"/></item>)"), "/items/0/link", "http://u/1"},
      {"atom:link channel", Rss2(R"(<atom:link href="http://u/"/><atom:link rel="self" href="http://u/f"/>)"), "/link", "http://u/"},
      {"text wins", Rss2(R"(<atom:link href="http://u/a"/><link>http://u/b</link>)"), "/link", "http://u/b"},
      {"rdf about", Rdf(rss1, R"(<channel><title>r</title></channel><item rdf:about="http://r/1"><title>i</title></item>)"),
       "/items/0/link", "http://r/1"},
      // People.
      {"name (email)", Rss2("<managingEditor>Ed Itor (ed@x.org)</managingEditor>"), "/author/email", "ed@x.org"},
      {"email (name)", Rss2("<item><author>ann@x.org (Ann Lee)</author></item>"), "/items/0/author/name", "Ann Lee"},
      {"name <email>", Rss2("<item><author>Ann &lt;ann@x.org&gt;</author></item>"), "/items/0/author/email", "ann@x.org"},
      {"webMaster", Rss2("<webMaster>web@x.org (Web Master)</webMaster>"), "/author/name", "Web Master"},
      {"dc:author", Rss2("<item><dc:author>Dee</dc:author></item>"), "/items/0/author/name", "Dee"},
      {"atom:author", Rss2("<item><atom:author><atom:name>Al</atom:name><atom:email>al@x.org</atom:email></atom:author></item>"),
       "/items/0/author/email", "al@x.org"},
      {"atom:author channel", Rss2("<atom:author><atom:name>Al</atom:name></atom:author>"), "/author/name", "Al"},
      // Other fields.
      {"atom:content", Rss2(R"(<item><atom:content type="html">&lt;p&gt;c&lt;/p&gt;</atom:content></item>)"),
       "/items/0/content", "<p>c</p>"},
      {"atom:published", Rss2("<item><atom:published>2020-01-02T03:04:05Z</atom:published></item>"),
       "/items/0/publishedParsed", "2020-01-02T03:04:05Z"},
      {"0.3 issued", Atom03("<entry><issued>2003-12-13T08:29:29-04:00</issued></entry>"), "/items/0/publishedParsed",
       "2003-12-13T08:29:29-04:00"},
      {"0.3 modified", Atom03("<modified>2003-12-13T18:30:02Z</modified><entry><modified>2003-12-14T18:30:02Z</modified></entry>"),
       "/items/0/updatedParsed", "2003-12-14T18:30:02Z"},
      {"0.3 feed modified", Atom03("<modified>2003-12-13T18:30:02Z</modified>"), "/updatedParsed", "2003-12-13T18:30:02Z"},
      {"0.3 month", Atom03("<entry><issued>2003-12</issued></entry>"), "/items/0/publishedParsed", "2003-12-01T00:00:00Z"},
      {"0.3 created", Atom03("<entry><created>2003-12-12T00:00:00Z</created></entry>"), "/items/0/published",
       "2003-12-12T00:00:00Z"},
      {"dc:title", Rss2("<dc:title>DT</dc:title><item><dc:title>IT</dc:title></item>"), "/items/0/title", "IT"},
      {"dc:description", Rss2("<dc:description>DD</dc:description>"), "/description", "DD"},
      {"dc:subject", Rss2("<item><dc:subject>s1</dc:subject><dc:subject>s2</dc:subject></item>"), "/items/0/categories/1", "s2"},
      {"itunes summary", Rss2("<itunes:summary>IS</itunes:summary>"), "/description", "IS"},
      {"itunes image", Rss2(R"(<itunes:image href="http://i/c.png"/>)"), "/image/url", "http://i/c.png"},
      {"itunes category", Rss2(R"(<itunes:category text="Tech"/>)"), "/categories/0", "Tech"},
      {"itunes author", Rss2("<item><itunes:author>Pod</itunes:author></item>"), "/items/0/author/name", "Pod"},
      {"itunes item image", Rss2(R"(<item><itunes:image href="http://i/e.png"/></item>)"), "/items/0/image/url", "http://i/e.png"},
      {"first img", Rss2(R"(<item><content:encoded><![CDATA[<p>x<IMG alt="a" SRC="http://i/1.jpg"></p><img src="http://i/2.jpg">]]></content:encoded></item>)"),
       "/items/0/image/url", "http://i/1.jpg"},
      {"img with query", Rss2(R"(<item><description>&lt;img src="http://i/p?a=1&amp;amp;b=2"&gt;</description></item>)"),
       "/items/0/image/url", "http://i/p?a=1&b=2"},
      {"img of description", Rss2(R"(<item><description>&lt;img src="/d.jpg"&gt;</description></item>)"),
       "/items/0/image/url", "http://h.example/d.jpg", "http://h.example/rss"},
      {"no img", Rss2(R"(<item><description>&lt;image src="/d.jpg"&gt;</description></item>)"), "/items/0/image", ""},
      {"category label", Atom1(R"(<category term="t" label="Label"/><entry><category term="only"/></entry>)"), "/categories/0", "Label"},
      {"category term", Atom1(R"(<entry><category term="only"/></entry>)"), "/items/0/categories/0", "only"},
      {"generator", Atom1(R"(<generator uri="http://gen.example/" version="2.1">Gen</generator>)"), "/generator",
       "Gen v2.1 http://gen.example/"},
      {"rss 0.90", Rdf("http://my.netscape.com/rdf/simple/0.9/",
                       "<channel><title>Old</title><link>http://o/</link><description>d</description></channel>"
                       "<item><title>i</title><link>http://o/i</link></item>"),
       "/feedVersion", "0.9"},
      {"rss 0.90 item", Rdf("http://my.netscape.com/rdf/simple/0.9/",
                            "<channel><title>Old</title></channel><item><title>i</title><link>http://o/i</link></item>"),
       "/items/0/link", "http://o/i"},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.doc, c.address);
    // EXPECT with a continue, not ASSERT, so that one unreadable document does not hide the
    // results of the cases after it. The skip is still needed, because a failed result has no feed
    // to dereference.
    EXPECT_TRUE(f.ok()) << c.what << ": " << f.status().message();
    if (!f.ok()) continue;
    const Json got = ToJson(*f);
    const Json::json_pointer at(c.pointer);
    // Here the key itself must be missing, as in "no img", where /items/0/image may not exist. A
    // key that is present with an empty value fails too.
    if (c.want.empty()) {
      EXPECT_FALSE(got.contains(at)) << c.what << ": " << got.dump();
      continue;
    }
    // A missing path and a value that is not a string both turn into the same marker, so they fail
    // the comparison with a readable message. Calling get on a non-string would throw and end the
    // whole test. contains has to come first because got is const, so indexing cannot create a
    // missing key.
    const std::string value = got.contains(at) && got[at].is_string() ? got[at].get<std::string>() : "<none>";
    EXPECT_EQ(value, c.want) << c.what << ": " << got.dump();
  }
}

// A web page, plain text, JSON without a version key and empty input must all give the same
// detection error. The exact wording matters beyond this test, since the /page case of the fetch
// test expects it to come through ParseUrl unchanged. The second half uses a valid feed whose
// title refers to an external entity.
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
  // The external reference must not make the document fail: the feed still has to parse, just
  // without the file's text.
  ASSERT_TRUE(f.ok()) << f.status().message();
  // On Unix-like systems /etc/passwd normally has an entry for root, so that word in the title
  // would show that the file had been read. What the title holds instead is left open.
  EXPECT_EQ(f->title.find("root"), std::string::npos) << f->title;
}

// Covers mail-style dates with month names and ISO-style numeric dates, running both formatters on
// the same parsed value. The closing check compares unix, the instant itself: 15:04:05 at +02:00
// is 13:04:05 GMT, so the two must be equal although their offsets differ.
TEST(FeedTime, Families) {
  struct Case {
    const char* text;
    // The offset of the text is kept, not converted to UTC. EST gives -05:00 and PDT gives -07:00,
    // while UT, or no zone at all, gives Z. A fraction survives, so 15:04:05.5+01:00 comes back
    // unchanged.
    const char* rfc3339;  // "" when unreadable
    // Clock time in the text's own offset, with offset and fraction dropped: 23:00:00 +05:30 stays
    // 23:00:00, and 15:04:05.5 becomes 15:04:05.
    const char* plain;
  };
  // Missing parts take their lowest value: 2003 means midnight on 1 January 2003, and 18:30 gets
  // zero seconds. The two-digit year 06 is read as 2006. Impossible dates are refused and not
  // carried over into the next month or year, as month 13, 30 February and 32 January show.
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
      {"2003-12", "2003-12-01T00:00:00Z", "2003-12-01 00:00:00"},
      {"2003", "2003-01-01T00:00:00Z", "2003-01-01 00:00:00"},
      {"2003-13", "", ""},
      {"2003-12-13T18:30Z", "2003-12-13T18:30:00Z", "2003-12-13 18:30:00"},
      {"yesterday", "", ""},
      {"2006-02-30T00:00:00Z", "", ""},
      {"Mon, 32 Jan 2006 15:04:05 GMT", "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    // Looks at the first character, which is the terminating zero when the text is empty, the mark
    // for a date that must not parse. Such a case has no value to format, hence the continue.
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

// Tech is a folder: it has no xmlUrl of its own and holds two feeds, while Top sits directly in
// the body. That makes two outlines at the first level and two below the first of them. Only C has
// an htmlUrl, and only A & B needs escaping.
constexpr const char* kOpml = R"(<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>Subs</title><ownerName>Me</ownerName></head>
<body><outline text="Tech" title="Tech"><outline text="A &amp; B" type="rss" xmlUrl="http://a.example/feed"/>
<outline text="C" xmlUrl="http://c.example/feed" htmlUrl="http://c.example/"/></outline>
<outline text="Top" xmlUrl="http://top.example/feed"/></body></opml>)";

// Goes full circle: read the sample, check the tree, write it out, compare the text, then read
// that text again.
TEST(Opml, ReadsAndWritesBack) {
  auto o = NewOPML(kOpml);
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->Version, "2.0");
  EXPECT_EQ(o->Head.Title, "Subs");
  // The sizes are asserted before the elements are used, so a tree that was read too short ends
  // the test instead of being indexed past its end.
  ASSERT_EQ(o->Outlines().size(), 2u);
  ASSERT_EQ(o->Outlines()[0].Outlines.size(), 2u);
  EXPECT_EQ(o->Outlines()[0].Outlines[0].Text, "A & B");
  EXPECT_EQ(o->Outlines()[1].XMLURL, "http://top.example/feed");
  auto xml = o->XML();
  ASSERT_TRUE(xml.ok());
  // The comparison is exact, which makes the layout part of what XML() promises: one tab per
  // level, absent attributes left out, a separate closing tag even for an outline without
  // children, the ampersand escaped again, and no line break after the last tag.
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
  // The writer's own output must be readable. The value checked below sits on the second level and
  // occurs on a single outline, so it would be lost if nesting or optional attributes went missing
  // on the way.
  auto again = NewOPML(*xml);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Outlines()[0].Outlines[1].HTMLURL, "http://c.example/");
  // The first input is well-formed XML with the wrong root element, the second is not XML at all;
  // both have to give an error rather than an empty list.
  EXPECT_FALSE(NewOPML("<rss/>").ok());
  EXPECT_FALSE(NewOPML("not xml").ok());
}

// Fetches from a local server whose answer depends on the path, so status, redirect, size and
// detection errors can each be provoked by choosing a URL.
TEST(FeedFetch, AnswersOfAServer) {
  // /moved sends a Location without a host, which has to be resolved against the server's own
  // address. /page answers 200, so its error can come only from looking at the body, not from the
  // status.
  FakeHttpServer server([](const HttpRequest& r) {
    if (r.path == "/rss") return HttpResponse{200, {{"Content-Type", "application/rss+xml"}}, kRss091};
    if (r.path == "/moved") return HttpResponse{302, {{"Location", "/rss"}}, ""};
    if (r.path == "/page") return HttpResponse{200, {}, "<html><body>page</body></html>"};
    if (r.path == "/big") return HttpResponse{200, {}, std::string(4096, 'x')};
    return HttpResponse{404, {}, "missing"};
  });
  // The limit lies between the two bodies that matter: the small RSS 0.91 sample fits, the 4096
  // bytes of /big do not. The number is repeated in the message expected for /big, so both have to
  // change together.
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
    // One comparison covers both outcomes. A feed that should have been read but failed shows its
    // message here, and one that should have failed but was read shows up as a missing message.
    EXPECT_EQ(f.ok() ? "" : f.status().message(), c.error) << c.path;
    if (f.ok()) {
      // For /moved this also proves that the redirect was followed, since only the /rss body
      // carries this title.
      EXPECT_EQ(f->title, "Old");
    }
  }
  const auto requests = server.requests();
  // front() on an empty list would be undefined, so the test stops here if the server saw no
  // request.
  ASSERT_FALSE(requests.empty());
  // Header names are looked up in lower case. The first request belongs to the direct /rss case,
  // so this says nothing about what is sent after a redirect.
  EXPECT_EQ(requests.front().headers.at("user-agent"), kUserAgent);
  // 16 << 20 is 16 times 1,048,576, or 16,777,216 bytes. Left at 1024, the limit would also apply
  // to fetches made later in the same process.
  Limits().max_bytes = 16 << 20;
  // Comes after the limit has been raised again, so the 1024-byte limit plays no part in the
  // refusal of a file URL.
  EXPECT_FALSE(ParseUrl("file:///etc/passwd").ok());
}

// Checks that total_ms also bounds the wait for an answer. A client can connect to a listening
// socket before anyone accepts the connection, so the fetch gets past connecting and then hears
// nothing.
TEST(FeedFetch, ASilentServerEndsAtTheLimit) {
  // A listening socket that never answers.
  int port = 0;
  // The helper fills in port, which the URL below needs. The descriptor belongs to this test,
  // which closes it once the fetch is over.
  int fd = vireon::testing::SilentLoopbackListener(&port);
  ASSERT_GE(fd, 0);
  // 300 milliseconds keep the test short; with the 30000 set again below it would sit waiting for
  // half a minute.
  Limits().total_ms = 300;
  auto f = ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/feed");
  // The limit is put back and the socket closed before the result is checked, because a failing
  // ASSERT returns from the function at once and would skip both.
  Limits().total_ms = 30000;
  ::close(fd);
  ASSERT_FALSE(f.ok());
  // Only part of the message is compared, so the rest of its wording may change without breaking
  // the test.
  EXPECT_NE(f.status().message().find("timed out"), std::string::npos) << f.status().message();
}

}  // namespace
}  // namespace vireon::feed
