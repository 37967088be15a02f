#include "controllers/api_request.h"

#include <gtest/gtest.h>

#include "utils/values.h"

namespace vireon::controllers {
namespace {

TEST(ApiRequestTest, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"x-real-ip", "X-Real-Ip"}, {"CONTENT-TYPE", "Content-Type"}, {"a--b", "A--B"},
               {"bad name", "bad name"},   {"-x", "-X"},                    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.out) << c.in;
}

TEST(ApiRequestTest, RawPathOnlyWhenTheClientEscapedOtherwise) {
  EXPECT_EQ(EscapePath("/v1/api/a b/m/f"), "/v1/api/a%20b/m/f");
  EXPECT_EQ(EscapePath("/a:b@c;d=e,f$g&h+i~j"), "/a:b@c;d=e,f$g&h+i~j");
  EXPECT_EQ(EscapePath("/é?"), "/%C3%A9%3F");
  http::Request r;
  r.path = "/v1/api/u/m/f";
  r.raw_path = "/v1/api/%75/m/f";  // "u" escaped needlessly: kept as RawPath
  r.target = r.raw_path;
  std::string s = RequestSnapshot(r, nullptr, nullptr);
  EXPECT_NE(s.find(R"("Path":"/v1/api/u/m/f","RawPath":"/v1/api/%75/m/f")"), std::string::npos) << s;
}

TEST(ApiRequestTest, PeersAndTrustedProxies) {
  http::Request r;
  r.remote_ip = "::1";
  r.remote_port = 4242;
  r.headers.emplace("X-Real-Ip", "192.0.2.1");
  EXPECT_EQ(RemoteAddr(r), "[::1]:4242");
  EXPECT_TRUE(FromTrustedProxy(r, "127.0.0.1, ::1"));
  EXPECT_EQ(ReportedClientIp(r, "127.0.0.1,::1"), "192.0.2.1");
  EXPECT_EQ(ReportedClientIp(r, "127.0.0.1"), "::1");
  r.remote_ip = "10.0.0.1";
  EXPECT_FALSE(FromTrustedProxy(r, ""));
  EXPECT_EQ(RemoteAddr(r), "10.0.0.1:4242");
}

// The snapshot's headers: canonical names in byte order, the lines of one name in the order
// received, without Host and the credential headers; a name that is not a token kept as sent.
TEST(ApiRequestTest, TheSnapshotsHeadersUnderTheirCanonicalNames) {
  http::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/api/u/m/f";
  r.headers = {{"Content-Type", "application/json"}, {"accept-encoding", "identity"}, {"X-b", "2"},
               {"x-B", "1"}, {"Host", "h"}, {"Authorization", "secret"}, {"bad name", "v"},
               {"x-_", "u"}, {"X-B2", "3"}};
  const std::string s = RequestSnapshot(r, nullptr, nullptr);
  EXPECT_NE(s.find(R"("Header":{"Accept-Encoding":["identity"],"Content-Type":["application/json"],)"
                   R"("X-B":["2","1"],"X-B2":["3"],"X-_":["u"],"bad name":["v"]})"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace vireon::controllers
