#pragma once
// The chatbot row of a "weixin-kefu-trigger" workflow, written when the workflow is saved.
// The calls at WeChat Work (creating or renaming the account) run before the save's
// transaction, so they never hold the database's write lock; an account created for a save
// that is then rolled back is deleted again.

#include <cstdint>
#include <string>

#include "base/workflow.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::weixin {

// What the save's transaction writes, read and checked before it.
struct KeFuBotPlan {
  int64_t cred_id = 0;
  bool is_default_cred = false;
  std::string corp_id, corp_secret, agent_id;
  std::string msg_type, open_kfid, name, avatar, link;
  bool created_account = false;  // the account was created for this save
};

// Reads the first "weixin-kefu-trigger" node and the user's "weixin-work" credential; with
// create_new_open_kfid renames the existing row's account (workflow_id > 0 with a row) or
// creates one. Otherwise the open_kfid must be one of the user's accounts (a mirror row, else
// the credential's account list), not bound to another enabled chatbot, and not to another
// workflow of the same user (enabled or not: the row's unique key holds one per user).
Result<KeFuBotPlan> PrepareWeiXinKeFuBot(const std::string& user, const base::WorkflowData& graph,
                                         int64_t workflow_id);
// Inside the save's transaction: inserts the workflow's row when it has none, else writes
// the plan's account, name, avatar, message types and credential into it. The new row's id,
// or 0 for an update.
Result<int64_t> CreateWeiXinWorkBotTrans(storage::Session& tx, const std::string& user,
                                         bool enabled, int64_t workflow_id,
                                         const KeFuBotPlan& plan);
// After a failed save: deletes an account created for it.
void UndoWeiXinKeFuBot(const KeFuBotPlan& plan);

}  // namespace vireon::weixin
