/*
 * Signs a browser in through GitHub's OAuth redirect. GithubLogin leaves a random state in the
 * session and sends the browser away; GithubCallback accepts only that state, then uses GetToken
 * and GetUserInfo in turn, stores the local user and signs the session in. The state check runs in
 * the request itself, while the outside calls and all that follows run as deferred work on the
 * DeferredReply. Endpoints and client credentials are read from env::RunTimeCmdFlag at each use.
 */
#include "controllers/auth_controller.h"

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/user.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/url_query.h"

namespace vireon::controllers {
namespace {

// Set on the token call and on the user call separately, so one callback may wait for both in
// turn.
constexpr int64_t kGithubTimeoutMs = 10000;

// Asked by both GithubEnabled and GithubLogin, so what the sign-in page offers and what the login
// accepts stay in step.
bool GithubConfigured() {
  return !env::RunTimeCmdFlag.GithubClientID.empty() && !env::RunTimeCmdFlag.GithubSecrets.empty();
}

// A redirect no cache keeps: a kept one would replay an old state.
void Redirect(http::Context& ctx, const std::string& to) {
  ctx.Write(301, "text/html; charset=utf-8", "");
  ctx.response.SetHeader("Location", to);
  ctx.response.SetHeader("Cache-Control", "no-store");
}

// A request parameter from the query, else from a URL-encoded form body.
std::string QueryOrFormValue(const http::Request& r, std::string_view name) {
  // An empty query value counts as absent: "code=" in the query with "code=abc" in the body gives
  // "abc". With the name several times in the body, the first pair that ParseQuery lists wins.
  std::string v = r.QueryValue(name);
  if (!v.empty() || r.body.empty()) return v;
  for (auto& [k, value] : utils::ParseQuery(r.body)) {
    if (k == name) return value;
  }
  return "";
}

// Tested on the bare GitHub login, before the "gh_" prefix is added: "api" is refused although its
// account would be "gh_api".
bool ReservedLogin(const std::string& login) {
  for (const char* r : {"admin", "system", "administrator", "api", "vireon"}) {
    if (login == r) return true;
  }
  return false;
}

// Where the browser goes after the sign-in: the settings file's PublicHost as it stands now
// (a public address of the command line does not count), "/" when the file has none.
std::string AfterSignIn() {
  env::IniFile ini = env::IniFile::Load(env::FindSettingsFile());
  env::SettingsReader r(ini, env::ProcessEnv);
  r.SetRunMode(env::RunTimeCmdFlag.runmode);
  std::string host = r.String("PublicHost", "");
  return host.empty() ? "/" : host;
}

// Strings are taken out directly because dump() would keep their JSON quotes. Other values become
// their JSON text: 42 gives "42", true gives "true", a nested object its serialized form.
std::string TextOf(const json::Json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

struct EnabledAnswer {
  bool enabled = false;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("enabled", &EnabledAnswer::enabled)); }
};

}  // namespace

void AuthController::GithubEnabled(BaseController& c) { c.ResponseJsonOK(EnabledAnswer{GithubConfigured()}); }

void AuthController::GithubLogin(BaseController& c) {
  // One of id and secret alone gives a redirect GitHub refuses.
  if (!GithubConfigured()) return c.ResponseJsonError(kInvalidParams, "NOT ENABLE");
  // 16 random bytes become a state of 32 hex digits.
  unsigned char bytes[16];
  utils::RandomBytes(bytes, sizeof bytes);
  const std::string state = utils::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // There is one slot per session: a second login started in the same browser replaces the state,
  // and the callback of the first is then refused.
  c.session.Set(kGithubStateKey, state);
  const auto& f = env::RunTimeCmdFlag;
  Redirect(c.ctx, f.GithubOAuthEndpoint + "/login/oauth/authorize?" +
                      models::FormEncode({{"client_id", f.GithubClientID},
                                          {"redirect_uri", f.GithubCallback},
                                          {"state", state}}));
}

Result<GithubToken> AuthController::GetToken(const std::string& code) {
  const auto& f = env::RunTimeCmdFlag;
  models::HttpCall call;
  call.url = f.GithubOAuthEndpoint + "/login/oauth/access_token";
  call.method = "POST";
  // Without this Accept header GitHub answers the token request form-encoded, which
  // json::Unmarshal could not read.
  call.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = models::FormEncode({{"client_id", f.GithubClientID}, {"client_secret", f.GithubSecrets}, {"code", code}});
  call.has_body = true;
  call.timeout_ms = kGithubTimeoutMs;
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  GithubToken token;
  if (Status s = json::Unmarshal(answer->body, &token); !s.ok()) return s;
  return token;
}

