// "rss-trigger": on the workflow's timetable, the items of its feeds that the workflow has not
// output before.

#include <exception>
#include <mutex>
#include <set>
#include <unordered_set>

#include "apps/trigger/rss_trigger.h"
#include "utils/values.h"
#include "base/app_params.h"
#include "models/delay.h"
#include "pkg/feed/feed.h"
#include "pkg/feed/opml.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// The default cut set of Trim, which drops blanks and line breaks from both ends of a text.
constexpr const char* kSpace = " \t\n\r\f\v";

std::string Trim(std::string_view s, const char* chars = kSpace) {
  // Both searches look at characters, not words: "  a b " has b = 2 and its last kept character at
  // 4, so the length is 3 and "a b" comes back. Text with nothing to keep must leave before
  // substr, which throws on npos.
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(chars) - b + 1));
}

// Run fetches each distinct feed on a thread of its group, and the threads meet in Offer. There
// mu_ guards msgList_ and run_keys_; today_ needs no lock because it is set before the threads
// start and only read by them.
class RssTrigger : public IApp {
 public:
  RssTrigger(BaseApp base, std::vector<std::string> feeds, std::string opml, std::string expr,
             bool only_today)
      : IApp(std::move(base)),
        Feeds(std::move(feeds)),
        Opml(std::move(opml)),
        Expr(std::move(expr)),
        OnlyToday(only_today) {}

  RunResult Run() override {
    // Works on a copy, so feeds added from the OPML list don't pile up in Feeds from run to run.
    std::vector<std::string> feeds = Feeds;
    if (!Trim(Opml).empty()) {
      // An OPML text that does not parse adds nothing and ends nothing: the typed feeds are still
      // fetched.
      if (auto opml = feed::NewOPML(Opml); opml.ok()) {
        for (const feed::Outline& top : opml->Outlines())
          for (const feed::Outline& o : top.Outlines)
            if (!Trim(o.XMLURL).empty()) feeds.push_back(o.XMLURL);
      }
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    // Only exactly equal texts count as one feed; the first keeps its place.
    for (auto& f : feeds)
      if (seen.insert(f).second) unique.push_back(f);
    {
      std::lock_guard lock(mu_);
      msgList_ = Json::array();
      run_keys_.clear();
    }
    today_ = utils::FormatLocalTime(utils::Now()).substr(0, 10);
    {
      // The join must come before msgList_ is read for the result. Items of different feeds land
      // in the order their threads reach Offer, not in feed order.
      utils::ThreadGroup group;
      for (const std::string& f : unique) group.Run([this, f] { FetchOne(f); });
      group.StopAndJoin();
    }
    std::lock_guard lock(mu_);
    return {true, msgList_, {}};
  }

  std::vector<std::string> Feeds;
  std::string Opml, Expr;
  bool OnlyToday = false;

 private:
  // A failure, returned or thrown, is logged and ends this feed alone; items it offered before a
  // throw stay in the output.
  void FetchOne(const std::string& text) {
    try {
      base_.WorkflowInfo("fetch:", text);
      if (text.size() < 4) return;
      // What does not begin with "http" is taken as the feed document itself, which is why
      // SplitFeeds keeps such a text whole and the log lines below cut it to 200 characters.
      auto parsed = text.starts_with("http") ? feed::ParseUrl(text) : feed::Parse(text);
      if (!parsed.ok()) {
        base_.WorkflowInfo("fetch:", text.substr(0, 200), " error:", parsed.status().message());
        return;
      }
      for (const feed::Item& item : parsed->items) Offer(*parsed, item);
    } catch (const std::exception& e) {
      base_.WorkflowError("fetch:", text.substr(0, 200), " failed:", e.what());
    }
  }

  void Offer(const feed::Feed& f, const feed::Item& item) {
    const std::string updated = item.updated_parsed ? feed::FormatPlain(*item.updated_parsed) : "";
    const std::string published = item.published_parsed ? feed::FormatPlain(*item.published_parsed) : "";
    // One old date is enough to drop an item, and one with neither date passes. This is a
    // comparison of texts: with today_ "2024-05-02", "2024-05-01 23:00:00" sorts before it and is
    // dropped, while "2024-05-02 08:00:00" is longer with the same beginning and stays.
    if (OnlyToday && ((!updated.empty() && updated < today_) || (!published.empty() && published < today_)))
      return;
    // The link names an item; one without falls back to its id, then to its title and time.
    std::string key = item.link;
    if (key.empty()) key = item.guid;
    if (key.empty()) key = item.title + "|" + item.published;
    const int64_t wf = base_.WorkflowId;
    // Only a saved workflow remembers what it output; a test run outputs every item it reads,
    // two with one key included.
    if (wf > 0) {
      {
        std::lock_guard lock(mu_);
        // Test and insert happen under one lock, so of two threads holding the same key just one
        // goes on. The lock ends before the lookup in models, which would otherwise hold up the
        // other feeds.
        if (!run_keys_.insert(key).second) return;
      }
      if (models::IsDuplicated(wf, key)) return;
    }
    Json m = Json::object();
    m["FeedTitle"] = f.title;
    m["FeedLink"] = f.link;
    m["FeedDescription"] = f.description;
    m["FeedAuthor"] = f.author.name;
    m["Title"] = item.title;
    m["Description"] = item.description;
    m["Link"] = item.link;
    m["ImgUrl"] = item.image.url;
    m["ImgTitle"] = item.image.title;
    m["Updated"] = updated;
    m["Published"] = published;
    {
      std::lock_guard lock(mu_);
      msgList_.push_back(std::move(m));
    }
    // Remembered only once the item is in the output. If that fails, the item still goes out now
    // and a later run may output it again.
    if (wf > 0) {
      if (Status st = models::Add(wf, key); !st.ok()) base_.WorkflowError("rss-trigger: remember seen item:", st.message());
    }
  }

  std::mutex mu_;
  Json msgList_ = Json::array();
  std::unordered_set<std::string> run_keys_;
  std::string today_;
};

Result<std::unique_ptr<IApp>> NewRssTrigger(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& r = base::ResolvedParams(*data);
  // This loop also assures that the three keys exist, which the plain [] reads on the const object
  // below depend on.
  for (const char* key : {"feeds", "expr", "opml"}) {
    if (!base::ParamValue(r, key).is_string())
      return Status::Error(std::string("invalid parameter, ") + key + " should be a text");
  }
  return std::unique_ptr<IApp>(std::make_unique<RssTrigger>(
      std::move(base), SplitFeeds(r["feeds"].get<std::string>()), r["opml"].get<std::string>(),
      r["expr"].get<std::string>(), base::ParamBool(r, "only_today")));
}

}  // namespace

std::vector<std::string> SplitFeeds(const std::string& text) {
  const std::string whole = Trim(text);
  // A document itself: splitting would cut it apart.
  if (whole.starts_with("<") || whole.starts_with("{")) return {whole};
  std::vector<std::string> parts{text};
  // The first separator that yields two parts wins and the rest are left alone: "a;b,c" becomes
  // "a" and "b,c". For "a, b" the blank wins, and the trim below takes the comma off "a,".
  for (char sep : {' ', '\n', ';', ','}) {
    auto split = utils::SplitAt(text, sep);
    if (split.size() >= 2) {
      parts = std::move(split);
      break;
    }
  }
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    std::string t = Trim(p, " \t\n\r\f\v,;");
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::span<const base::NodeType> RssNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "rss-trigger",
       .construct = &NewRssTrigger,
       .starts_workflow = true,
       .sample = {R"({"feeds":"","expr":"0 * * * * *","opml":""})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
