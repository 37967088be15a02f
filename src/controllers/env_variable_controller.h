#pragma once
// The environment-variable endpoints under "/v1/env_variable": the caller's own variables
// only. Their values are secrets (API keys): no handler logs one.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct EnvVariableController {
  static void Create(BaseController& c);
  static void Modify(BaseController& c);
  static void List(BaseController& c);
  static void Delete(BaseController& c);
};

}  // namespace vireon::controllers
