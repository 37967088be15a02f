#pragma once
// The WeChat Work callback "/v1/weixin_work/callback/:corpId/:agentID" (no sign-in), whose
// path names a "weixin-work" credential. GET verifies the address with the echo text; POST
// opens one encrypted announcement and starts the customer-service message sync for its
// account in the background, answering {"response":{}} at once. "not exist" for a path
// without credential, "fail" for a seal or event that does not open.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct WeiXinWorkController {
  static void CallbackGet(BaseController& c);
  static void Callback(BaseController& c);
};

}  // namespace vireon::controllers
