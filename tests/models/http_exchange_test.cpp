/*
 * Sends requests through HttpExchange to fake servers on this machine and compares both ends: the
 * answer the caller gets, and the requests the server recorded. The tests cover body framing, what
 * is sent, redirects, refused schemes, connection errors and TLS trust. Settings are process-wide,
 * so the fixture resets them after each test.
 */
#include "models/http_exchange.h"

#include <gtest/gtest.h>


#include "env/settings.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"

namespace vireon::models {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::Framing;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// Takes the first header whose name matches exactly, case included. The marker for a missing
// header keeps it apart from one with an empty value.
std::string HeaderOf(const HttpAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

class HttpExchangeTest : public ::testing::Test {
 protected:
  void TearDown() override { env::RunTimeCmdFlag = {}; }
};

TEST_F(HttpExchangeTest, BodiesOfEveryFramingAndTheDeclaredLength) {
  struct Case {
    Framing framing;
    int64_t length;
  };
  // Only a declared length is reported: "hello world" is 11 bytes. Chunked bodies and bodies ended
  // by closing the connection give -1, though the body itself arrives whole in all three cases.
  for (Case c : {Case{Framing::kLength, 11}, Case{Framing::kChunked, -1}, Case{Framing::kClose, -1}}) {
    FakeHttpServer server([&](const HttpRequest&) {
      HttpResponse r{201, {{"X-One", "a"}, {"X-One", "b"}}, "hello world"};
      r.framing = c.framing;
      return r;
    });
    auto answer = HttpExchange({.url = server.Url("/x"), .timeout_ms = 5000});
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "hello world");
    EXPECT_EQ(answer->content_length, c.length);
    EXPECT_EQ(answer->final_url, server.Url("/x"));
    int ones = 0;
    // The comparison adds 1 for each match, so both X-One lines must survive as separate entries
    // and not be merged or overwritten.
    for (const auto& [n, v] : answer->headers) ones += n == "X-One";
    EXPECT_EQ(ones, 2);
  }
}

TEST_F(HttpExchangeTest, MethodHeadersAndBodyAsGiven) {
  FakeHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "ok"}; });
  auto answer = HttpExchange({.url = server.Url("/p?q=1"),
                              .method = "PATCH",
                              .headers = {{"x-api-key", "k"}, {"Host", "example.test"}},
                              .body = "{\"a\":1}",
                              .has_body = true});
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  // The recorded header names are looked up in lower case, so "Host" as sent is found under
  // "host".
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.path, "/p?q=1");
  EXPECT_EQ(r.headers["x-api-key"], "k");
  EXPECT_EQ(r.headers["host"], "example.test");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_FALSE(r.headers.count("content-type")) << "no type is made up";
  EXPECT_FALSE(r.headers.count("expect"));
}

// Each redirect code against the method and body the next hop gets.
TEST_F(HttpExchangeTest, RedirectsChangeMethodAndBodyByCode) {
  struct Case {
    int code;
    std::string method, want_method, want_body;
  };
  for (const Case& c : {Case{301, "POST", "GET", ""}, Case{302, "PUT", "GET", ""},
                        Case{303, "POST", "GET", ""}, Case{303, "HEAD", "HEAD", ""},
                        Case{307, "POST", "POST", "data"}, Case{308, "PUT", "PUT", "data"}}) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method);
    FakeHttpServer server([&](const HttpRequest& r) {
      if (r.path == "/from") return HttpResponse{c.code, {{"Location", "/to"}, {"X-Hop", "first"}}, "moved"};
      return HttpResponse{200, {{"X-Hop", "last"}}, "final"};
    });
    // A body is given in each case, even for HEAD, so an empty body on the second hop shows that
    // the redirect dropped it.
    auto answer = HttpExchange({.url = server.Url("/from"), .method = c.method, .body = "data",
                                .has_body = true});
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(HeaderOf(*answer, "X-Hop"), "last") << "only the final response's headers";
    EXPECT_EQ(answer->final_url, server.Url("/to"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.want_method);
    EXPECT_EQ(reqs[1].body, c.want_body);
    // A HEAD answer carries no body, so "final" cannot arrive there.
    EXPECT_EQ(answer->body, c.method == "HEAD" ? "" : "final");
  }
}

TEST_F(HttpExchangeTest, CredentialsStayWithTheirHostAndRedirectsAreBounded) {
  FakeHttpServer other([](const HttpRequest&) { return HttpResponse{200, {}, "there"}; });
  // The first redirect is a relative path and stays on this server. The second names localhost
  // with the other server's port, which ends the credentials' reach.
  FakeHttpServer same_host([&](const HttpRequest& r) {
    if (r.path == "/a") return HttpResponse{302, {{"Location", "/b"}}, ""};
    if (r.path == "/b") {
      return HttpResponse{302, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/c"}}, ""};
    }
    return HttpResponse{404, {}, ""};
  });
  const HttpHeaders secrets = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Keep", "k"}};
  auto answer = HttpExchange({.url = same_host.Url("/a"), .headers = secrets});
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->body, "there");
  // Request 0 was /a, so this is /b, reached by the redirect within the same host.
  auto second = same_host.requests().at(1);
  EXPECT_EQ(second.headers["authorization"], "Bearer t") << "same host keeps them";
  auto far = other.requests().at(0);
  EXPECT_FALSE(far.headers.count("authorization"));
  EXPECT_FALSE(far.headers.count("cookie"));
  // An ordinary header still goes along; only the credentials are taken out.
  EXPECT_EQ(far.headers["x-keep"], "k");

  FakeHttpServer loop([](const HttpRequest&) { return HttpResponse{302, {{"Location", "/again"}}, ""}; });
  auto endless = HttpExchange({.url = loop.Url("/")});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.status().message(), "stopped after 10 redirects");
  // The first request plus ten followed redirects make eleven; the eleventh redirect answer is the
  // one that stops the exchange.
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST_F(HttpExchangeTest, OnlyWebSchemesAndConnectionErrors) {
  FakeHttpServer server([](const HttpRequest&) {
    return HttpResponse{302, {{"Location", "file:///etc/passwd"}}, ""};
  });
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto answer = HttpExchange({.url = url});
    ASSERT_FALSE(answer.ok()) << url;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(answer.status().message().rfind("unsupported protocol scheme", 0), 0u) << url;
  }
  // The scheme is checked again on each redirect target, not just on the address the caller gave;
  // otherwise a server could lead the client to a local file.
  auto redirected = HttpExchange({.url = server.Url("/")});
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.status().message(), "unsupported protocol scheme \"file\"");

  auto closed = HttpExchange({.url = "http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort()) + "/"});
  ASSERT_FALSE(closed.ok());
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(closed.status().message().find("onnect"), std::string::npos) << closed.status().message();
}

TEST_F(HttpExchangeTest, HttpsTrustsTheConfiguredAuthoritiesOnly) {
  FakeHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "secure"}; },
                        FakeHttpServer::Options{.tls = true});
  // This must run before the authority is configured below, since it shows that the same server is
  // refused without it.
  auto refused = HttpExchange({.url = server.Url("/")});
  ASSERT_FALSE(refused.ok()) << "the system's store does not know the test's certificate";
  vireon::testing::TempDir dir;
  // The next exchange picks up the setting at once. The file lies in the temporary folder, so that
  // folder has to outlive the exchange.
  env::RunTimeCmdFlag.TrustedCaFile = dir.Write("ca.pem", server.ca_pem());
  auto trusted = HttpExchange({.url = server.Url("/")});
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  EXPECT_EQ(trusted->body, "secure");
}

}  // namespace
}  // namespace vireon::models
