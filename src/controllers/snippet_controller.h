#pragma once
// The code snippets' endpoints under "/v1/snippet" (models/snippet.h): read one, read one by
// id or by file path, create or change one, list, delete, and a trial run of Python or
// JavaScript code. Store work and the trial run go deferred, so no server thread waits.

#include <string>

#include "controllers/base_controller.h"
#include "utils/json.h"
#include "utils/time_source.h"

namespace vireon::controllers {

struct SnippetController {
  static void Get(BaseController& c);
  static void Code(BaseController& c);
  static void Edit(BaseController& c);
  static void List(BaseController& c);
  static void Delete(BaseController& c);
  static void Debug(BaseController& c);
};

// The texts of a trial run's answer. A time: "2006-01-02 15:04:05.999999999 -0700 MST" in the
// local zone (trailing zeros of the fraction dropped). A value: texts as they are, numbers as
// 64-bit floats in their shortest form (an exponent from 6 up or below -4: "1e+06"; "0.0001",
// "1.5"), true and false, null "<nil>", lists "[a b]" and objects "map[a:1 b:2]" with sorted
// keys.
std::string DebugTimeText(utils::TimePoint t);
std::string DebugValueText(const json::Json& value);

}  // namespace vireon::controllers
