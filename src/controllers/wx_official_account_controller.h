#pragma once
// The Official Account callback "/v1/wx_official_account/callback/:appId" (no sign-in). GET
// answers the address verification with the echo text; POST opens one encrypted message and
// answers it with the account's reply (text, image, article, or the output of a workflow run
// for it), "success" when there is none, "fail" for a message that is no message XML, or an
// empty body when the account or the seal is not right. Every readable message is stored.
//
// A "workflow" reply waits for its run without holding a thread: the answer is deferred and
// the run's cached status is read on timers (every 100 ms, at most about 4 s); a run still
// going then is stopped.

#include <chrono>

#include "controllers/base_controller.h"

namespace vireon::utils {
class Timers;
}

namespace vireon::controllers {

// How a "workflow" reply waits; tests set their own timers and steps.
struct OfficialAccountWait {
  utils::Timers* timers = nullptr;  // null: the process's
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds limit{4000};  // the wait ends once more than this was waited
};
OfficialAccountWait& OfficialAccountWaitSettings();

struct WeiXinOfficialAccountController {
  static void CallbackGet(BaseController& c);
  static void Callback(BaseController& c);
};

}  // namespace vireon::controllers
