#pragma once
// The system endpoints under "/v1/system": the server nodes with their load and daemons, the
// release check and the self-upgrade, which only the built-in administrator may start
// (models::IsAdministrator; the name "admin" is an ordinary account's).

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct SystemController {
  static void Node(BaseController& c);
  static void CheckVersion(BaseController& c);
  static void Upgrade(BaseController& c);
};

}  // namespace vireon::controllers
