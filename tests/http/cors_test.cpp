/*
 * Checks the two classes that judge where a request comes from. CorsFilter adds the access headers
 * to a response and answers preflights itself: it returns true when the response is finished and
 * false when routing should go on. TrustedOrigins decides whether a request is foreign. Both take
 * the site's own address and a comma-separated list of further origins, and the tests call them
 * directly on contexts made in memory.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

namespace vireon::http {
namespace {

Context RequestContext(std::string method,
                       std::vector<std::pair<std::string, std::string>> headers) {
  Context c;
  c.request.method = std::move(method);
  c.request.path = "/v1/workflow/list";
  for (auto& [k, v] : headers) c.request.headers.emplace(k, v);
  return c;
}

TEST(Cors, OnlyTrustedOriginsGetCredentials) {
  // The trailing slash, the capital letter and the space after the comma must not matter for the
  // comparison.
  CorsFilter cors("http://Vireon.example:8080/", "https://editor.example, http://localhost:5173");
  // A missing port makes another origin, and the ".evil" case would pass if only the beginning
  // were compared.
  struct Case {
    const char* origin;
    bool trusted;
  } cases[] = {
      {"http://vireon.example:8080", true},  {"https://editor.example", true},
      {"http://localhost:5173", true},       {"http://evil.example", false},
      {"http://vireon.example", false},      {"http://vireon.example:8080.evil", false},
      {"", false},
  };
  for (const auto& k : cases) {
    Context c = RequestContext("GET", {{"Origin", k.origin}});
    EXPECT_FALSE(cors(c)) << "a plain request goes on to routing";
    // A trusted origin is echoed by name, because browsers refuse "*" together with credentials.
    EXPECT_EQ(c.response.Header("Access-Control-Allow-Origin"), k.trusted ? k.origin : "") << k.origin;
    EXPECT_EQ(c.response.Header("Access-Control-Allow-Credentials"), k.trusted ? "true" : "") << k.origin;
  }
}

TEST(TrustedOrigins, ForeignRequestsByOriginElseReferer) {
  // Of the configured address just scheme, host and port count; its path /app/ does not limit
  // anything.
  TrustedOrigins origins("http://vireon.example:8080/app/", "https://editor.example");
  // Origin decides when present, even against a trusted Referer. A Referer is cut down to its
  // origin first and needs a scheme. With neither header the request is not foreign.
  struct Case {
    const char* origin;
    const char* referer;
    bool foreign;
  } cases[] = {
      {"http://vireon.example:8080", "", false},
      {"https://Editor.Example", "", false},
      {"http://evil.example", "", true},
      {"null", "", true},
      {"http://vireon.example", "", true},
      {"", "http://vireon.example:8080/app/#/flows", false},
      {"", "http://vireon.example:8080?page=1", false},
      {"", "https://editor.example", false},
      {"", "http://evil.example/x", true},
      {"", "vireon.example:8080/app", true},
      {"http://evil.example", "http://vireon.example:8080/", true},
      {"", "", false},
  };
  for (const auto& k : cases) {
    Context c = RequestContext("POST", {});
    // An empty text in the table means that the header is absent, not sent empty.
    if (*k.origin) c.request.headers.emplace("Origin", k.origin);
    if (*k.referer) c.request.headers.emplace("Referer", k.referer);
    EXPECT_EQ(origins.ForeignRequest(c.request), k.foreign) << k.origin << " / " << k.referer;
  }
}

TEST(Cors, PreflightIsAnsweredByTheFilter) {
  CorsFilter cors("http://vireon.example", "");
  Context ok =
      RequestContext("OPTIONS", {{"Origin", "http://vireon.example"},
                                 {"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Headers", "content-type, X-Other"}});
  EXPECT_TRUE(cors(ok));
  EXPECT_EQ(ok.response.status, 200);
  EXPECT_EQ(ok.response.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  // Of the requested headers the permitted one comes back, in the filter's own spelling.
  EXPECT_EQ(ok.response.Header("Access-Control-Allow-Headers"), "Content-Type");

  // A method outside the list still ends in the filter, but without the header that would permit
  // it.
  Context odd = RequestContext(
      "OPTIONS", {{"Origin", "http://vireon.example"}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_TRUE(cors(odd));
  EXPECT_EQ(odd.response.Header("Access-Control-Allow-Methods"), "");

  Context foreign = RequestContext(
      "OPTIONS", {{"Origin", "https://elsewhere"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_TRUE(cors(foreign));
  // The refusal lies in the missing allow header, which makes the browser block the call, not in
  // the status.
  EXPECT_EQ(foreign.response.status, 200);
  EXPECT_TRUE(foreign.response.headers.empty() ||
              foreign.response.Header("Access-Control-Allow-Origin").empty());
}

}  // namespace
}  // namespace vireon::http
