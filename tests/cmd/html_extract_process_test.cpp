// "html-extract" through the running server reads a page served on loopback as a browser's
// tree: the table's text before the table, the paragraph closed by it, tbody implied, an
// attribute name outside ASCII kept; and matches it with the newer selectors. On both engines.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/api_calls.h"
#include "testing/fake_http.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::FakeHttpServer;

constexpr const char* kBrowserPage =
    "<!DOCTYPE html><html><body><p id=\"p\">a<table id=\"tb\">foo<tr><td id=\"c\">x</td></tr></table>"
    "<div id=\"d\" data-\xe4\xb8\xad\xe6\x96\x87=\"V\"><span id=\"s1\"></span><span id=\"s2\">t</span></div>";

class HtmlExtractProcess : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    pages_ = testing::ServeOne("/page", "text/html", kBrowserPage);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = std::make_unique<ApiCalls>(*server_, "alice");
  }
  // The test run of start-trigger then html-extract with `extract`, once it has ended.
  Json RunExtract(const Json& extract) {
    const std::string params =
        Json{{"url", pages_->Url("/page")}, {"type", "html"}, {"extract", extract.dump()}}.dump();
    return alice_->TestRunEnded(GetParam(), Node("s", "start-trigger", "h") + "," + Node("h", "html-extract", "", params));
  }
  static Json Runtime(const Json& run) { return ApiCalls::Runtime(run, "h"); }

  std::unique_ptr<FakeHttpServer> pages_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiCalls> alice_;
};

TEST_P(HtmlExtractProcess, ReadsThePageAsABrowserBuildsIt) {
  Json run = RunExtract({{"body", {{"css", "body"}, {"value", "node()"}}},
                         {"cell", {{"css", "body > table > tbody > tr > td:only-of-type"}, {"value", "@id"}}},
                         {"wide", {{"css", "[data-\xe4\xb8\xad\xe6\x96\x87=v i]:has(> span:empty)"}, {"value", "@id"}}},
                         {"text", {{"xpath", "/html/body"}, {"value", "string(.)"}}}});
  EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
  const Json rt = Runtime(run);
  ASSERT_TRUE(rt["output"].is_array() && !rt["output"].empty()) << run.dump();
  EXPECT_EQ(rt["output"][0], Json::parse(R"([{"body":"<p id=\"p\">a</p>foo<table id=\"tb\"><tbody><tr><td id=\"c\">x</td></tr></tbody></table><div id=\"d\" data-)"
                                         "\xe4\xb8\xad\xe6\x96\x87"
                                         R"(=\"V\"><span id=\"s1\"></span><span id=\"s2\">t</span></div>","cell":"c","text":"afooxt","wide":"d"}])"))
      << run.dump();
  // A paragraph holds no table in that tree.
  Json none = RunExtract({{"m", {{"css", "p table"}, {"value", "@id"}}}});
  EXPECT_EQ(none.value("status", std::string()), "error") << none.dump();
  EXPECT_NE(Runtime(none).value("error", std::string()).find("field:m can not find matched elements"), std::string::npos)
      << none.dump();
}

INSTANTIATE_TEST_SUITE_P(Engines, HtmlExtractProcess, ::testing::Values("standard", "fast"));

}  // namespace
}  // namespace vireon::cmd
