#pragma once
// A page's preview metadata, the way link previews read it: title, description, site name,
// icon, own address and images, from the title element, the Open Graph meta elements, the
// link elements and the images. Pages using the AJAX crawling scheme ("#!" addresses, or the
// meta element fragment="!") are fetched in their "_escaped_fragment_=" form, and a canonical
// link is followed while fetches remain. Every call works on its own state.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::pkg::scrape {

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

// Fetches at most max_fetches documents (always the first), each GET bounded by timeout_ms.
Result<Document> Scrape(const std::string& url, int64_t max_fetches, int64_t timeout_ms);

// The body decoded into UTF-8: the character set from a byte-order mark, the content type's
// charset, a meta charset in the first 1024 bytes, else UTF-8 when those bytes are valid
// UTF-8 with some above 127, else windows-1252.
Result<std::string> ConvertUTF8(const std::string& body, const std::string& content_type);

}  // namespace vireon::pkg::scrape
