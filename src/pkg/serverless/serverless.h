#pragma once
// The cloud-function service's API (service "scf", version "2018-04-16", region
// "ap-guangzhou"): JSON requests signed with TC3-HMAC-SHA256, sent to the setting
// ServerlessApiEndpoint. Each call makes a fresh client.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/status.h"
#include "utils/json.h"

namespace vireon::serverless {

struct Credentials {
  std::string secret_id;
  std::string secret_key;
  std::string endpoint;  // "https://scf.tencentcloudapi.com"
};

// An error answer reads "[TencentCloudSDKError] Code=<code>, Message=<message>, RequestId=<id>".
Status CreateFunction(const Credentials& c, const std::string& name, const std::string& zip_base64,
                      const std::string& runtime, int64_t timeout_seconds);
Result<json::Json> GetFunctionInfo(const Credentials& c, const std::string& name);
// The answer's Result object (its "RetMsg" is the function's return value as text).
Result<json::Json> InvokeFunction(const Credentials& c, const std::string& name,
                                  const std::map<std::string, std::string>& event, int64_t timeout_seconds);

// "<folder>/<md5>.zip" holding the code as its one entry "index.<extension>" (deflate); an
// existing package of the same code is answered as it is.
Result<std::string> CreateCodeZipFile(const std::string& folder, const std::string& code,
                                      const std::string& extension);

}  // namespace vireon::serverless
