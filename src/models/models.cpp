/*
 * Registers the tables of the model families by calling their registration functions one after
 * another. The first failure ends the sequence: its Status goes to the caller unchanged, the
 * families after it are not registered, and nothing here takes back those before it. A caller
 * therefore must not create the schema on a failed result, as the registry may hold only part of
 * the tables.
 */
#include "models/models.h"

#include "models/approval.h"
#include "models/chatbot_daily.h"
#include "models/credential.h"
#include "models/daemon.h"
#include "models/email_approval.h"
#include "models/form.h"
#include "models/execution.h"
#include "models/knowledge.h"
#include "models/linux_account.h"
#include "models/message.h"
#include "models/official_account_msg.h"
#include "models/product_version.h"
#include "models/snippet.h"
#include "models/statistic.h"
#include "models/telegram_msg.h"
#include "models/upload_file.h"
#include "models/user.h"
#include "models/weixin_kefu.h"
#include "models/weixin_work_msg.h"
#include "models/workflow.h"
#include "models/workflow_template.h"

namespace vireon::models {

// A new table family needs its header among the includes and its own line here, since no other
// step in this function would pick it up. Each Status lives only inside its if.
Status RegisterModels() {
  // One line per table family, in the order their files declare them.
  if (Status s = RegisterUserModels(); !s.ok()) return s;
  if (Status s = RegisterCredentialModels(); !s.ok()) return s;
  if (Status s = RegisterLinuxAccountModels(); !s.ok()) return s;
  if (Status s = RegisterProductVersionModels(); !s.ok()) return s;
  if (Status s = RegisterWorkflowStoreModels(); !s.ok()) return s;
  if (Status st = RegisterExecutionModels(); !st.ok()) return st;
  if (Status s = RegisterMessageModels(); !s.ok()) return s;
  if (Status s = RegisterStatisticModels(); !s.ok()) return s;
  if (Status s = RegisterTelegramMsgModels(); !s.ok()) return s;
  if (Status s = RegisterChatbotDailyModels(); !s.ok()) return s;
  if (Status s = RegisterUploadFileModels(); !s.ok()) return s;
  if (Status s = RegisterDaemonModels(); !s.ok()) return s;
  if (Status s = RegisterApprovalModels(); !s.ok()) return s;
  if (Status s = RegisterFormModels(); !s.ok()) return s;
  if (Status s = RegisterEmailApprovalModels(); !s.ok()) return s;
  if (Status s = RegisterWorkflowTemplateModels(); !s.ok()) return s;
  if (Status s = RegisterKnowledgeModels(); !s.ok()) return s;
  if (Status s = RegisterSnippetModels(); !s.ok()) return s;
  if (Status s = RegisterOfficialAccountMsgModels(); !s.ok()) return s;
  if (Status s = RegisterWeiXinWorkMsgModels(); !s.ok()) return s;
  if (Status s = RegisterWeiXinKeFuModels(); !s.ok()) return s;
  // Reached only when each registration succeeded; the empty braces build a default Status, which
  // reads as ok.
  return {};
}

}  // namespace vireon::models
