#include "models/models.h"

namespace vireon::models {

Status RegisterModels() {
  // One line per table family, in the order their files declare them.
  return {};
}

}  // namespace vireon::models
