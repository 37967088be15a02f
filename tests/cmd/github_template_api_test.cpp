// Sign-in with GitHub and the template catalogue through the real executable, the test playing
// the browser: GitHub and the template service are fakes on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/fake_http.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpResponse;

// Runs the real server against two in-process HTTP fakes, one answering as GitHub and one as the
// template service, while the tests act as the browser. The fixture's fakes and server are shared
// by its tests, so accounts, recorded requests and database rows persist from one test to the
// next, and tests compare with earlier counts where that matters. What the fake GitHub says comes
// from script_, which is reset before each test and changed under mu_. Results are checked in the
// replies, in the requests the fakes received, in the SQLite file and in the server's log. The
// last two tests start servers of their own because they need other settings.
constexpr const char* kSecret = "s3cret-Client+Key&x=1";
// The plus, ampersand and equals signs would change or split a form body if they were passed on
// unescaped, so a missing encoding step shows up in the token request.
constexpr const char* kCode = "code-7f3a+&extra=1";
constexpr const char* kGithubToken = "gho_tokenValue99";

// What the fake GitHub answers next.
struct GithubScript {
  std::string token_body = Json{{"access_token", kGithubToken}}.dump();
  // The null email is deliberate: the account must then be stored with an empty email.
  std::string user_body = Json{{"login", "octo"},
                               {"avatar_url", "http://a/1.png"},
                               {"email", nullptr},
                               {"html_url", "https://github.example/octo"}}
                              .dump();
};

// Turns a Set-Cookie reply into a request header line by dropping the attributes: "sid=abc;
// Path=/" becomes "Cookie: sid=abc". Gives an empty string if the reply sets no cookie, which
// callers use as the test for that.
std::string CookieOf(const HttpReply& r) {
  auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  const std::string& v = it->second;
  return "Cookie: " + v.substr(0, v.find(';'));
}

