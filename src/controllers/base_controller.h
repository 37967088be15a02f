#pragma once
// What every API handler works with: the request, its session, the signed-in user set by the
// login gate, and the reply envelopes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/reply.h"
#include "http/cors.h"
#include "http/router.h"
#include "http/session.h"
#include "utils/json.h"

namespace vireon::controllers {

struct ApiWiring;

// What a session holds of its account (see models/user.h): name, id and session stamp.
struct SignedInAccount {
  std::string user;
  std::string id;
  std::string stamp;
};
// What the gate learns of a session's account at each request; an error when the store could
// not tell (the request is answered "internalError" with its cause, not sent to sign in).
enum class AccountState {
  kActive,  // exists, is the one signed in (its id and stamp) and is enabled
  kGone,    // deleted, disabled, another account of that name, or a changed password
};
using AccountCheck = Result<AccountState> (*)(const SignedInAccount& account);

// The answer of a handler that finishes later, on another thread (after calls to outside
// services): it holds the request's session, written back with the answer when Finish is
// called, so a sign-in made there renews and sets the session as a direct one would.
class DeferredReply {
 public:
  DeferredReply(http::Context& ctx, http::Session session, http::SessionManager* sessions,
                std::shared_ptr<http::Completion> done)
      : ctx(ctx), session(std::move(session)), sessions_(sessions), done_(std::move(done)) {}
  template <class T>
  void ResponseJsonOK(const T& value) {
    controllers::ResponseJsonOK(ctx, value);
  }
  void ResponseJsonError(std::string_view code, std::string_view message) {
    controllers::ResponseJsonError(ctx, code, message);
  }
  // Writes the session back, then sends the answer. Once.
  void Finish();

  http::Context& ctx;
  http::Session session;

 private:
  http::SessionManager* sessions_;
  std::shared_ptr<http::Completion> done_;
  bool finished_ = false;
};
// The user store's answer.
Result<AccountState> StoredAccountState(const SignedInAccount& account);
// Signs the session in to the account: a new id (one planted in the browser before never
// gets signed in) holding the account's name, id and session stamp.
Status SignInSession(http::Session& session, const std::string& user);

class BaseController {
 public:
  BaseController(http::Context& ctx, http::Session& session) : ctx(ctx), session(session) {}

  // The login gate. On the paths that need a session, on the sign-in and on the examples
  // import, a request a page of another site may have sent is answered "permissionDenied"
  // (its cookie would otherwise act for the user); on the other open paths such a request is
  // served with User "", whatever its cookie. Otherwise it sets User from the session while
  // its account is active, or lets an open path through with "", or answers
  // "loginVerificationError"; a session or account that could not be read is answered
  // "internalError" with its cause. False: the handler must not run.
  bool Prepare();

  template <class T>
  void ResponseJsonOK(const T& value) {
    controllers::ResponseJsonOK(ctx, value);
  }
  void ResponseJsonOK() { controllers::ResponseJsonOK(ctx); }
  void ResponseJsonError(std::string_view code, std::string_view message) {
    controllers::ResponseJsonError(ctx, code, message);
  }

  // Decodes the body (exactly one JSON value) into the handler's request record.
  template <class T>
  Status DecodeBody(T* out) const {
    return json::Unmarshal(ctx.request.body, out);
  }

  // Answers later: work runs on the process's background group (no server thread waits) with
  // the request's session; the answer goes out when work returns. When the group no longer takes work
  // (shutdown), "internalError" is answered at once.
  void RunDeferred(std::function<void(DeferredReply&)> work);

  http::Context& ctx;
  http::Session& session;
  http::SessionManager* sessions = nullptr;  // set by the route wrapper
  bool session_deferred = false;             // the session went to a DeferredReply
  std::string User;  // the signed-in user, never taken from the request itself
  Status session_error;  // the request's session could not be read
  AccountCheck account_check = StoredAccountState;
  const http::TrustedOrigins* origins = nullptr;  // null: no request is taken for a foreign one
  // What cmd wired for the handlers, set by the route wrapper; null (a handler called by a
  // test without one): nothing outside the store is started, and a synchronous API caller
  // polls for its run's end.
  const ApiWiring* wiring = nullptr;
};

using ControllerHandler = void (*)(BaseController&);

// One row of the route table: the path is "/v1" + ns + pattern.
struct Route {
  std::string_view ns;       // "/workflow", "/execution", ...
  std::string_view pattern;  // "/create", "/get/:id"
  std::string_view methods;  // "get", "post" or "get,post"
  ControllerHandler handler;
};

// Registers the rows under "/v1": each request gets its session, passes the gate and reaches
// its handler with wiring; a changed session is written back afterwards. check: how the gate
// learns whether a session's account is still active. The trusted origins are those of the
// settings PublicHost and AllowedOrigins at this call. sessions and wiring must outlive the
// router.
Status RegisterRoutes(http::Router& router, http::SessionManager& sessions, const std::vector<Route>& routes,
                      const ApiWiring& wiring, AccountCheck check = StoredAccountState);

}  // namespace vireon::controllers
