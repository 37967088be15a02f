/*
 * Decides from the Origin and Referer headers which requests come from a trusted site, and writes
 * the cross-origin headers for them. TrustedOrigins reduces its configured addresses to lower-case
 * origins once, and each check lower-cases what the request sent before comparing. CorsFilter
 * answers a preflight itself and ends the exchange there; other requests go on, trusted or not.
 */
#include "http/cors.h"

#include <algorithm>
#include <cctype>

#include "http/header_util.h"

namespace vireon::http {

namespace {

// The same methods as kMethodList, joined for the header; a change to one must be made in both.
constexpr std::string_view kMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kMethodList[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr std::string_view kAllowHeaders[] = {
    "Origin", "Authorization", "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
    "Access-Control-Allow-Headers", "Content-Type"};
constexpr std::string_view kExposeHeaders =
    "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type,"
    "Access-Control-Allow-Credentials";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

using detail::Trim;

std::string JoinAllowHeaders() {
  std::string out;
  for (auto h : kAllowHeaders) {
    if (!out.empty()) out.push_back(',');
    out.append(h);
  }
  return out;
}

}  // namespace

std::string OriginOf(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = address.find_first_of("/?#", scheme + 3);
  return Lower(address.substr(0, end));
}

TrustedOrigins::TrustedOrigins(std::string_view public_host, std::string_view extra) {
  if (auto o = OriginOf(public_host); !o.empty()) origins_.push_back(o);
  while (!extra.empty()) {
    auto comma = extra.find(',');
    auto item = Trim(extra.substr(0, comma));
    extra = comma == std::string_view::npos ? std::string_view() : extra.substr(comma + 1);
    if (auto o = OriginOf(item); !o.empty()) origins_.push_back(o);
  }
}

bool TrustedOrigins::Trusted(std::string_view origin) const {
  std::string o = Lower(origin);
  // Stored origins all contain "://", so the origin "null" matches none of them.
  return std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

bool TrustedOrigins::ForeignRequest(const Request& request) const {
  std::string origin = request.Header("Origin");
  // When an Origin is present it decides alone; the Referer is not consulted.
  if (!origin.empty()) return !Trusted(origin);
  std::string referer = request.Header("Referer");
  if (referer.empty()) return false;
  std::string from = OriginOf(referer);
  // A Referer that yields no origin counts as foreign, unlike an absent one.
  return from.empty() || !Trusted(from);
}

bool CorsFilter::operator()(Context& ctx) const {
  const Request& r = ctx.request;
  std::string origin = r.Header("Origin");
  // An OPTIONS request with neither header is no preflight and goes on to the routes.
  bool preflight = r.method == "OPTIONS" && (!r.Header("Access-Control-Request-Method").empty() ||
                                             !r.Header("Access-Control-Request-Headers").empty());
  bool trusted = !origin.empty() && Trusted(origin);
  Response& w = ctx.response;
  if (preflight) {
    if (trusted) {
      // The origin goes back as it was sent, since browsers refuse "*" for requests with
      // credentials.
      w.SetHeader("Access-Control-Allow-Origin", origin);
      w.SetHeader("Access-Control-Allow-Credentials", "true");
      std::string method = r.Header("Access-Control-Request-Method");
      if (std::find(std::begin(kMethodList), std::end(kMethodList), method) != std::end(kMethodList)) {
        w.SetHeader("Access-Control-Allow-Methods", std::string(kMethods));
      }
      std::string allowed;
      std::string asked = r.Header("Access-Control-Request-Headers");
      std::string_view rest = asked;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        for (auto h : kAllowHeaders) {
          // The listed spelling is sent and unlisted names are dropped: "content-type, x-foo"
          // gives "Content-Type".
          if (Lower(h) == Lower(item)) {
            if (!allowed.empty()) allowed.push_back(',');
            allowed.append(h);
          }
        }
      }
      if (!allowed.empty()) w.SetHeader("Access-Control-Allow-Headers", allowed);
      w.SetHeader("Access-Control-Expose-Headers", std::string(kExposeHeaders));
    }
    // An untrusted preflight gets 200 too, but without the headers the browser does not send the
    // real request. The empty content type leaves the headers set above alone.
    ctx.Write(200, "", "");
    return true;
  }
  if (trusted) {
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Credentials", "true");
    w.SetHeader("Access-Control-Allow-Methods", std::string(kMethods));
    w.SetHeader("Access-Control-Allow-Headers", JoinAllowHeaders());
    w.SetHeader("Access-Control-Expose-Headers", std::string(kExposeHeaders));
  }
  return false;
}

}  // namespace vireon::http
