#pragma once
// The cross-origin filter. Credentials are allowed only for trusted origins: the origin of the
// public address and those listed in the setting AllowedOrigins. Other origins get no
// cross-origin headers, so a foreign page cannot drive the API with a user's session.

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace vireon::http {

// The origins trusted with a user's session: that of the public address and the listed ones.
class TrustedOrigins {
 public:
  // public_host: "scheme://host[:port][/...]"; extra: comma-separated origins.
  TrustedOrigins(std::string_view public_host, std::string_view extra);

  // origin: the value of an Origin header ("scheme://host[:port]", any letter case).
  bool Trusted(std::string_view origin) const;
  // Whether a browser may have sent the request from a page of another site: its Origin, or
  // without one its Referer, names an origin not trusted ("null" included). A request with
  // neither header (a command-line client) is not.
  bool ForeignRequest(const Request& request) const;

 private:
  std::vector<std::string> origins_;
};

class CorsFilter {
 public:
  // public_host: "scheme://host[:port][/...]"; extra: comma-separated origins.
  CorsFilter(std::string_view public_host, std::string_view extra) : origins_(public_host, extra) {}

  // Answers preflight requests itself (status 200); adds the headers to other requests
  // from trusted origins and lets them go on (false).
  bool operator()(Context& ctx) const;

  bool Trusted(std::string_view origin) const { return origins_.Trusted(origin); }

 private:
  TrustedOrigins origins_;
};

// "scheme://host[:port]" of an address (up to its path, query or fragment), lower case; ""
// when it has no scheme.
std::string OriginOf(std::string_view address);

}  // namespace vireon::http
