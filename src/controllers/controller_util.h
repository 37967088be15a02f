#pragma once
// The messages, small request and answer records and helpers that several controllers share.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "controllers/api_wiring.h"
#include "controllers/base_controller.h"
#include "controllers/reply.h"
#include "models/workflow_subsystems.h"
#include "utils/json.h"

namespace vireon::controllers {

// The messages of a refused request body.
inline constexpr std::string_view kRequestParamsInvalid = "REQUEST_PARAMS_INVALID";
inline constexpr std::string_view kInvalidParameters = "Invalid parameters";

// The type of the plain text answers to the messaging platforms' callbacks.
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct IdBody {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IdBody::id)); }
};
struct IdsBody {
  std::vector<int64_t> ids;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("ids", &IdsBody::ids)); }
};
struct IdAnswer {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IdAnswer::id)); }
};
// The uid of a run just started.
struct UidAnswer {
  std::string uid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("uid", &UidAnswer::uid));
  }
};

// The route's parameter `name`, "" without one.
inline std::string Param(const BaseController& c, const char* name) {
  auto it = c.ctx.request.params.find(name);
  return it == c.ctx.request.params.end() ? std::string() : it->second;
}

// The subsystems cmd wired for the request; the defaults (nothing outside the store) without
// a wiring.
inline const models::WorkflowSubsystems& SubsystemsOf(const BaseController& c) {
  return c.wiring ? c.wiring->subsystems : models::NoWorkflowSubsystems();
}

// The body read into `body`; else the decoder's message is answered as invalid parameters.
template <class T>
bool Decode(BaseController& c, T* body) {
  if (Status s = c.DecodeBody(body); !s.ok()) {
    c.ResponseJsonError(kInvalidParams, s.message());
    return false;
  }
  return true;
}

// `s` without the white space at both ends.
inline std::string Trim(const std::string& s) {
  constexpr const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace vireon::controllers
