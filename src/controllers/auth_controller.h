#pragma once
// Sign-in with a GitHub account (OAuth authorization code): the login sends the browser to
// GitHub with a one-time state kept in the session; the callback checks it, trades the code
// for a token, reads the GitHub user and signs the browser in as the local user "gh_<login>".
// GitHub is reached at the settings GithubOAuthEndpoint and GithubApiEndpoint; the client
// secret, the code and the token are never logged nor put in a URL.

#include <map>
#include <string>

#include "controllers/base_controller.h"
#include "utils/status.h"

namespace vireon::controllers {

struct GithubToken {
  std::string access_token;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("access_token", &GithubToken::access_token));
  }
};

struct AuthController {
  static void GithubLogin(BaseController& c);
  static void GithubCallback(BaseController& c);
  // Whether the sign-in is offered: {"enabled": bool} (the editor's sign-in page asks).
  static void GithubEnabled(BaseController& c);

  // The code traded for a token: a POST of the form client_id, client_secret and code, 10 s.
  static Result<GithubToken> GetToken(const std::string& code);
  // The GitHub user of the token, each value as its text ("" for absent or null), 10 s.
  static Result<std::map<std::string, std::string>> GetUserInfo(const GithubToken& token);
};

// The session key of the pending login's state.
inline constexpr const char* kGithubStateKey = "github_oauth_state";

}  // namespace vireon::controllers
