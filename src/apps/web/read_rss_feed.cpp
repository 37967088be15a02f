// "read-rss-feed": one feed, fetched or given as its text, as one record.

#include <exception>

#include "apps/web/web.h"
#include "base/app_params.h"
#include "pkg/feed/feed.h"

namespace vireon::apps::web {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Works on its own copy. Text of nothing but white space returns "" early, since the substr below
// would otherwise throw on npos; " a b " gives b = 1 and a last index of 3, so 3 characters, "a
// b".
std::string Trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class ReadRssFeed : public IApp {
 public:
  ReadRssFeed(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    Feed = Trim(base::ParamText(base::ResolvedParams(data), "feed"));
  }

  Status Check() override {
    // Counts bytes after trimming: three or fewer, as in "rss" or an empty value, are refused
    // before anything is fetched or parsed.
    if (Feed.size() <= 3) return Status::Error("invalid feed value");
    return {};
  }

  RunResult Run() override {
    try {
      // The prefix alone picks the route: text beginning with "http" is fetched as an address,
      // while other text, such as "<rss ...", is parsed as the feed itself.
      auto parsed = Feed.starts_with("http") ? feed::ParseUrl(Feed) : feed::Parse(Feed);
      if (!parsed.ok()) return {true, Json(), Status::Error("parse feed error:" + parsed.status().message())};
      return {true, feed::ToJson(*parsed), {}};
    } catch (const std::exception&) {
      return {true, Json(), Status::Error("parse feed error, panic occurred")};
    }
  }

  std::string Feed;
};

Result<std::unique_ptr<IApp>> NewReadRssFeed(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // Exactly one parameter must be present; data is dereferenced here, so the null test has to come
  // first.
  if (base::ParamCount(base::ResolvedParams(*data)) != 1)
    return Status::Error("invalid parameters, rss feed is required");
  return base::NewChecked<ReadRssFeed>(data, std::move(base));
}

}  // namespace

std::span<const base::NodeType> FeedNodes() {
  // The sample's feed is its own text: no fetch.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "read-rss-feed",
       .construct = &NewReadRssFeed,
       .sample = {R"({"feed":"<rss version=\"2.0\"><channel><title>t</title></channel></rss>"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::web
