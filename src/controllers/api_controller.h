#pragma once
// The published API endpoints "/v1/api/:user/:module/:function" (GET and POST, no sign-in):
// the workflow found by method and path, its access rules, the request snapshot as trigger
// data of a new run, and the answer: the run's uid at once ("async-api"), or the run's output
// once it ends, or a time-out record after 10 seconds. The wait holds no thread: the answer is
// deferred and written when the run's end listener offers the final status (without Redis:
// SyncApiCalls of the request's ApiWiring, sync_api_calls.h) or when a poll of the status cache
// finds it (with Redis, every 100 ms), on the process's timers.

#include <chrono>

#include "controllers/base_controller.h"

namespace vireon::controllers {

inline constexpr std::chrono::milliseconds kSyncApiWait{10000};
inline constexpr std::chrono::milliseconds kSyncApiPoll{100};

struct ApiController {
  static void Get(BaseController& c);
  static void Post(BaseController& c);
  // Calls of one of the caller's endpoints per country, for the world map (signed in only).
  static void GeoCountryCount(BaseController& c);
};

}  // namespace vireon::controllers
