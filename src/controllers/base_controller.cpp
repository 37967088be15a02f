#include "controllers/base_controller.h"

#include <memory>

#include "env/settings.h"
#include "models/user.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::controllers {

Result<AccountState> StoredAccountState(const SignedInAccount& account) {
  auto stored = models::GetSessionAccount(account.user);
  if (stored.status().IsNotFound()) return AccountState::kGone;
  if (!stored.ok()) return stored.status();
  // A session from before ids and stamps were kept carries neither: it has ended too.
  const bool same = !stored->stamp.empty() && account.id == std::to_string(stored->id) &&
                    account.stamp == stored->stamp;
  return same && stored->enabled ? AccountState::kActive : AccountState::kGone;
}

Status SignInSession(http::Session& session, const std::string& user) {
  auto u = models::GetUser(user);
  if (!u.ok()) return u.status();
  auto stamp = models::SessionStampOf(*u);
  if (!stamp.ok()) return stamp.status();
  session.Renew();
  session.Set(std::string(models::kSessionUser), user);
  session.Set(std::string(models::kSessionUserId), std::to_string(u->Id));
  session.Set(std::string(models::kSessionStamp), *stamp);
  return {};
}

namespace {

// Open paths that a page of another site may not call at all: signing a victim in to an
// account of the attacker's is an attack too, and the examples import is the server's own.
constexpr std::string_view kNoForeignOpenPaths[] = {"/v1/user/login", "/v1/workflow/import_examples"};

bool RefusesForeign(std::string_view path) {
  for (auto p : kNoForeignOpenPaths) {
    if (path == p) return true;
  }
  return false;
}

}  // namespace

bool BaseController::Prepare() {
  const std::string& path = ctx.request.path;
  const bool open = IsOpenPath(path);
  const bool foreign = origins != nullptr && origins->ForeignRequest(ctx.request);
  if (foreign && (!open || RefusesForeign(path))) {
    ResponseJsonError(kPermissionDenied, "cross-site request refused");
    return false;
  }
  // On an open path a page of another site is served as an anonymous caller: the browser
  // sent the cookie, not the user.
  // A store that cannot be read is an outage, not a reason to sign in again.
  if (!session_error.ok() && !open) {
    ResponseJsonError(kInternalError, "session: " + session_error.message());
    return false;
  }
  if (auto user = foreign ? std::nullopt : session.Get(std::string(models::kSessionUser))) {
    SignedInAccount account{*user, session.Get(std::string(models::kSessionUserId)).value_or(""),
                            session.Get(std::string(models::kSessionStamp)).value_or("")};
    auto state = account_check(account);
    if (!state.ok()) {
      if (open) return true;  // served as an anonymous caller
      ResponseJsonError(kInternalError, "account: " + state.status().message());
      return false;
    }
    if (*state == AccountState::kActive) {
      User = *user;
      return true;
    }
    session.Destroy();
  }
  if (open) return true;
  ResponseJsonError(kLoginVerificationError, LoginAddress());
  return false;
}

namespace {

// A session that could not be stored: the answer says so, whatever the handler answered (a
// sign-in that stored nothing would send the browser round to the sign-in page again).
void FinishSession(http::SessionManager& sessions, http::Context& ctx, http::Session& session) {
  if (Status s = sessions.Finish(ctx, session); !s.ok()) {
    log::Error("session: ", s);
    // Nothing of the handler's answer stays but the headers of the server's filters.
    auto& headers = ctx.response.headers;
    std::erase_if(headers, [](const auto& h) {
      return h.first == "Set-Cookie" || h.first == "Location" || h.first == "Cache-Control";
    });
    ResponseJsonError(ctx, kInternalError, "session cannot be stored: " + s.message());
  }
}

}  // namespace

void DeferredReply::Finish() {
  if (finished_) return;
  finished_ = true;
  if (sessions_) FinishSession(*sessions_, ctx, session);
  done_->Finish();
}

void BaseController::RunDeferred(std::function<void(DeferredReply&)> work) {
  auto reply = std::make_shared<DeferredReply>(ctx, std::move(session), sessions, ctx.Defer());
  session_deferred = true;
  const bool started = utils::Background().Run([reply, work = std::move(work)] {
    work(*reply);
    reply->Finish();
  });
  if (!started) {
    reply->ResponseJsonError(kInternalError, "the server is stopping");
    reply->Finish();
  }
}

Status RegisterRoutes(http::Router& router, http::SessionManager& sessions, const std::vector<Route>& routes,
                      const ApiWiring& wiring, AccountCheck check) {
  http::Namespace v1(router, "/v1");
  auto origins = std::make_shared<const http::TrustedOrigins>(env::RunTimeCmdFlag.PublicHost,
                                                              env::RunTimeCmdFlag.AllowedOrigins);
  for (const Route& r : routes) {
    ControllerHandler handler = r.handler;
    http::Handler wrapped = [&sessions, &wiring, handler, check, origins](http::Context& ctx) {
      auto started = sessions.Start(ctx);
      if (!started.ok()) log::Error("session: ", started.status());
      http::Session session = started.ok() ? std::move(*started) : http::Session(nullptr, "", {}, true);
      BaseController c(ctx, session);
      c.account_check = check;
      c.origins = origins.get();
      c.wiring = &wiring;
      // An unread session has no store: what a handler stores in it fails at Finish, and is
      // answered so.
      c.sessions = &sessions;
      if (!started.ok()) c.session_error = started.status();
      if (c.Prepare()) handler(c);
      if (!c.session_deferred) FinishSession(sessions, ctx, session);
    };
    std::string_view methods = r.methods;
    while (!methods.empty()) {
      auto comma = methods.find(',');
      std::string_view m = methods.substr(0, comma);
      methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
      if (Status s = v1.Sub(r.ns).Add(m, r.pattern, wrapped); !s.ok()) return s;
    }
  }
  return {};
}

}  // namespace vireon::controllers
