#pragma once
// The form endpoints under "/v1/form": the designer's drafts of a workflow's form nodes (only
// the workflow's owner saves them), one submitted form as its member sees it, a submission
// (which starts a form-trigger workflow or completes a waiting form node, once) and the
// caller's submission records.

#include <string>

#include "controllers/base_controller.h"

namespace vireon::models {
struct Workflow;
}  // namespace vireon::models

namespace vireon::controllers {

struct FormController {
  static void Add(BaseController& c);
  static void Update(BaseController& c);
  static void Get(BaseController& c);
  static void Inst(BaseController& c);
  static void Submit(BaseController& c);
  static void List(BaseController& c);
};

// The public form link of a "form-trigger" workflow, its trigger address in the workflow
// lists; "" without its form.
std::string FormTriggerAddress(const models::Workflow& w);

}  // namespace vireon::controllers
