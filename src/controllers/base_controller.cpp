#include "controllers/base_controller.h"

#include <memory>

#include "env/settings.h"
#include "models/user.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::controllers {

AccountState StoredAccountState(const std::string& user) {
  auto enabled = models::UserEnabled(user);
  if (enabled.ok()) return *enabled ? AccountState::kActive : AccountState::kGone;
  return enabled.status().IsNotFound() ? AccountState::kGone : AccountState::kUnknown;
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
  if (auto user = foreign ? std::nullopt : session.Get("user")) {
    AccountState state = account_check(*user);
    if (state == AccountState::kActive) {
      User = *user;
      return true;
    }
    if (state == AccountState::kGone) session.Destroy();
  }
  if (open) return true;
  ResponseJsonError(kLoginVerificationError, LoginAddress());
  return false;
}

void DeferredReply::Finish() {
  if (finished_) return;
  finished_ = true;
  if (sessions_) {
    if (Status s = sessions_->Finish(ctx, session); !s.ok()) log::Error("session: ", s);
  }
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
                      AccountCheck check) {
  http::Namespace v1(router, "/v1");
  auto origins = std::make_shared<const http::TrustedOrigins>(env::RunTimeCmdFlag.PublicHost,
                                                              env::RunTimeCmdFlag.AllowedOrigins);
  for (const Route& r : routes) {
    ControllerHandler handler = r.handler;
    http::Handler wrapped = [&sessions, handler, check, origins](http::Context& ctx) {
      auto started = sessions.Start(ctx);
      if (!started.ok()) log::Error("session: ", started.status());
      http::Session session = started.ok() ? std::move(*started) : http::Session(nullptr, "", {}, true);
      BaseController c(ctx, session);
      c.account_check = check;
      c.origins = origins.get();
      if (started.ok()) c.sessions = &sessions;
      if (c.Prepare()) handler(c);
      if (started.ok() && !c.session_deferred) {
        if (Status s = sessions.Finish(ctx, session); !s.ok()) log::Error("session: ", s);
      }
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
