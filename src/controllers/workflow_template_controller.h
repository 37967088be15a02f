#pragma once
// The template catalogue under "/v1/workflow_template": list and detail (open without a
// session) and clone (a signed-in user copies a template into a new, disabled workflow of
// their own). They may ask the template service, so they answer from the background group.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct WorkflowTemplateController {
  static void List(BaseController& c);
  static void Detail(BaseController& c);
  static void Clone(BaseController& c);
};

}  // namespace vireon::controllers
