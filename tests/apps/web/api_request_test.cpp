/*
 * Checks how the "api-request" node validates its parameters, what request it sends and what it
 * makes of the response. Build checks go through BuildError and need no server. The run tests talk
 * to a fake HTTP server owned by the fixture: Run builds and runs a node against it, and Last
 * returns the request the server received most recently. A test sets answer_ before the call to
 * choose the body that is served.
 */
#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/web/web.h"
#include "testing/fake_http.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::Framing;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

Constructor Row() { return RowOf(web::WebApps(), "api-request"); }

TEST(ApiRequestTest, ReadingsAndCheckMessages) {
  const std::string app = "App Name:node one,Template: api-request,error:";
  struct Case {
    Json params;
    std::string error;
  };
  // The method is accepted in either case and the timeout as number or text. The header {"a":1} is
  // refused because its value is not a text, and "[1]" because it is not an object. These header
  // and query errors carry no app prefix, unlike the others.
  const Case cases[] = {
      {{{"url", "http://127.0.0.1/"}, {"method", "GET"}}, ""},
      {{{"url", "http://127.0.0.1/"}, {"method", "get"}, {"timeout", "2.7"}}, ""},
      {{{"url", "http://127.0.0.1/"}, {"method", "post"}, {"timeout", 0.1}}, ""},  // becomes 10
      {{{"url", "http://127.0.0.1/"}, {"method", "get"}, {"timeout", 0.5}}, app + "timeout should > 0"},
      {{{"url", "http://127.0.0.1/"}, {"method", "options"}},
       app + "options method is not allowed, only get/post/put/delete/head/patch is supported"},
      {{{"url", 5}, {"method", "GET"}}, app + "url should be set"},
      {{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", "{\"a\":1}"}}, "invalid headers parameters"},
      {{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", "[1]"}}, "invalid headers parameters"},
      {{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"query_parameters", "x"}}, "invalid query parameters"},
      {{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", "{}"}, {"query_parameters", "{}"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildError(Row(), Describe("api-request", c.params)), c.error) << c.params.dump();
  }
}

class ApiRequestRunTest : public ::testing::Test {
 protected:
  // The start of the path selects the response: a redirect, fixed JSON, a chunked 404, or
  // otherwise a 200 with answer_. The handler reads answer_ at request time, so a test can change
  // it between calls.
  ApiRequestRunTest()
      : server_([this](const HttpRequest& r) {
          if (r.path.starts_with("/moved")) return HttpResponse{301, {{"Location", "/json"}}, ""};
          if (r.path.starts_with("/json")) return HttpResponse{200, {{"content-type", "application/json"}}, R"({"a":1})"};
          if (r.path.starts_with("/chunked")) {
            HttpResponse out{404, {}, answer_};
            // Chunked framing sends no Content-Length, which is what makes the node report -1 as
            // the length.
            out.framing = Framing::kChunked;
            return out;
          }
          // The same header is sent twice in different case, so that the test can see both values
          // collected under one name.
          return HttpResponse{200, {{"x-multi", "1"}, {"X-MULTI", "2"}}, answer_};
        }) {}

  base::RunResult Run(Json params) {
    // emplace adds the method only when the test has not given one.
    params.emplace("method", "GET");
    auto node = Build(Row(), Describe("api-request", params));
    return node ? node->Run() : base::RunResult{};
  }
  // Needs at least one received request, since back() on an empty list is undefined. Call it after
  // a Run that succeeded.
  HttpRequest Last() { return server_.requests().back(); }

  // Declared before server_, so it is built first and destroyed last, and the handler never reads
  // a string that is gone.
  std::string answer_ = "ok";
  FakeHttpServer server_;
};

TEST_F(ApiRequestRunTest, BodiesAreDecodedOnlyWhenTheyHoldSomething) {
  struct Case {
    std::string body;
    Json want;
  };
  // Only an object or array with content is decoded. "{}" and "[]" stay texts, and so does "3",
  // although it is valid JSON.
  for (const Case& c : {Case{R"({"a":1})", Json{{"a", 1}}}, Case{"[1,\"x\"]", Json{1, "x"}},
                        Case{"{}", "{}"}, Case{"[]", "[]"}, Case{"ok", "ok"}, Case{"3", "3"}}) {
    answer_ = c.body;
    auto r = Run({{"url", server_.Url("/")}});
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output["body"], c.want) << c.body;
  }
  answer_ = "ok";
  auto r = Run({{"url", server_.Url("/")}});
  EXPECT_EQ(r.output["code"], 200);
  EXPECT_EQ(r.output["content_length"], 2);
  // Both spellings end up under the canonical name X-Multi, with the values in the order they were
  // sent.
  EXPECT_EQ(r.output["header"]["X-Multi"], Json({"1", "2"})) << r.output.dump();
}

TEST_F(ApiRequestRunTest, AnyStatusIsAnAnswerAndRedirectsAreFollowed) {
  auto missing = Run({{"url", server_.Url("/chunked")}});
  ASSERT_TRUE(missing.error.ok());
  EXPECT_TRUE(missing.finished);
  EXPECT_EQ(missing.output["code"], 404);
  EXPECT_EQ(missing.output["content_length"], -1) << "no declared length";
  // The Location is relative and gets resolved against the server's address. Body and headers in
  // the output are those of the final response, not of the 301.
  auto moved = Run({{"url", server_.Url("/moved")}});
  ASSERT_TRUE(moved.error.ok());
  EXPECT_EQ(moved.output["body"], Json({{"a", 1}}));
  EXPECT_EQ(moved.output["header"]["Content-Type"], Json({"application/json"}));
}

TEST_F(ApiRequestRunTest, QueryCookiesHeadersAndBody) {
  struct Case {
    std::string path;
    Json query;
    std::string want;
  };
  // The URL's own query and the extra parameters come out sorted by name, so b=2&a=1 turns into
  // a=1&b=2 even with nothing added. A list repeats its name with [] appended: id with 1 and 2
  // gives two id%5B%5D pairs. A space becomes + and & becomes %26, and a bare trailing ? is
  // dropped.
  for (const Case& c : {Case{"/q?b=2", Json{{"id", {"1", "2"}}, {"q", "x"}}, "/q?b=2&id%5B%5D=1&id%5B%5D=2&q=x"},
                        Case{"/q?b=2&a=1", Json(), "/q?a=1&b=2"},
                        Case{"/q", Json{{"n", 3}, {"t", true}, {"s", "a b&c"}}, "/q?n=3&s=a+b%26c&t=true"},
                        Case{"/q?", Json::object(), "/q"}}) {
    Json params = {{"url", server_.Url(c.path)}};
    // The node takes the query as JSON text. A null query stands for leaving the parameter out,
    // which differs from passing "{}".
    if (!c.query.is_null()) params["query_parameters"] = c.query.dump();
    ASSERT_TRUE(Run(params).error.ok());
    EXPECT_EQ(Last().path, c.want) << c.path;
  }
  auto r = Run({{"url", server_.Url("/h")},
                {"cookie", "a=1; b=2; c; d=x=y"},
                {"headers", R"({"x-api-key":"k","Host":"api.example.test"})"},
                {"body", "payload"}});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  HttpRequest got = Last();
  // The piece "c" has no equals sign and "d=x=y" has two, and neither is sent. Only pieces of the
  // form name=value remain.
  EXPECT_EQ(got.headers["cookie"], "a=1; b=2");
  EXPECT_EQ(got.headers["x-api-key"], "k");
  EXPECT_EQ(got.headers["host"], "api.example.test");
  // The body is sent although the method is GET.
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.method, "GET");
  ASSERT_TRUE(Run({{"url", server_.Url("/h")}, {"cookie", "a=1"}, {"headers", R"({"Cookie":"z=9"})"}}).error.ok());
  EXPECT_EQ(Last().headers["cookie"], "z=9") << "a header named Cookie replaces the cookies";
}

TEST_F(ApiRequestRunTest, AFailedExchangeIsAnErrorWithoutOutput) {
  // One URL has the right scheme but no server behind it, the other a scheme that is not HTTP.
  // Both must end the run with an error and null output, so no file content can appear there.
  for (const char* url : {"http://127.0.0.1:1/", "file:///etc/passwd"}) {
    auto r = Run({{"url", url}});
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.error.ok()) << url;
    EXPECT_TRUE(r.output.is_null()) << url;
  }
  // The first letter is left out so that "Connect" and "connect" both match.
  EXPECT_NE(Run({{"url", "http://127.0.0.1:1/"}}).error.message().find("onnect"), std::string::npos);
}

}  // namespace
}  // namespace vireon::apps::testing
