// XML feeds are read only when they are well-formed: a broken document is refused with the
// parser's first fault, never read into items.

#include <gtest/gtest.h>

#include "pkg/feed/feed.h"

namespace vireon::feed {
namespace {

TEST(FeedWellFormed, BrokenDocumentsAreRefusedWithTheReason) {
  const std::string whole = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>t</title><item><title>one</title><link>https://a.example/1</link></item></channel></rss>)";
  ASSERT_TRUE(Parse(whole).ok());
  struct Case {
    std::string doc;
    std::string reason;  // what the error holds
  };
  const Case cases[] = {
      {R"(<rss version="2.0"><channel><title>broken</title><item><title>x</item></channel>)",
       "XML syntax error on line 1: Opening and ending tag mismatch"},
      {whole.substr(0, whole.size() - 30), "XML syntax error on line 2: "},  // cut short
      {R"(<?xml version="1.0"?><rss <<<< &&& >>>)", "XML syntax error on line 1: "},
      {R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>a & b</title></feed>)", "XML syntax error on line 1: "},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.doc);
    ASSERT_FALSE(f.ok()) << c.doc << " read as " << ToJson(*f).dump();
    EXPECT_TRUE(f.status().message().starts_with(c.reason)) << c.doc << ": " << f.status().message();
    EXPECT_EQ(f.status().message().find('\n'), std::string::npos) << f.status().message();
  }
}

}  // namespace
}  // namespace vireon::feed
