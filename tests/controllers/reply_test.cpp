/*
 * Pins the exact bytes of the reply envelopes, the list of paths open without a sign-in, and the
 * login address given to refused callers. Replies are written into a bare context, with no server.
 */
#include "controllers/reply.h"

#include <gtest/gtest.h>

#include <cmath>

#include "env/settings.h"

namespace vireon::controllers {
namespace {

TEST(Reply, EnvelopesByteForByte) {
  http::Context ok;
  ResponseJsonOK(ok);
  EXPECT_EQ(ok.response.body, "{\"response\":{}}\n");
  EXPECT_EQ(ok.response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.response.status, 200);

  // A list that was never filled is written as null, not as an empty array.
  http::Context never_made;
  ResponseJsonOK(never_made, List<int64_t>());
  EXPECT_EQ(never_made.response.body, "{\"response\":null}\n");

  http::Context text;
  // A successful reply leaves <, & and > as they are and ends with a newline; an error reply
  // escapes them and has no newline.
  ResponseJsonOK(text, std::string("a<b&c>"));
  EXPECT_EQ(text.response.body, "{\"response\":\"a<b&c>\"}\n");

  http::Context bad;
  // NaN has no JSON form, so nothing is written and the status stays 200.
  ResponseJsonOK(bad, std::nan(""));
  EXPECT_EQ(bad.response.body, "");
  EXPECT_EQ(bad.response.status, 200);

  http::Context err;
  ResponseJsonError(err, kPermissionDenied, "No Permission");
  EXPECT_EQ(err.response.body, R"({"response":{"error":{"code":"permissionDenied","message":"No Permission"}}})");
  http::Context html;
  ResponseJsonError(html, kInvalidParams, "a<b&c>");
  EXPECT_EQ(html.response.body,
            R"({"response":{"error":{"code":"requestError.invalidParams","message":"a\u003cb\u0026c\u003e"}}})");
}

// Some rules cover everything below a path, as with the webhook callback, and others only the
// exact path.
TEST(Gate, OpenPaths) {
  struct Case {
    const char* path;
    bool open;
  } cases[] = {
      {"/v1/user/login", true},
      {"/v1/user/login/", false},  // exact rules match the whole path
      {"/v1/user/loginx", false},
      {"/v1/workflow/import_examples", true},
      {"/v1/api/geo_country_count", true},
      {"/v1/api", false},
      {"/v1/webhook", true},
      {"/v1/webhook/callback/abc", true},
      {"/v1/workflow_template/list", true},
      {"/v1/workflow_template/clone", false},
      {"/v1/auth/github/callback?code=1", true},
      {"/V1/webhook", false},  // case matters
      {"/v1/workflow/list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenPath(c.path), c.open) << c.path;
}

TEST(Gate, LoginAddressHasNoDoubledSlash) {
  // The setting is shared by the whole process, so it is put back for the tests that follow.
  std::string saved = env::RunTimeCmdFlag.PublicHost;
  env::RunTimeCmdFlag.PublicHost = "http://example.test:8080/";
  EXPECT_EQ(LoginAddress(), "http://example.test:8080/v1/user/login");
  env::RunTimeCmdFlag.PublicHost = saved;
}

}  // namespace
}  // namespace vireon::controllers
