#pragma once
// Calls of the cloud provider's JSON APIs (cloud functions, speech recognition): the
// TC3-HMAC-SHA256 signature, the headers a signed POST carries and the reading of an answer.
// The transport is the caller's.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::tencentcloud {

inline constexpr std::string_view kContentType = "application/json; charset=utf-8";

struct Request {
  std::string secret_id;
  std::string secret_key;
  std::string endpoint;  // the service's base address ("https://asr.tencentcloudapi.com")
  std::string service;   // "scf", "asr": names the signing scope
  std::string version;   // "X-TC-Version"
  std::string region;    // "X-TC-Region"; empty: the header is left out
  std::string action;    // "X-TC-Action"
  std::string payload;   // the JSON body
  int64_t timestamp = 0;  // Unix seconds; its UTC date names the scope
};

// The host (and port) of a base address.
std::string HostOf(const std::string& endpoint);
// The address a request goes to: the base with "https://" when it names no scheme, and "/".
std::string UrlOf(const std::string& endpoint);

// The Authorization header's value.
std::string Tc3Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view service,
                             std::string_view host, std::string_view payload, int64_t timestamp);

// Every header of the signed POST, Authorization last, "X-TC-Language: zh-CN" among them.
std::vector<std::pair<std::string, std::string>> SignedHeaders(const Request& r);

// The answer's "Response" object; an answer with "Response.Error" fails with
// "[TencentCloudSDKError] Code=<code>, Message=<message>, RequestId=<id>", one that is not
// such an object with "Code=ClientError.ParseJsonError".
Result<json::Json> ReadResponse(const std::string& body);

}  // namespace vireon::tencentcloud
