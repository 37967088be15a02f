/*
 * Pins the text that a request becomes for the trigger nodes. The requests are filled in by hand,
 * with no server behind them. Header names, path escaping and peer addresses are checked on their
 * own first, then whole snapshots are compared byte for byte. RequestSnapshot takes the request
 * with a body already decoded by SnapshotBody, or with a form, and a null pointer for either is
 * written as null under its key.
 */
#include "controllers/api_request.h"

#include <gtest/gtest.h>

#include "utils/values.h"

namespace vireon::controllers {
namespace {

// The first letter and the letter after each hyphen go to upper case and the rest to lower, so
// "CONTENT-TYPE" gives "Content-Type". A name with a space comes back untouched, and an empty one
// stays empty.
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
  // Escaping works on UTF-8 bytes, so "é" yields two escapes. A "?" must be escaped because it
  // would otherwise start the query.
  EXPECT_EQ(EscapePath("/é?"), "/%C3%A9%3F");
  http::Request r;
  r.path = "/v1/api/u/m/f";
  r.raw_path = "/v1/api/%75/m/f";  // "u" escaped needlessly: kept as RawPath
  // Escaping the decoded path gives "/v1/api/u/m/f", which differs from what was sent, so the sent
  // form has to be kept beside it.
  r.target = r.raw_path;
  std::string s = RequestSnapshot(r, nullptr, nullptr);
  EXPECT_NE(s.find(R"("Path":"/v1/api/u/m/f","RawPath":"/v1/api/%75/m/f")"), std::string::npos) << s;
}

TEST(ApiRequestTest, PeersAndTrustedProxies) {
  http::Request r;
  r.remote_ip = "::1";
  r.remote_port = 4242;
  r.headers.emplace("X-Real-Ip", "192.0.2.1");
  // An IPv6 address is bracketed so that its own colons stay apart from the one before the port;
  // an IPv4 address is not.
  EXPECT_EQ(RemoteAddr(r), "[::1]:4242");
  EXPECT_TRUE(FromTrustedProxy(r, "127.0.0.1, ::1"));
  // X-Real-Ip counts only when the peer itself is in the list. In the next check ::1 is not
  // listed, so the header is ignored and the peer's address is reported.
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
  // "X-b" and "x-B" merge into X-B with the values 2 then 1, as received, not sorted. Byte order
  // puts "X-_" after "X-B2" and the lower-case "bad name" last.
  r.headers = {{"Content-Type", "application/json"}, {"accept-encoding", "identity"}, {"X-b", "2"},
               {"x-B", "1"}, {"Host", "h"}, {"Authorization", "secret"}, {"bad name", "v"},
               {"x-_", "u"}, {"X-B2", "3"}};
  const std::string s = RequestSnapshot(r, nullptr, nullptr);
  EXPECT_NE(s.find(R"("Header":{"Accept-Encoding":["identity"],"Content-Type":["application/json"],)"
                   R"("X-B":["2","1"],"X-B2":["3"],"X-_":["u"],"bad name":["v"]})"),
            std::string::npos)
      << s;
}

// The whole snapshot of a JSON POST and of an upload, as the trigger nodes read it.
TEST(ApiRequestTest, TheSnapshotsText) {
  http::Request r;
  r.method = "POST";
  r.path = "/v1/api/u/m/a b";
  r.raw_path = "/v1/api/u/m/a%20b";
  // A bare "?" with an empty query is recorded as ForceQuery true; further down the target has
  // none and the flag is false. RawPath is empty both times because "a%20b" is just what escaping
  // "a b" gives.
  r.target = r.raw_path + "?";
  r.remote_ip = "127.0.0.1";
  r.remote_port = 5000;
  r.headers = {{"Content-Type", "application/json"}, {"Token", "t"}};
  auto body = SnapshotBody(R"({"v":1,"a":"<x>"})");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(RequestSnapshot(r, &*body, nullptr),
            R"({"URL":{"Scheme":"","Opaque":"","User":null,"Host":"","Path":"/v1/api/u/m/a b","RawPath":"",)"
            R"("OmitHost":false,"ForceQuery":true,"RawQuery":"","Fragment":"","RawFragment":""},)"
            R"("Header":{"Content-Type":["application/json"]},"Body":{"a":"\u003cx\u003e","v":1},)"
            R"("RemoteAddr":"127.0.0.1:5000","MultipartForm":null})");
  FormSnapshot form;
  form.values["k"] = {"1", "2"};
  StoredUpload upload;
  upload.filename = "f.txt";
  // The headers of an uploaded part get canonical names too: this one is expected as
  // "Content-Type".
  upload.headers = {{"content-type", "text/plain"}};
  upload.size = 3;
  upload.tmp_file = "/files/x-f.txt";
  form.files["file"].push_back(upload);
  r.target = r.raw_path;
  r.query = "q=1";
  EXPECT_EQ(RequestSnapshot(r, nullptr, &form),
            R"({"URL":{"Scheme":"","Opaque":"","User":null,"Host":"","Path":"/v1/api/u/m/a b","RawPath":"",)"
            R"("OmitHost":false,"ForceQuery":false,"RawQuery":"q=1","Fragment":"","RawFragment":""},)"
            R"("Header":{"Content-Type":["application/json"]},"Body":null,"RemoteAddr":"127.0.0.1:5000",)"
            R"("MultipartForm":{"Value":{"k":["1","2"]},"File":{"file":[{"Filename":"f.txt",)"
            R"("Header":{"Content-Type":["text/plain"]},"Size":3,"Content":null,"TmpFile":"/files/x-f.txt"}]}}})");
}

// A body the quick reader leaves to the library decodes the same way; one that does not decode
// answers the parser's error.
TEST(ApiRequestTest, SnapshotBodies) {
  // The first number is 2 to the 64th, one more than an unsigned 64-bit integer holds, so it is
  // kept as a floating-point value and printed rounded. A leading UTF-8 byte order mark is
  // skipped. A trailing comma and arrays nested 600 deep are refused.
  struct Case {
    std::string body;
    std::string text;  // empty: refused
  } cases[] = {
      {R"({"n":18446744073709551616,"m":12})", R"({"m":12,"n":18446744073709552000})"},
      {"\xef\xbb\xbf[1]", "[1]"},
      {R"({"a":1,})", ""},
      {std::string(600, '[') + std::string(600, ']'), ""},
  };
  for (const Case& c : cases) {
    auto text = SnapshotBody(c.body);
    if (c.text.empty()) {
      EXPECT_FALSE(text.ok()) << c.body;
    } else {
      ASSERT_TRUE(text.ok()) << c.body << ": " << text.status().message();
      EXPECT_EQ(*text, c.text);
    }
  }
}

}  // namespace
}  // namespace vireon::controllers
