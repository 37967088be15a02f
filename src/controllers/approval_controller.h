#pragma once
// The approval endpoints under "/v1/approval": a page of the caller's answers, one approval
// the caller takes part in, and the caller's answers (1 agree, -1 reject).

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct ApprovalController {
  static void List(BaseController& c);
  static void Get(BaseController& c);
  static void Submit(BaseController& c);
};

}  // namespace vireon::controllers
