#pragma once
// One row per Official Account message the callback could read (table
// "weixin_official_account_msg"): what came, what was answered, the run that answered it.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::models {

struct WeiXinOfficialAccountMsg {
  int64_t Id = 0;
  std::string ExecutionUid;  // the run started to answer it, if any
  std::string AppId;
  std::string MsgId;  // decimal
  uint32_t CreateTime = 0;
  std::string MsgType;
  std::string ReceiveMsg;
  std::string ResponseMsg;
  std::string FromUserName;
  std::string ToUserName;
};

Status RegisterOfficialAccountMsgModels();

// A failed insert is logged and otherwise ignored: the reply has gone out already.
void AddWeiXinOfficialAccountMsg(const WeiXinOfficialAccountMsg& row);

}  // namespace vireon::models
