#include "models/models.h"

#include "models/workflow.h"

namespace vireon::models {

Status RegisterModels() {
  // One line per table family, in the order their files declare them.
  if (auto st = RegisterWorkflowStoreModels(); !st.ok()) return st;
  return {};
}

}  // namespace vireon::models