// Returns the value still percent-encoded, so tests can check the escaping itself and pass a state
// back untouched. For "?a=1&state=x%20y" and "state" it gives "x%20y"; an absent name gives an
// empty string, the same as an empty value.
std::string QueryValue(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  size_t pos = 0;
  // pos may equal the length, after a trailing ampersand or with no query at all; substr allows
  // that and yields an empty piece, and the loop then breaks.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string piece = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The match has to start at the beginning of the piece, so "state" does not match inside
    // "oldstate=1".
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

class GithubTemplateApi : public ::testing::Test {
 protected:
  // The fakes come first because their addresses are written into the server's configuration.
  static void SetUpTestSuite() {
    github_ = new FakeHttpServer([](const HttpRequest& r) -> HttpResponse {
      // The lock covers reading script_ while a test may be replacing it. A test must therefore
      // release mu_ before making a call that leads the server here, or the two would wait for
      // each other.
      std::lock_guard lock(mu_);
      if (r.path.rfind("/login/oauth/access_token", 0) == 0) return {200, {}, script_.token_body};
      if (r.path == "/user") return {200, {}, script_.user_body};
      return {404, {}, "{}"};
    });
    service_ = new FakeHttpServer([](const HttpRequest& r) -> HttpResponse {
      // The workflow is dumped to text here and placed in the reply below as a string, so "apps"
      // is JSON inside JSON. It is a two-node chain: s leads to e.
      const std::string apps = Json{{"apps",
                                     {{{"instId", "s"},
                                       {"name", "s"},
                                       {"template", "start-trigger"},
                                       {"positions", {1, 2}},
                                       {"connections", Json::array({"e"})},
                                       {"parameters", Json::object()}},
                                      {{"instId", "e"},
                                       {"name", "e"},
                                       {"template", "do-nothing"},
                                       {"positions", {3, 4}},
                                       {"connections", Json::array()},
                                       {"parameters", Json::object()}}}}}
                                   .dump();
      if (r.path == "/v1/workflow_template/list")
        return {
            200,
            {},
            Json{{"response",
                  {{"total", 1},
                   {"list",
                    {{{"id", 31}, {"templateId", 3}, {"name", "Daily report"}, {"md5", "m1"}}}}}}}
                .dump()};
      // Any path other than the list gets this same detail, whichever template was asked for.
      return {200,
              {},
              Json{{"response",
                    {{"id", 31},
                     {"templateId", 3},
                     {"name", "Daily report"},
                     {"md5", "m1"},
                     {"engine", "standard"},
                     {"triggerApp", "start-trigger"},
                     {"apps", apps}}}}
                  .dump()};
    });
    // The client id contains a space and the callback has a query of its own, so both must be
    // escaped when they go into the authorize address. Sign-in pages and API calls share one fake
    // and are told apart by path.
    server_ = new ServerProcess(ServerProcess::Options{
        .conf = "PublicHost = http://editor.example\nGithubClientID = cid 1\nGithubSecrets = " +
                std::string(kSecret) + "\nGithubCallback = http://editor.example/v1/auth/github/callback?x=1\n" +
                "GithubOAuthEndpoint = " + github_->Url("") + "\nGithubApiEndpoint = " + github_->Url("") +
                "\nTemplateServiceEndpoint = " + service_->Url("") + "\n"});
  }
  static void TearDownTestSuite() {
    // The server goes before the fakes it is configured to call.
    delete server_;
    delete github_;
    delete service_;
  }
  // The start is checked here and not in the suite's setup, so each test reports the server's
  // output if it never came up.
  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->Output();
    std::lock_guard lock(mu_);
    script_ = GithubScript{};
  }

  struct Login {
    HttpReply start, callback;
    // Stays the cookie from the login if the callback sets none.
    std::string cookie;  // the browser's cookie after the callback
  };
  // The browser's round: the login, GitHub sending it back with the code and the state.
  static Login SignIn(const std::string& code = kCode, std::function<std::string(std::string)> alter = nullptr) {
    testing::HttpClient http(server_->Base());
    Login l;
    l.start = http.Call("GET", "/v1/auth/github/login");
    std::string state = QueryValue(l.start.headers["location"], "state");
    // A null alter leaves the state as it was given.
    if (alter) state = alter(state);
    l.cookie = CookieOf(l.start);
    l.callback = http.Call("GET", "/v1/auth/github/callback?code=" + Encode(code) + "&state=" + state, "", {l.cookie});
    // A successful sign-in issues a new session cookie. After a refusal without one, the old
    // cookie is kept, so the caller can show that it is still not signed in.
    if (!CookieOf(l.callback).empty()) l.cookie = CookieOf(l.callback);
    return l;
  }
  // Percent-encodes everything but letters, digits and the four marks - _ . ~, giving the form
  // expected in the token request: "&x=1" becomes "%26x%3D1".
  static std::string Encode(const std::string& s) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and a negative char
    // would print as more than two hex digits.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
      else {
        // Room for the percent sign, two hex digits and the closing NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  static Json Post(const std::string& path, const std::string& body,
                   const std::string& cookie = "") {
    testing::HttpClient http(server_->Base());
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back(cookie);
    // With exceptions turned off, a body that is not JSON parses to a discarded value, and the
    // caller gets null instead of an exception; the expectation then fails with its own message.
    auto j = Json::parse(http.Call("POST", path, body, headers).body, nullptr, false);
    return j.is_object() ? j["response"] : Json();
  }
  static Json Error(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  // Opens the server's SQLite file from the test process while the server is running and returns
  // the first column of the first row. A failure gives -1, which a count cannot be.
  static int64_t Count(const std::string& sql) {
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    if (!db.ok()) return -1;
    auto r = (*db)->QueryRow(sql);
    return r.ok() ? (*r)[0].Int() : -1;
  }
  static Json Body(const HttpReply& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j["response"] : Json();
  }

  // Guards script_, which is written by the tests and read in the GitHub fake's handler.
  static inline std::mutex mu_;
  static inline GithubScript script_;
  static inline FakeHttpServer* github_ = nullptr;
  static inline FakeHttpServer* service_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(GithubTemplateApi, TheBrowserSignsInOnceWithTheStateItWasGiven) {
  // Earlier tests may have left requests in the shared fake, so this test's own are found by their
  // offset.
  const size_t before = github_->requests().size();
  Login l = SignIn();
  ASSERT_EQ(l.start.status, 301) << l.start.body;
  const std::string to = l.start.headers["location"];
  EXPECT_EQ(to.rfind(github_->Url("/login/oauth/authorize?client_id=cid%201&redirect_uri="), 0), 0u) << to;
  // The callback's own "?x=1" must be encoded too; left bare, it would not arrive as part of
  // redirect_uri.
  EXPECT_EQ(QueryValue(to, "redirect_uri"), "http%3A%2F%2Feditor.example%2Fv1%2Fauth%2Fgithub%2Fcallback%3Fx%3D1");
  EXPECT_EQ(QueryValue(to, "state").size(), 32u) << "128 random bits";
  EXPECT_EQ(l.start.headers["cache-control"], "no-store");

  ASSERT_EQ(l.callback.status, 301) << l.callback.body;
  EXPECT_EQ(l.callback.headers["location"], "http://editor.example");
  EXPECT_EQ(l.callback.headers["cache-control"], "no-store");
  EXPECT_NE(CookieOf(l.callback), CookieOf(l.start)) << "the sign-in renews the session id";
  // The GitHub login octo becomes the local account gh_octo.
  EXPECT_EQ(Post("/v1/user/info", "{}", l.cookie)["user"], "gh_octo");
  EXPECT_EQ(Count("SELECT count(*) FROM user WHERE name='gh_octo' AND github_id='gh_octo' AND email='' AND "
                  "nickname='octo' AND logo='http://a/1.png' AND enabled=1"),
            1);

  // The token request: a POST whose body, not its URL, carries the secret.
  auto requests = github_->requests();
  // One sign-in makes exactly two calls, the token request and then the user request.
  ASSERT_EQ(requests.size(), before + 2);
  const HttpRequest& token = requests[before];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.path, "/login/oauth/access_token");
  EXPECT_EQ(token.headers.at("accept"), "application/json");
  EXPECT_EQ(token.body, "client_id=cid%201&client_secret=" + Encode(kSecret) + "&code=" + Encode(kCode));
  const HttpRequest& user = requests[before + 1];
  EXPECT_EQ(user.path, "/user");
  EXPECT_EQ(user.headers.at("authorization"), std::string("token ") + kGithubToken);

  // A second login of the account updates it and keeps the first avatar.
  {
    // The block ends the lock before SignIn, whose callback makes the fake take the same mutex.
    std::lock_guard lock(mu_);
    script_.user_body =
        Json{{"login", "octo"}, {"avatar_url", "http://a/2.png"}, {"email", "o@x"}}.dump();
  }
  EXPECT_EQ(SignIn().callback.status, 301);
  EXPECT_EQ(Count("SELECT count(*) FROM user WHERE name='gh_octo' AND email='o@x' AND logo='http://a/1.png'"), 1);

  // The state is good once; a callback without the login's session, or with another state, is refused.
  testing::HttpClient http(server_->Base());
  auto start = http.Call("GET", "/v1/auth/github/login");
  const std::string state = QueryValue(start.headers["location"], "state");
  const std::string cookie = CookieOf(start);
  const std::string callback = "/v1/auth/github/callback?code=c&state=" + state;
  // The order of these three calls matters. This one carries no session and so leaves the stored
  // state alone; the next has the session but a wrong state, which uses the state up; the third is
  // right in both and is still refused.
  EXPECT_EQ(Body(http.Call("GET", callback)), Error("requestError.invalidParams", "invalid oauth state"));
  EXPECT_EQ(Body(http.Call("GET", "/v1/auth/github/callback?code=c&state=x" + state, "", {cookie})),
            Error("requestError.invalidParams", "invalid oauth state"));
  EXPECT_EQ(Body(http.Call("GET", callback, "", {cookie})), Error("requestError.invalidParams", "invalid oauth state"))
      << "the refused attempt used the state up";
  // POST with a form body works as GET does.
  start = http.Call("GET", "/v1/auth/github/login");
  auto posted = http.Call("POST", "/v1/auth/github/callback", "code=c&state=" + QueryValue(start.headers["location"], "state"),
                          {CookieOf(start), "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(posted.status, 301) << posted.body;

  // Neither the code, the secret nor the token reached the log.
  const std::string out = server_->Output();
  for (const char* secret : {kSecret, kCode, kGithubToken})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // The secret travels encoded in the request body, so a logged body would contain this form and
  // not the raw one.
  EXPECT_EQ(out.find(Encode(kSecret)), std::string::npos);
}

// Each case scripts a pair of GitHub replies, signs in and expects an error, a session that is
// still anonymous and no new row in the user table.
TEST_F(GithubTemplateApi, RefusedLoginsLeaveTheSessionAndTheUsersUnchanged) {
  // An account made with a password is not taken over by the GitHub login of its name.
  ASSERT_NE(server_->SignIn("gh_mallory"), "");
  struct Case {
    std::string token_body, user_body;
    // An empty message here means that only the error code is compared.
    Json answer;
  } cases[] = {
      {"not json", "{}", Error("internalError", "")},
      {R"({"access_token":"t"})", "<html>", Error("requestError.invalidParams", "github oauth error")},
      {R"({"access_token":"t"})", R"({"login":"admin"})", Error("permissionDenied", "invalid account")},
      {R"({"error":"bad_verification_code"})", R"({"message":"Bad credentials"})",
       Error("requestError.invalidParams", "fail to get github name")},
      {R"({"access_token":"t"})", R"({"login":"mallory"})", Error("permissionDenied", "invalid account")},
      {R"({"access_token":"t"})", R"({"login":"bad/name"})",
       Error("permissionDenied",
             "invalid username: it must not be empty nor digits only nor contain \"#\", \"/\", \"..\", white "
             "space or control characters")},
  };
  // Taken after gh_mallory was created, so that account is part of the baseline.
  const int64_t users = Count("SELECT count(*) FROM user");
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      script_.token_body = c.token_body;
      script_.user_body = c.user_body;
    }
    Login l = SignIn();
    Json got = Body(l.callback);
    EXPECT_EQ(got["error"]["code"], c.answer["error"]["code"]) << c.user_body << " " << l.callback.body;
    if (!c.answer["error"]["message"].get<std::string>().empty()) {
      EXPECT_EQ(got["error"]["message"], c.answer["error"]["message"]) << c.user_body;
    }
    EXPECT_EQ(Post("/v1/user/info", "{}", l.cookie)["error"]["code"], "loginVerificationError") << c.user_body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM user"), users);
  // The password account must still exist once and still have no GitHub identity attached.
  EXPECT_EQ(Count("SELECT count(*) FROM user WHERE name='gh_mallory' AND github_id=''"), 1);
  // "Admin" is no reserved login.
  {
    std::lock_guard lock(mu_);
    script_.user_body = R"({"login":"Admin"})";
  }
  Login l = SignIn();
  // The reserved name is compared with case: "admin" was refused above, while "Admin" gets an
  // account.
  EXPECT_EQ(Post("/v1/user/info", "{}", l.cookie)["user"], "gh_Admin");
}

TEST_F(GithubTemplateApi, WithoutPublicHostInTheFileTheSignInEndsAtTheRoot) {
  // The file is edited under the running server, so the test also expects the setting to be picked
  // up without a restart.
  const std::string conf = testing::ReadFile(server_->dir().File("conf/app.conf"));
  std::string without;
  // Copies line by line with the newline included; a last line without one is taken to the end of
  // the text.
  for (size_t pos = 0; pos < conf.size();) {
    size_t nl = conf.find('\n', pos);
    std::string line = conf.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    if (line.rfind("PublicHost", 0) != 0) without += line;
    pos = nl == std::string::npos ? conf.size() : nl + 1;
  }
  server_->dir().Write("conf/app.conf", without);
  Login l = SignIn();
  // Put back right after the sign-in, since later tests use the same server and its public
  // address.
  server_->dir().Write("conf/app.conf", conf);
  EXPECT_EQ(l.callback.headers["location"], "/");
}

TEST_F(GithubTemplateApi, TemplatesAreOpenToBrowseAndClonedCopiesRun) {
  // No cookie is sent for the list and the detail, which are open to anyone; the clone without one
  // is refused.
  Json page = Post("/v1/workflow_template/list", "{}");
  ASSERT_EQ(page["total"], 1) << page.dump();
  EXPECT_EQ(page["list"][0]["name"], "Daily report");
  EXPECT_EQ(Post("/v1/workflow_template/detail", R"({"templateId":3})")["engine"], "standard");
  EXPECT_EQ(Post("/v1/workflow_template/clone", R"({"templateId":3})")["error"]["code"], "loginVerificationError");

  const std::string alice = server_->SignIn("alice");
  Json cloned = Post("/v1/workflow_template/clone", R"({"templateId":3})", alice);
  ASSERT_TRUE(cloned.contains("workflowId")) << cloned.dump();
  const int64_t id = cloned["workflowId"];
  EXPECT_EQ(Count("SELECT clone FROM workflow_template WHERE template_id=3"), 1) << "mirrored, then counted";
  ASSERT_EQ(Post("/v1/workflow/run", Json{{"id", id}}.dump(), alice), Json::object());
  // Declared outside the lambda so that the failure message can show the last state seen.
  Json run;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Json list = Post("/v1/execution/list", Json{{"workflowId", id}}.dump(), alice);
        // The run may not be listed yet just after the start; returning false makes Eventually ask
        // again.
        if (!list.is_object() || !list["list"].is_array() || list["list"].empty()) return false;
        run = Post("/v1/execution/get",
                   Json{{"uid", list["list"][0]["uid"]}, {"engine", "standard"}}.dump(), alice);
        return run.is_object() && run.value("status", "") == "done";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << run.dump() << server_->Output();
  // Both nodes of the template's chain were cloned and ran, not just the trigger.
  ASSERT_EQ(run["apps"].size(), 2u);
  for (const auto& app : run["apps"]) {
    EXPECT_EQ(app["runtime"]["status"], "done") << app.dump();
    EXPECT_TRUE(app["runtime"]["output"].is_array()) << app.dump();
  }
}

// The server that is the template service publishes its users' workflows into its own catalogue.
TEST(TemplateHub, PublishedWorkflowsAreListedFromTheLocalTable) {
  // The public address carries the listening port, so the service address names it too.
  const int port = testing::FreePort();
  const std::string host = "templates.example:" + std::to_string(port);
  // The two addresses differ in scheme but agree in host and port, and that is enough for the
  // server to treat the catalogue as its own.
  ServerProcess hub(ServerProcess::Options{
      .conf = "PublicHost = http://" + host + "\nTemplateServiceEndpoint = https://" + host + "\n", .port = port});
  ASSERT_TRUE(hub.started()) << hub.Output();
  testing::HttpClient http(hub.Base());
  const std::string alice = hub.SignIn("alice");
  const std::string body = std::string(R"({"name":"Mail digest","desc":"d","engine":"standard","apps":[)") +
                           Node("s", "start-trigger") + "]}";
  auto created = Json::parse(http.Call("POST", "/v1/workflow/create", body, {alice}).body);
  // The default 0 turns a failed creation into a clear failure on the next line, with the reply
  // printed.
  const int64_t id = created["response"].value("id", int64_t{0});
  ASSERT_GT(id, 0) << created.dump();
  const std::string publish = Json{{"id", id}}.dump();
  EXPECT_EQ(http.Call("POST", "/v1/workflow/publish", publish, {alice}).body, "{\"response\":{}}\n");
  // Publishing again succeeds and must not add a second entry, which the total of 1 below
  // confirms.
  EXPECT_EQ(http.Call("POST", "/v1/workflow/publish", publish, {alice}).body, "{\"response\":{}}\n");
  // The keyword is in capitals and the name is "Mail digest", so the search ignores case. No
  // cookie is sent here either.
  auto page = Json::parse(
      http.Call("POST", "/v1/workflow_template/list", R"({"keyword":"DIGEST"})").body)["response"];
  ASSERT_EQ(page["total"], 1) << page.dump();
  // A template published locally goes by the id of the workflow it came from.
  EXPECT_EQ(page["list"][0]["templateId"], id);
  EXPECT_EQ(page["list"][0]["user"], "alice");
  EXPECT_EQ(page["list"][0]["appTemplates"], Json::array({"start-trigger"}));
  auto detail =
      Json::parse(http.Call("POST", "/v1/workflow_template/detail", Json{{"templateId", id}}.dump())
                      .body)["response"];
  // The workflow was created and published without a language, so this is the value the server
  // fills in.
  EXPECT_EQ(detail["lang"], "en");
  EXPECT_EQ(detail["name"], "Mail digest");
}

// With the id set and no secret, the login must answer an error instead of redirecting, and the
// enabled query must agree with it.
TEST(GithubLoginSettings, OneOfIdAndSecretAloneIsNotEnabled) {
  ServerProcess server(ServerProcess::Options{.conf = "GithubClientID = only-the-id\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  testing::HttpClient http(server.Base());
  auto r = http.Call("GET", "/v1/auth/github/login");
  // Compared byte for byte: this answer has no closing newline, while the one below does.
  EXPECT_EQ(r.body, "{\"response\":{\"error\":{\"code\":\"requestError.invalidParams\",\"message\":\"NOT ENABLE\"}}}");
  EXPECT_EQ(http.Call("GET", "/v1/auth/github/login/enabled").body, "{\"response\":{\"enabled\":false}}\n");
}

}  // namespace
}  // namespace vireon::cmd
