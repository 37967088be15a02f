#pragma once
// The daemon endpoints under "/v1/daemon": start and stop the slots of one of the caller's
// daemon workflows.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct DaemonController {
  static void Start(BaseController& c);
  static void Stop(BaseController& c);
};

}  // namespace vireon::controllers
