/*
 * Writes the JSON replies and decides which paths need no signed-in user. Replies go through
 * detail::WriteJson, which fixes the status and content type, so errors differ from successes only
 * in their body. The path check and the login address are pure functions of the argument and the
 * settings.
 */
#include "controllers/reply.h"

#include "env/settings.h"
#include "models/execution.h"

namespace vireon::controllers {

namespace {

struct ErrorBody {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &ErrorBody::code), json::Field("message", &ErrorBody::message));
  }
};
struct ErrorEnvelope {
  ErrorBody error;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("error", &ErrorEnvelope::error)); }
};

constexpr std::string_view kOpenExact[] = {"/v1/user/login", "/v1/workflow/import_examples"};
// Each entry opens whatever begins with it: "/v1/webhook" also admits "/v1/webhook/7". Add a path
// here only if everything below it may be open; otherwise use the exact list.
constexpr std::string_view kOpenPrefix[] = {
    "/v1/auth/github/login",       "/v1/auth/github/callback",          "/v1/api/",
    "/v1/user/upload",             "/v1/weixin_work/callback/",         "/v1/wx_official_account/callback/",
    "/v1/workflow_template/list",  "/v1/workflow_template/detail",      "/v1/webhook"};

}  // namespace

void detail::WriteJson(http::Context& ctx, std::string body) {
  ctx.Write(200, std::string(kJsonContentType), std::move(body));
}

void ResponseJsonOK(http::Context& ctx) { detail::WriteJson(ctx, "{\"response\":{}}\n"); }

void ResponseJsonError(http::Context& ctx, std::string_view code, std::string_view message) {
  json::Writer w(json::Escape::kHtml);
  w.BeginObject();
  w.Key("response");
  json::Write(w, ErrorEnvelope{{std::string(code), std::string(message)}});
  w.EndObject();
  detail::WriteJson(ctx, std::move(w.out()));
}

bool IsOpenPath(std::string_view path) {
  for (auto p : kOpenExact) {
    if (path == p) return true;
  }
  for (auto p : kOpenPrefix) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

std::string LoginAddress() {
  std::string_view host = env::RunTimeCmdFlag.PublicHost;
  while (!host.empty() && host.front() == '/') host.remove_prefix(1);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  // With PublicHost "/myhost/" the result is "myhost/v1/user/login"; a host of slashes alone
  // leaves just the path.
  return std::string(host) + "/v1/user/login";
}

std::string_view RunRefusalCode(const Status& st, std::string_view otherwise) {
  return models::IsServerBusy(st) ? kServerBusyCode : otherwise;
}

}  // namespace vireon::controllers
