#pragma once
// The workflow-local variable endpoints under "/v1/local_variable": declare a variable of
// one of the caller's workflows, list the declarations (with the values of one run), delete.

#include <string_view>

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct LocalVariableController {
  static void Create(BaseController& c);
  static void List(BaseController& c);
  static void Delete(BaseController& c);
};

// At least two characters: a letter or "_", then letters, digits or "_" (ASCII).
bool ValidVariableName(std::string_view key);
// A 64-bit floating-point number in decimal or hexadecimal notation with optional sign and
// exponent, or NaN, Inf and Infinity in any letter case; a value beyond the range is none.
bool IsNumberText(std::string_view value);

}  // namespace vireon::controllers
