#pragma once
// The reply envelopes of the JSON API and the login gate's path rules.
//   success: {"response": <value>} + "\n", HTML escaping off
//   error:   {"response":{"error":{"code":..,"message":..}}}, HTML escaping on, no line feed
// Both with status 200 and Content-Type "application/json; charset=utf-8".

#include <string>
#include <string_view>

#include "http/context.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::controllers {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Error codes of the API.
inline constexpr std::string_view kInvalidParams = "requestError.invalidParams";
inline constexpr std::string_view kInternalError = "internalError";
inline constexpr std::string_view kPermissionDenied = "permissionDenied";
inline constexpr std::string_view kLoginVerificationError = "loginVerificationError";
inline constexpr std::string_view kNotExist = "requestError.notExist";
inline constexpr std::string_view kRepeatedOperation = "requestError.repeatedOperation";
inline constexpr std::string_view kNotReady = "requestError.notReady";
// A new run refused because the server cannot take more now (its message begins with "server
// busy"): the fast queues or the fast runs' store are full; the caller may try again later.
inline constexpr std::string_view kServerBusyCode = "serverBusy";

// The code of a failed run creation: kServerBusyCode for a busy refusal, else `otherwise`.
std::string_view RunRefusalCode(const Status& st, std::string_view otherwise = kInternalError);

namespace detail {
void WriteJson(http::Context& ctx, std::string body);
}

// No value: {"response":{}}. A value that cannot be written as JSON gives an empty body.
void ResponseJsonOK(http::Context& ctx);
template <class T>
void ResponseJsonOK(http::Context& ctx, const T& value) {
  json::Writer w(json::Escape::kPlain);
  w.BeginObject();
  w.Key("response");
  using json::Write;  // unqualified: records with codecs of their own are found by their type
  Write(w, value);
  w.EndObject();
  detail::WriteJson(ctx, w.failed() ? std::string() : std::move(w.out()) + "\n");
}

void ResponseJsonError(http::Context& ctx, std::string_view code, std::string_view message);

// Paths that pass the gate without a signed-in user (percent-decoded, without the query).
bool IsOpenPath(std::string_view path);

// "%s/v1/user/login" of PublicHost without leading and trailing "/": the gate's message.
std::string LoginAddress();

}  // namespace vireon::controllers
