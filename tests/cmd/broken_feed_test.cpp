// A feed document that is not well-formed is no feed: "read-rss-feed" fails with the parser's
// reason, and an "rss-trigger" takes nothing from it (nor marks anything of it seen). On both
// engines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/server_process.h"
#include "testing/eventually.h"
#include "testing/fake_http.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

// Each test starts a fake feed server and its own server process, then drives workflows over the
// HTTP API. Body builds a two-node workflow, Post sends it, Ended polls the run until it finishes,
// and Runtime picks one node's record out of the result. The feed server chooses one of these
// documents by path, and mended_ swaps the broken one for its complete twin between two runs,
// which shows whether the first run had marked the broken feed's item as seen.
constexpr const char* kGood = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>good</title><item><title>g</title><link>https://good.example/1</link></item></channel></rss>)";
// The same channel as kBroken once its end is there.
constexpr const char* kMended = R"(<rss version="2.0"><channel><title>broken</title>)"
                                R"(<item><title>b</title><link>https://broken.example/1</link></item></channel></rss>)";
// The item element is complete and just the channel and rss elements stay open, so a parser that
// hands out items as it meets them would deliver this one.
constexpr const char* kBroken = R"(<rss version="2.0"><channel><title>broken</title>)"
                                R"(<item><title>b</title><link>https://broken.example/1</link></item>)";

class BrokenFeed : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    feeds_ = std::make_unique<FakeHttpServer>([this](const HttpRequest& r) {
      if (r.path == "/good") return HttpResponse{200, {}, kGood};
      if (r.path == "/broken") return HttpResponse{200, {}, mended_ ? kMended : kBroken};
      if (r.path == "/mismatch")
        return HttpResponse{200, {}, R"(<rss version="2.0"><channel><title>broken</title><item><title>x</item></channel>)"};
      if (r.path == "/garbage") return HttpResponse{200, {}, R"(<?xml version="1.0"?><rss <<<< &&& >>>)"};
      return HttpResponse{404, {}, "none"};
    });
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    cookie_ = server_->SignIn("alice");
  }
  // A failed check does not stop the test: an unparsable reply comes back as null, which is why
  // the polling code asks is_object before it reads a field.
  Json Post(const std::string& path, const std::string& body) {
    testing::HttpClient client(server_->Base());
    auto j = json::Parse(client.Call("POST", path, body, {cookie_}).body);
    EXPECT_TRUE(j.ok() && !(*j)["response"].contains("error")) << path << " " << (j.ok() ? j->dump() : "");
    return j.ok() ? (*j)["response"] : Json();
  }
  // Both arguments are node objects already in JSON text and are pasted in as they are; the engine
  // is the test parameter.
  std::string Body(const std::string& first, const std::string& second) {
    return R"({"name":"f","desc":"","engine":")" + GetParam() + R"(","apps":[)" + first + "," + second + "]}";
  }
  // Returns the last reply even when 20 seconds pass without an end, so callers check the status
  // themselves. Each poll goes through Post, which fails the test on an error reply.
  Json Ended(const std::string& uid) {
    Json run;
    testing::Eventually(
        [&] {
          run = Post("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":")" + GetParam() + R"("})");
          const std::string s = run.is_object() ? run.value("status", std::string()) : "";
          return s == "done" || s == "error";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    return run;
  }
  // The result refers into run, or to a static null when the node or its runtime is absent, so run
  // must outlive it.
  static const Json& Runtime(const Json& run, const std::string& node) {
    static const Json none;
    if (run.is_object() && run["apps"].is_array())
      for (const Json& a : run["apps"])
        if (a.value("instId", std::string()) == node && a["runtime"].is_object()) return a["runtime"];
    return none;
  }

  // Atomic because the feed handler reads it while the test body writes it. Declared before
  // feeds_, it is destroyed after the server whose handler uses it.
  std::atomic<bool> mended_{false};
  std::unique_ptr<FakeHttpServer> feeds_;
  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
};

TEST_P(BrokenFeed, ReadingOneEndsWithTheParsersReason) {
  // Dropping 25 characters removes the three outer closing tags (7 + 10 + 6 = 23) and the last two
  // characters of the link's own, so the text breaks off inside a tag. This case is passed as the
  // feed's text, not as a URL.
  const std::string truncated = std::string(kGood).substr(0, std::string(kGood).size() - 25);
  for (const std::string& feed : {feeds_->Url("/mismatch"), feeds_->Url("/broken"), feeds_->Url("/garbage"),
                                  truncated}) {
    SCOPED_TRACE(feed);
    Json tested = Post("/v1/workflow/test", Body(Node("s", "start-trigger", "r"),
                                                 Node("r", "read-rss-feed", "", Json{{"feed", feed}}.dump())));
    Json run = Ended(tested.value("uid", std::string()));
    EXPECT_EQ(run.value("status", std::string()), "error") << run.dump();
    const Json& rt = Runtime(run, "r");
    EXPECT_EQ(rt.value("status", std::string()), "error") << run.dump();
    // The node's error record holds the text.
    EXPECT_NE(rt.value("error", std::string()).find("parse feed error:XML syntax error on line "), std::string::npos)
        << run.dump();
  }
}

TEST_P(BrokenFeed, ATriggerTakesNothingFromOneNorMarksItSeen) {
  // The schedule names midnight on 1 January, so in practice the runs counted below are the ones
  // the test starts.
  const std::string params = Json{{"feeds", feeds_->Url("/good") + " " + feeds_->Url("/broken")},
                                  {"expr", "0 0 0 1 1 *"},
                                  {"opml", ""},
                                  {"only_today", false}}
                                 .dump();
  Json made = Post("/v1/workflow/create", Body(Node("t", "rss-trigger", "e", params), Node("e", "do-nothing")));
  const std::string id = std::to_string(made.value("id", int64_t{0}));
  // Starts a run, waits until the workflow has n runs in all, and returns the first output item as
  // text. Runs add up, so the calls pass 1 and then 2, and list[0] has to be the newest run.
  auto run_once = [&](size_t n) {
    Post("/v1/workflow/run", R"({"id":)" + id + "}");
    Json list;
    testing::Eventually([&] {
      list = Post("/v1/execution/list", R"({"workflowId":)" + id + "}");
      return list.is_object() && list["list"].is_array() && list["list"].size() == n;
    });
    Json run = Ended(list["list"][0].value("uid", std::string()));
    EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
    const Json& out = Runtime(run, "t")["output"];
    return out.is_array() && !out.empty() ? out[0].dump() : std::string();
  };
  std::string first = run_once(1);
  EXPECT_NE(first.find("https://good.example/1"), std::string::npos) << first;
  EXPECT_EQ(first.find("https://broken.example/1"), std::string::npos) << first;
  // Mended, its item is new.
  mended_ = true;
  std::string second = run_once(2);
  EXPECT_NE(second.find("https://broken.example/1"), std::string::npos) << second;
  // The first run took the good item, so its absence here shows that a well-formed feed's items
  // are marked seen.
  EXPECT_EQ(second.find("https://good.example/1"), std::string::npos) << second;
}

INSTANTIATE_TEST_SUITE_P(Engines, BrokenFeed, ::testing::Values("standard", "fast"));

}  // namespace
}  // namespace vireon::cmd
