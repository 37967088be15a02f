/*
 * Builds signed POST headers for Tencent Cloud's JSON APIs and unpacks the answers. SignedHeaders
 * takes the host from the endpoint and has Tc3Authorization sign it together with the content
 * type, payload and timestamp, so a caller must send exactly these values. UrlOf gives the address
 * for the same endpoint, and ReadResponse turns the answer's body into data or an error.
 */
#include "pkg/tencentcloud/tencentcloud.h"

#include <ctime>

#include "utils/crypto.h"

namespace vireon::tencentcloud {
namespace {

// The scope needs the UTC day of the signed timestamp, whatever the server's time zone: 1700000000
// gives "2023-11-14".
std::string UtcDate(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string HostOf(const std::string& endpoint) {
  std::string host = endpoint;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  // Without a "/" find returns npos and substr keeps the whole text, so a bare host passes
  // unchanged.
  return host.substr(0, host.find('/'));
}

std::string UrlOf(const std::string& endpoint) {
  std::string url = endpoint;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // The search starts behind "://", or the scheme's own slashes would pass for a path.
  if (url.find('/', url.find("://") + 3) == std::string::npos) url += "/";
  return url;
}

std::string Tc3Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view service,
                             std::string_view host, std::string_view payload, int64_t timestamp) {
  const std::string date = UtcDate(timestamp);
  // The empty line after "/" stands for an empty query string, so the signature fits only a POST
  // to the root path without a query.
  const std::string canonical = "POST\n/\n\ncontent-type:" + std::string(kContentType) + "\nhost:" +
                                std::string(host) + "\n\ncontent-type;host\n" + utils::Sha256Hex(payload);
  const std::string scope = date + "/" + std::string(service) + "/tc3_request";
  const std::string to_sign =
      "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + scope + "\n" + utils::Sha256Hex(canonical);
  // Each raw HMAC is the key of the next one, in the order date, service, "tc3_request"; only the
  // final signature is hex-encoded.
  const std::string k_date = utils::HmacSha256("TC3" + std::string(secret_key), date);
  const std::string k_service = utils::HmacSha256(k_date, service);
  const std::string k_signing = utils::HmacSha256(k_service, "tc3_request");
  const std::string signature = utils::HexEncode(utils::HmacSha256(k_signing, to_sign));
  return "TC3-HMAC-SHA256 Credential=" + std::string(secret_id) + "/" + scope +
         ", SignedHeaders=content-type;host, Signature=" + signature;
}

std::vector<std::pair<std::string, std::string>> SignedHeaders(const Request& r) {
  // One host string serves both the Host header and the signature; if they differed, the signature
  // would not verify.
  const std::string host = HostOf(r.endpoint);
  std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", std::string(kContentType)},
      {"Host", host},
      {"X-TC-Action", r.action},
      {"X-TC-Timestamp", std::to_string(r.timestamp)},
      {"X-TC-Version", r.version},
  };
  if (!r.region.empty()) h.emplace_back("X-TC-Region", r.region);
  h.emplace_back("X-TC-Language", "zh-CN");
  h.emplace_back("Authorization",
                 Tc3Authorization(r.secret_id, r.secret_key, r.service, host, r.payload, r.timestamp));
  return h;
}

Result<json::Json> ReadResponse(const std::string& body) {
  auto parsed = json::Parse(body);
  // A body that is no JSON, such as a gateway's HTML page, ends here too and is quoted whole in
  // the error.
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("Response") || !(*parsed)["Response"].is_object()) {
    return Status::Error("[TencentCloudSDKError] Code=ClientError.ParseJsonError, Message=" + body);
  }
  json::Json response = (*parsed)["Response"];
  if (response.contains("Error") && response["Error"].is_object()) {
    const json::Json& e = response["Error"];
    // Missing or non-string fields become empty text, so an incomplete error object still yields
    // an error.
    auto text = [](const json::Json& o, const char* key) {
      auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return Status::Error("[TencentCloudSDKError] Code=" + text(e, "Code") + ", Message=" + text(e, "Message") +
                         ", RequestId=" + text(response, "RequestId"));
  }
  return response;
}

}  // namespace vireon::tencentcloud
