#pragma once
// The Kimi chat service (its base address is the setting KimiApiEndpoint): chat completions
// and the model list, each with a Bearer key.

#include <string>
#include <vector>

#include "models/http_exchange.h"
#include "utils/status.h"

namespace vireon::kimi {

// One exchange's limits: connecting, and the whole call (a generation may take minutes).
inline constexpr int64_t kConnectMs = 10000;
inline constexpr int64_t kCallMs = 600000;

// POST <endpoint>/v1/chat/completions with the JSON body; any status is an answer.
Result<models::HttpAnswer> ChatCompletion(const std::string& api_key, const std::string& body);

// The ids of the models whose "permission" list is not empty, in the reply's order; an
// "error" of the reply, or a status other than 2xx, is an error with the service's message.
Result<std::vector<std::string>> ListKimiModels(const std::string& api_key);

// The service's message of an error answer ("" for a 2xx answer without an "error" member).
std::string ErrorOf(const models::HttpAnswer& answer);

}  // namespace vireon::kimi
