/*
 * Calls the Kimi HTTP API with the caller's key and reads its replies. Both public calls go
 * through Send, which sets the address, headers and time limits. ChatCompletion hands the answer
 * back unread, so its caller has to pass it to ErrorOf to learn whether the service refused;
 * ListKimiModels does that itself before reading the list.
 */
#include "pkg/kimi/kimi.h"

#include "env/settings.h"
#include "utils/json.h"

namespace vireon::kimi {
namespace {

Result<models::HttpAnswer> Send(const std::string& method, const std::string& path, const std::string& api_key,
                                const std::string* body) {
  models::HttpCall call;
  call.url = env::RunTimeCmdFlag.KimiApiEndpoint + path;
  call.method = method;
  call.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
  // A null body means a request without one, as for the model list.
  if (body) {
    call.body = *body;
    call.has_body = true;
  }
  call.timeout_ms = kCallMs;
  call.connect_timeout_ms = kConnectMs;
  return models::HttpExchange(call);
}

}  // namespace

std::string ErrorOf(const models::HttpAnswer& answer) {
  auto parsed = json::Parse(answer.body);
  // The body is examined before the status, so a 200 answer carrying an error still counts as one.
  // A null "error" counts as none.
  if (parsed.ok() && parsed->is_object() && parsed->contains("error") && !(*parsed)["error"].is_null()) {
    const auto& e = (*parsed)["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string() && !e["message"].get<std::string>().empty())
      return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
    // An error object without a usable message is returned whole as JSON text.
    return e.dump();
  }
  if (answer.status >= 200 && answer.status < 300) return "";
  return "kimi answered status " + std::to_string(answer.status);
}

Result<models::HttpAnswer> ChatCompletion(const std::string& api_key, const std::string& body) {
  return Send("POST", "/v1/chat/completions", api_key, &body);
}

Result<std::vector<std::string>> ListKimiModels(const std::string& api_key) {
  auto answer = Send("GET", "/v1/models", api_key, nullptr);
  if (!answer.ok()) return answer.status();
  if (std::string e = ErrorOf(*answer); !e.empty()) return Status::Error(e);
  auto parsed = json::Parse(answer->body);
  if (!parsed.ok()) return parsed.status();
  std::vector<std::string> ids;
  // A reply without "data" is an empty list, whereas "data" of another type is an error.
  if (!parsed->is_object() || !parsed->contains("data")) return ids;
  const auto& data = (*parsed)["data"];
  if (!data.is_array()) return Status::Error("kimi model list: \"data\" is not a list");
  for (const auto& m : data) {
    if (!m.is_object()) continue;
    auto p = m.find("permission");
    if (p == m.end() || !p->is_array() || p->empty()) continue;
    if (auto id = m.find("id"); id != m.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace vireon::kimi
