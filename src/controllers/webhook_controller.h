#pragma once
// The webhooks under "/v1/webhook" (no sign-in): a run of a published POST endpoint's workflow
// with the raw body as its trigger data, a path that accepts anything and does nothing, and
// the callback that hands its body to a waiting "callback" node and queues it again, and the
// Telegram webhook of bots in callback mode (checked by the bot's secret header; the path's
// token is never logged).
//
// The asynchronous webhook's token is a published path percent-encoded into one segment
// ("%2Fv1%2Fapi%2Fowner%2Fmodule%2Ffunction"): both its lookups use the key "POST " + the path.
// Its caller passes the endpoint's own checks first (CheckEndpointCaller, as on /v1/api).

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct WebHookController {
  static void AsyncApiPost(BaseController& c);
  static void SyncApiPost(BaseController& c);
  static void CallbackPost(BaseController& c);
  static void Telegram(BaseController& c);
};

}  // namespace vireon::controllers