Result<std::map<std::string, std::string>> AuthController::GetUserInfo(const GithubToken& token) {
  models::HttpCall call;
  call.url = env::RunTimeCmdFlag.GithubApiEndpoint + "/user";
  call.headers = {{"Accept", "application/json"}, {"Authorization", "token " + token.access_token}};
  call.timeout_ms = kGithubTimeoutMs;
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  auto parsed = json::Parse(answer->body);
  if (!parsed.ok()) return parsed.status();
  // Iterating an array would yield its indexes as keys, so anything but an object is stopped here.
  // An object without "login" passes and is refused in GithubCallback.
  if (!parsed->is_object()) return Status::Error("the GitHub user is no JSON object");
  std::map<std::string, std::string> user;
  for (auto& [k, v] : parsed->items()) user[k] = TextOf(v);
  return user;
}

void AuthController::GithubCallback(BaseController& c) {
  const std::string code = QueryOrFormValue(c.ctx.request, "code");
  const std::string state = QueryOrFormValue(c.ctx.request, "state");
  // The state is good for one callback, whatever becomes of it.
  const std::optional<std::string> expected = c.session.Get(kGithubStateKey);
  if (expected) c.session.Delete(kGithubStateKey);
  // The empty check matters because a missing state parameter is read as "", which would equal an
  // empty stored state.
  if (!expected || expected->empty() || *expected != state) {
    return c.ResponseJsonError(kInvalidParams, "invalid oauth state");
  }
  // RunDeferred moves the session into the reply, so the state has to be read and deleted before
  // this call. The work may outlive this handler and its BaseController: it captures code by value
  // and must use reply, never c.
  c.RunDeferred([code](DeferredReply& reply) {
    auto token = GetToken(code);
    if (!token.ok()) return reply.ResponseJsonError(kInternalError, token.status().message());
    auto info = GetUserInfo(*token);
    if (!info.ok()) return reply.ResponseJsonError(kInvalidParams, "github oauth error");
    auto field = [&](const char* key) {
      auto it = info->find(key);
      return it == info->end() ? std::string() : it->second;
    };
    const std::string login = field("login");
    log::Warn("github user: login:", login, ", email:", field("email"), ", html_url:", field("html_url"));
    if (ReservedLogin(login)) return reply.ResponseJsonError(kPermissionDenied, "invalid account");
    // Without this stop, every answer lacking a login would lead to the same account, "gh_".
    if (login.empty()) return reply.ResponseJsonError(kInvalidParams, "fail to get github name");
    // Login "octocat" becomes "gh_octocat". The same text is stored as GithubId below, and that is
    // what the ownership check compares on later sign-ins.
    const std::string name = "gh_" + login;
    // An account of that name not made by a GitHub login (one with a password, say) is not
    // handed to whoever owns the GitHub login.
    auto existing = models::GetUser(name);
    if (existing.ok() && existing->GithubId != name) {
      return reply.ResponseJsonError(kPermissionDenied, "invalid account");
    }
    // Not found means a first sign-in and goes on. After any other lookup error the ownership
    // check above has decided nothing, so the work must not reach the store call.
    if (!existing.ok() && !existing.status().IsNotFound()) {
      return reply.ResponseJsonError(kInternalError, existing.status().message());
    }
    models::User u;
    u.Name = name;
    u.Nickname = login;
    u.Email = field("email");
    u.Enabled = true;
    u.GithubId = name;
    u.Logo = field("avatar_url");
    u.Remark = field("html_url");
    if (auto stored = models::AddOrUpdateUser(u); !stored.ok()) {
      // These two refusals are told apart by message text alone; a changed text on one side only
      // would turn them into internal errors.
      const bool refused = stored.status().message() == models::kInvalidUserName ||
                           stored.status().message() == models::kNameHoldsData;
      return reply.ResponseJsonError(refused ? kPermissionDenied : kInternalError, stored.status().message());
    }
    // Signed in only now, with a new session id.
    if (Status s = SignInSession(reply.session, name); !s.ok()) {
      return reply.ResponseJsonError(kInternalError, s.message());
    }
    // Only fills in the response; it goes out when the work returns and DeferredReply::Finish has
    // written the session back. If that write fails, the Location header is dropped and an error
    // is answered instead.
    Redirect(reply.ctx, AfterSignIn());
  });
}

}  // namespace vireon::controllers
