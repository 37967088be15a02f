#pragma once
// Feeds into one record: RSS 0.90, 0.9x, 1.0 and 2.0 and Atom 0.3 and 1.0 read with libxml2 (nothing is
// loaded from the network, no outside entity or DTD), JSON Feed 1.0 and 1.1 through the JSON
// codec. Fetch downloads a feed with the process's HTTP client. Which element fills which
// field is written in docs/architecture.md ("Feeds").
//
// Thread-safety: every function may be called from any thread; nothing is shared.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::feed {

// A moment with the zone offset the feed wrote it in.
struct Time {
  int64_t unix = 0;        // seconds since the epoch
  int32_t offset_s = 0;    // east of UTC
  int32_t nanos = 0;
};

// RFC 822 and RFC 3339 families ("Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T15:04:05Z",
// zone names GMT, UT, UTC, Z and the US zones, two-digit years, seconds or weekday left out,
// a date alone); nullopt for anything else.
std::optional<Time> ParseTime(std::string_view text);
// "YYYY-MM-DD hh:mm:ss" in the time's own zone.
std::string FormatPlain(const Time& t);
// RFC 3339 in the time's own zone ("Z" for UTC).
std::string FormatRfc3339(const Time& t);

struct Person {
  std::string name, email;
};
struct Image {
  std::string url, title;
};
struct Enclosure {
  std::string url, length, type;
};

struct Item {
  std::string title, description, content, link, updated, published, guid;
  std::optional<Time> updated_parsed, published_parsed;
  Person author;
  Image image;
  std::vector<std::string> categories;
  std::vector<Enclosure> enclosures;
  json::Json dc_ext = json::Json::object(), itunes_ext = json::Json::object(),
             extensions = json::Json::object();
  std::map<std::string, std::string> custom;
};

struct Feed {
  std::string title, description, link, feed_link, updated, published, language, copyright,
      generator;
  std::optional<Time> updated_parsed, published_parsed;
  Person author;
  Image image;
  std::vector<std::string> categories;
  json::Json dc_ext = json::Json::object(), itunes_ext = json::Json::object(),
             extensions = json::Json::object();
  std::map<std::string, std::string> custom;
  std::vector<Item> items;
  std::string feed_type;     // "rss", "atom" or "json"
  std::string feed_version;  // "2.0", "0.91", "1.0", "1.1", ...
};

// A document's feed; "Failed to detect feed type" for anything else. Relative links are
// resolved against xml:base and then `address`, the document's own (none when empty).
Result<Feed> Parse(std::string_view document, const std::string& address = "");

// The record as the read-rss-feed node writes it: empty keys left out but "items",
// "feedType" and "feedVersion".
json::Json ToJson(const Feed& feed);

// Limits of one download; tests shorten them.
struct FetchLimits {
  std::atomic<int64_t> connect_ms{10000};
  std::atomic<int64_t> total_ms{30000};  // the whole answer, redirects included
  std::atomic<int64_t> max_bytes{16 << 20};
};
FetchLimits& Limits();

inline constexpr const char* kUserAgent = "Vireon-Feed-Reader/1.0";

// The document at an http or https address (redirects followed, certificates checked);
// a status outside 200-299 is "http error: <status>".
Result<std::string> Fetch(const std::string& url);
// Fetch then Parse, with the address the answer came from (after redirects) as its own.
Result<Feed> ParseUrl(const std::string& url);

}  // namespace vireon::feed
