#pragma once
// The execution endpoints, mounted under "/v1/execution" and again under "/v1/job": counts
// by status, one run with its node runtimes, the runs of one workflow, and stop, pause and
// resume. Every handler acts on the caller's own runs only.

#include <cstdint>
#include <string>

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct ExecutionController {
  static void Info(BaseController& c);
  static void Get(BaseController& c);
  static void List(BaseController& c);
  static void Stop(BaseController& c);
  static void Pause(BaseController& c);
  static void Resume(BaseController& c);
};

// The "cost" of a listed run: "%d(ms)" below a second, "%.3f(s)" above, "0(s)" when negative.
std::string ExecutionCost(int64_t milliseconds);

}  // namespace vireon::controllers
