#pragma once
// The snapshot of a published API call, the trigger data of the run it starts: the request
// target as parsed, the header lines (credentials left out), the decoded JSON body, the peer
// and the uploaded form, written with HTML escaping. Also where the caller is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "utils/status.h"

namespace vireon::models {
struct API;
}

namespace vireon::controllers {

// "X-Real-Ip", "Content-Type": upper case first and after each hyphen, lower case elsewhere.
// A name holding anything but token characters stays as it is.
std::string CanonicalHeaderName(std::string_view name);
// The standard escaping of a decoded path.
std::string EscapePath(std::string_view path);
// "host:port", the address in square brackets for IPv6.
std::string RemoteAddr(const http::Request& r);
// Whether the peer is one of the comma-separated trusted proxies.
bool FromTrustedProxy(const http::Request& r, std::string_view trusted);
// The address that speaks for the caller: "X-Real-Ip" from a trusted proxy, else (another
// peer, or a proxy that names nobody) the peer's own. The published API's whitelist and the
// sign-in throttle both judge this address.
std::string ReportedClientIp(const http::Request& r, std::string_view trusted);

// Why a published endpoint refuses its caller: the code and message of the error answer.
struct CallerRefusal {
  std::string_view code;
  std::string message;
};
// The caller checks of a published endpoint, for every route that starts its workflow: the
// whitelist (ReportedClientIp with the TrustedProxies setting), then the verification headers
// of its LoginVerification. None when the caller may run it.
std::optional<CallerRefusal> CheckEndpointCaller(const http::Request& r, const models::API& api);

struct StoredUpload {
  std::string filename;
  http::Headers headers;
  int64_t size = 0;
  std::string tmp_file;
};
struct FormSnapshot {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<StoredUpload>> files;
};

// The text a JSON POST's body takes in the snapshot: the body decoded, its numbers passed
// through 64-bit floating point (as the workflows read them), written with HTML escaping. The
// parser's error for a body that does not decode.
Result<std::string> SnapshotBody(std::string_view body);

// The snapshot text. body: the SnapshotBody of a JSON POST, else null; form: a parsed
// multipart form, else null.
std::string RequestSnapshot(const http::Request& r, const std::string* body, const FormSnapshot* form);

}  // namespace vireon::controllers
