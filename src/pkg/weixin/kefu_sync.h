#pragma once
// The WeChat Work customer-service message sync: announced at the callback endpoint, it pulls
// an account's new messages page by page, stores each accepted one in "weixin_work_msg" (once:
// the log is unique per account and msgid) and starts the bound workflow for it, or answers
// the customer itself when that workflow is disabled.
//
// The account is bound by the enabled "weixin-kefu" chatbot that names its open_kfid, the
// announcing credential's callback path and that credential's owner: another user binding the
// same id gets nothing.
//
// One sync at a time per account: with Redis a lock "SyncWeiXinWorkMsg#<open_kfid>" kept alive
// while it runs, else a per-account flag in the process. A sync finding it taken marks the
// account (with its newer sync token) and returns; the holder runs one more pass for each mark,
// so an announcement arriving mid-sync is not lost.

#include <string>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::weixin {

// The credential that announced the messages.
struct KeFuCorp {
  std::string corp_id;
  std::string corp_secret;
  std::string agent_id;
  std::string owner;
};

// "/v1/weixin_work/callback/<corp id>/<agent id>".
std::string KeFuCallbackPath(const std::string& corp_id, const std::string& agent_id);

// Only a failed token fetch is reported; page and message failures are logged.
Status SyncWeiXinWorkMsg(const std::string& sync_token, const std::string& open_kfid, const KeFuCorp& corp);

// The message as stored and handed to the workflow: the listed keys in their order, absent
// objects as null, everything else of the reply dropped.
nlohmann::ordered_json KeFuMessageJson(const json::Json& msg);

}  // namespace vireon::weixin
