#include "models/models.h"

#include "models/execution.h"

namespace vireon::models {

Status RegisterModels() {
  // One line per table family, in the order their files declare them.
  if (Status st = RegisterExecutionModels(); !st.ok()) return st;
  return {};
}

}  // namespace vireon::models
