#pragma once
// The cross-origin filter. Credentials are allowed only for trusted origins: the origin of the
// public address and those listed in the setting AllowedOrigins. Other origins get no
// cross-origin headers, so a foreign page cannot drive the API with a user's session.

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace vireon::http {

class CorsFilter {
 public:
  // public_host: "scheme://host[:port][/...]"; extra: comma-separated origins.
  CorsFilter(std::string_view public_host, std::string_view extra);

  // Answers preflight requests itself (status 200); adds the headers to other requests
  // from trusted origins and lets them go on (false).
  bool operator()(Context& ctx) const;

  bool Trusted(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;
};

// "scheme://host[:port]" of an address, lower case; "" when it has no scheme.
std::string OriginOf(std::string_view address);

}  // namespace vireon::http
