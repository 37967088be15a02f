#pragma once
// The WeChat Work customer-service message log (table "weixin_work_msg"): one row per
// accepted message of a customer-service account, the cursor each account's next sync starts
// from, and the customer counts of the chatbot figures. (open_kfid, msgid) is unique, so a
// message fetched twice is stored, and answered, once.

#include <cstdint>
#include <string>

#include "models/workflow.h"
#include "utils/status.h"

namespace vireon::models {

struct WeiXinWorkMsg {
  int64_t Id = 0;
  std::string ExecutionUid;
  std::string MsgId;
  int64_t SendTime = 0;
  int64_t Origin = 0;  // 3 customer, 4 system event, 5 servicer
  std::string ExternalUserId;
  std::string OpenKfId;
  std::string ServicerUserId;
  std::string NextCursor;  // of the sync page that carried the message
  std::string MsgType;
  std::string Msg;  // the message as JSON
};

Status RegisterWeiXinWorkMsgModels();

// The new row's id. A message already stored for its account is an error
// (IsDuplicateWeiXinWorkMsg), as is any other failed insert.
Result<int64_t> AddWeiXinWorkMsg(const WeiXinWorkMsg& m);
bool IsDuplicateWeiXinWorkMsg(const Status& s);
Status SetWeiXinWorkMsgExecution(int64_t id, const std::string& execution_uid);
// The next_cursor of the account's newest row; "" without one.
Result<std::string> GetNextCursor(const std::string& open_kfid);
// The workflow of the enabled chatbot with that bot id; the store's not-found error without one.
Result<Workflow> GetWorkflowByBotId(const std::string& bot_id);

// Distinct customers of the account; a failed query counts 0. The range bounds are stored
// times ("YYYY-MM-DD hh:mm:ss"), both included.
int64_t GetWxKeFuTotalUserCount(const std::string& open_kfid);
int64_t GetWxKeFuActiveUserCount(const std::string& open_kfid, const std::string& start, const std::string& end);
// Customers of the range who had written to no account before its start.
int64_t GetWxKeFuNewUserCount(const std::string& open_kfid, const std::string& start, const std::string& end);
// Messages of the account stored within the range.
int64_t GetWxKeFuReceivedMsgCount(const std::string& open_kfid, const std::string& start, const std::string& end);

}  // namespace vireon::models
