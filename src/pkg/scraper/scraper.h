#pragma once
// A page's preview metadata, the way link previews read it: title, description, site name,
// icon, own address and images, from the title element, the Open Graph meta elements, the
// link elements and the images, read from the page's token stream (html_tokens.h). Pages
// using the AJAX crawling scheme ("#!" addresses, or the meta element fragment="!") are
// fetched in their "_escaped_fragment_=" form, and a canonical link is followed while
// fetches remain. Every call works on its own state.
//
// Every address fetched (the first, a redirect's, a canonical or fragment one) must be http
// or https: another scheme fails the call before any request. Each fetch is bounded in time
// and its body in size.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::pkg::scraper {

struct DocumentPreview {
  std::string Icon;
  std::string Name;
  std::string Title;
  std::string Description;
  std::vector<std::string> Images;
  std::string Link;
};

struct Document {
  std::string Body;  // the page converted to UTF-8
  DocumentPreview Preview;
};

struct ScrapeLimits {
  int64_t timeout_ms = 10'000;         // per fetch, redirects included
  int64_t max_body_bytes = 5ll << 20;  // a longer body fails the fetch
};

// Fetches at most max_fetches documents (always the first).
Result<Document> Scrape(const std::string& url, int64_t max_fetches, const ScrapeLimits& limits = {});

// The body decoded into UTF-8 by HTML's encoding sniffing: a byte-order mark, the content
// type's charset, a meta charset in the first 1024 bytes (both by the WHATWG labels), else
// UTF-8 when those bytes are valid UTF-8 with some above 127, else windows-1252. Bytes the
// encoding cannot decode become U+FFFD. An unknown label is an error.
Result<std::string> ConvertUTF8(const std::string& body, const std::string& content_type);

}  // namespace vireon::pkg::scraper
