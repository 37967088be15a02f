#pragma once
// What the process tests compare the server's answers with, and their wait for what the server
// brings about in its own time.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/eventually.h"
#include "utils/json.h"

namespace vireon::cmd {

// Keys in the order the server wrote them.
using OrderedJson = nlohmann::ordered_json;

// The whole text of a success answer without a value.
inline const std::string kOk = "{\"response\":{}}\n";

// The "response" of an error answer.
inline json::Json ErrorResponse(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// The whole text of an error answer as the server writes it (HTML characters escaped).
inline std::string ErrorBody(const std::string& code, const std::string& message) {
  return json::Dump(json::Json{{"response", {{"error", {{"code", code}, {"message", message}}}}}},
                    json::Escape::kHtml);
}

// Polls every 20 ms until done holds; false when it still does not after 30 s (a loaded machine
// may take seconds to start a process).
inline bool Eventually(const std::function<bool()>& done) {
  return testing::Eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(20));
}

// The zone the chatbot tests run the server and their own clock in.
inline constexpr const char* kZone = "Asia/Shanghai";

}  // namespace vireon::cmd
