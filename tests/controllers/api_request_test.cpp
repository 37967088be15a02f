#include "controllers/api_request.h"

#include <gtest/gtest.h>

#include "testing/same_document.h"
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

// The snapshot's document is what its text reads back as in the trigger node, or none where
// the text alone can say it.
TEST(ApiRequestTest, TheSnapshotDocumentIsWhatItsTextReadsBackAs) {
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  struct Case {
    std::string name;
    std::string body;  // a JSON body, "" for none
    http::Headers headers;
    bool with_form;
    bool document;  // whether a document comes with the text
  } cases[] = {
      {"plain", R"({"id":12345,"value":23.5,"unit":"c","ok":true,"n":null,"neg":-3,"zero":-0.0})",
       {{"Content-Type", "application/json"}, {"accept-encoding", "identity"}, {"X-b", "2"}, {"x-B", "1"},
        {"Host", "h"}, {"Authorization", "secret"}, {"bad name", "v"}, {"x-_", "u"}, {"X-B2", "3"}},
       false, true},
      {"escaped texts", R"({"html":"<a&b>","sep":"\u2028\u2029","ctl":"\u0000\n","e":"\u00e9"})",
       {{"X-Note", "<b>&"}}, false, true},
      {"big numbers", R"({"limit":9007199254740991,"big":1e21,"tiny":1.5e-7})", {}, false,
       true},
      {"no body", "", {{"Accept", "*/*"}}, false, true},
      {"form", "", {{"Content-Type", "multipart/form-data"}}, true, true},
      {"deepest body read back", nested(447), {}, false, true},
      {"whole number beyond 2^53", R"({"id":9007199254740993})", {}, false, false},
      {"header not in UTF-8", R"({})", {{"X-Bad", "a\xff"}}, false, false},
      {"body too deep for the record", nested(448), {}, false, false},
  };
  for (Case& c : cases) {
    http::Request r;
    r.method = "POST";
    r.path = "/v1/api/u/m/f";
    r.target = r.path + "?q=1";
    r.query = "q=1";
    r.headers = c.headers;
    r.remote_ip = "127.0.0.1";
    r.remote_port = 5000;
    std::optional<json::Json> body;
    if (!c.body.empty()) {
      auto parsed = json::Parse(c.body, json::kMaxValueDepth);
      ASSERT_TRUE(parsed.ok()) << c.name;
      body = std::move(*parsed);
      NumbersAsDoubles(*body);
    }
    FormSnapshot form;
    form.values["a"] = {"1", "2"};
    StoredUpload upload;
    upload.filename = "f.txt";
    upload.headers.emplace("content-type", "text/plain");
    upload.size = 3;
    upload.tmp_file = "/tmp/x-f.txt";
    form.files["file"].push_back(upload);
    const std::string plain_text = RequestSnapshot(r, body ? &*body : nullptr, c.with_form ? &form : nullptr);
    std::optional<json::Json> document;
    const std::string text =
        RequestSnapshot(r, body ? &*body : nullptr, c.with_form ? &form : nullptr, &document);
    EXPECT_EQ(text, plain_text) << c.name;
    ASSERT_EQ(document.has_value(), c.document) << c.name;
    if (document) {
      const json::Json read = utils::StrToJsonObj(text);
      EXPECT_TRUE(testing::SameDocument(*document, read)) << c.name << "\n" << json::Dump(*document) << "\n" << json::Dump(read);
    }
  }
}

}  // namespace
}  // namespace vireon::controllers
