/*
 * Sends requests to a real HTTP server to check which callers the gate lets through to a handler
 * and what the others are answered. Login puts the posted name into the session, the test passes
 * the cookie back by hand, and Whoami echoes the user the gate found. The account lookup decides
 * by name alone, so logging in as "gone" or "unreadable" selects that case.
 */
#include "controllers/base_controller.h"

#include <gtest/gtest.h>

#include "controllers/api_wiring.h"
#include "controllers/sync_api_calls.h"
#include "env/settings.h"
#include "http/server.h"
#include "models/workflow_subsystems.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace vireon::controllers {
namespace {

// An empty string in the answer means the handler ran for an anonymous caller.
void Whoami(BaseController& c) { c.ResponseJsonOK(c.User); }
void Login(BaseController& c) {
  struct Body {
    std::string name;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("name", &Body::name)); }
  } body;
  // A body that does not decode ends here, before the session is touched, so a failed login signs
  // nobody in.
  if (Status s = c.DecodeBody(&body); !s.ok()) {
    c.ResponseJsonError(kInvalidParams, s.message());
    return;
  }
  c.session.Set("user", body.name);
  c.ResponseJsonOK();
}

// The gate through HTTP, with test handlers on real paths of the API.
TEST(Gate, ThroughHttp) {
  testing::TempDir dir;
  http::SessionManager sessions(std::make_unique<http::FileSessionStore>(dir.File("session"), 86400));
  http::Server server(http::ServerOptions{.threads = 2});
  std::vector<Route> routes = {
      {"/user", "/login", "post", Login},
      {"/workflow", "/list", "get", Whoami},
      {"/webhook", "/callback/:id", "get,post", Whoami},
      {"/workflow_template", "/clone", "post", Whoami},
  };
  // The three outcomes differ for the gate: an error means the state is unknown, kGone ends the
  // sign-in, and kActive lets the user through.
  auto anyone = [](const SignedInAccount& account) -> Result<AccountState> {
    if (account.user == "unreadable") return Status::Error("database is down");
    return account.user == "gone" ? AccountState::kGone : AccountState::kActive;
  };
  SyncApiCalls sync_calls;
  const ApiWiring wiring{models::NoWorkflowSubsystems(), sync_calls};
  ASSERT_TRUE(RegisterRoutes(server.router(), sessions, routes, wiring, anyone).ok());
  // Port 0 lets the system pick a free port, so the base address can be built only after this
  // call.
  ASSERT_TRUE(server.Listen(0, "127.0.0.1").ok());
  server.Start();
  // The trailing slash is deliberate: the refusal below must contain the login address with a
  // single slash. The setting is global, so the last line of the test replaces it.
  env::RunTimeCmdFlag.PublicHost = "http://localhost:8080/";
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  testing::HttpClient anon(base);
  const std::string refused = R"({"response":{"error":{"code":"loginVerificationError","message":"http://localhost:8080/v1/user/login"}}})";
  EXPECT_EQ(anon.Call("GET", "/v1/workflow/list").body, refused);
  // This path is refused like the workflow list, while the webhook path below reaches its handler
  // without a session.
  EXPECT_EQ(anon.Call("POST", "/v1/workflow_template/clone").body, refused);
  EXPECT_EQ(anon.Call("GET", "/v1/webhook/callback/7").body, "{\"response\":\"\"}\n");
  EXPECT_EQ(anon.Call("POST", "/v1/webhook/callback/7").body, "{\"response\":\"\"}\n");
  EXPECT_EQ(anon.Call("GET", "/v1/user/login").status, 404) << "the path exists for POST only";
  auto bad = anon.Call("POST", "/v1/user/login", "not json");
  EXPECT_NE(bad.body.find("requestError.invalidParams"), std::string::npos) << bad.body;

  // The key is "Name" while the field is declared as "name": the decoder matches it regardless of
  // case.
  auto login = anon.Call("POST", "/v1/user/login", R"({"Name":"alice"})");
  EXPECT_EQ(login.body, "{\"response\":{}}\n");
  std::string cookie = login.headers["set-cookie"];
  ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Only the name=value part before the first semicolon belongs in a Cookie header; the attributes
  // after it are for the client.
  std::string pair = cookie.substr(0, cookie.find(';'));
  testing::HttpClient alice(base);
  EXPECT_EQ(alice.Call("GET", "/v1/workflow/list", "", {"Cookie: " + pair}).body, "{\"response\":\"alice\"}\n");
  EXPECT_EQ(alice.Call("GET", "/v1/webhook/callback/7", "", {"Cookie: " + pair}).body,
            "{\"response\":\"alice\"}\n") << "a signed-in user on an open path";

  // A session whose account has gone is refused and forgets its user.
  auto gone = anon.Call("POST", "/v1/user/login", R"({"name":"gone"})");
  std::string gone_cookie = "Cookie: " + gone.headers["set-cookie"].substr(0, gone.headers["set-cookie"].find(';'));
  testing::HttpClient former(base);
  EXPECT_EQ(former.Call("GET", "/v1/workflow/list", "", {gone_cookie}).body, refused);
  // The same cookie on an open path still reaches the handler, but with an empty user instead of
  // "gone".
  EXPECT_EQ(former.Call("GET", "/v1/webhook/callback/7", "", {gone_cookie}).body, "{\"response\":\"\"}\n");

  // An account that cannot be read is an outage, not a signed-out caller; an open path still
  // serves the caller as anonymous.
  auto unreadable = anon.Call("POST", "/v1/user/login", R"({"name":"unreadable"})");
  std::string unreadable_cookie =
      "Cookie: " + unreadable.headers["set-cookie"].substr(0, unreadable.headers["set-cookie"].find(';'));
  // The answer carries the lookup's own message behind "account: ", not the login address, so the
  // client is not sent to sign in again.
  EXPECT_EQ(former.Call("GET", "/v1/workflow/list", "", {unreadable_cookie}).body,
            R"({"response":{"error":{"code":"internalError","message":"account: database is down"}}})");
  EXPECT_EQ(former.Call("GET", "/v1/webhook/callback/7", "", {unreadable_cookie}).body, "{\"response\":\"\"}\n");
  env::RunTimeCmdFlag.PublicHost = "http://localhost";
}

}  // namespace
}  // namespace vireon::controllers
