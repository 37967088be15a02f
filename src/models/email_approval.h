#pragma once
// E-mail approvals: the approval an e-mail approval node mailed (table "email_approval") and
// one answer per approver ("email_approval_operation"). Each answer carries a random token
// that its two decision links name; an answer is recorded once, and only while its approval
// runs.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct EmailApproval {
  int64_t Id = 0;
  int64_t WorkflowId = -1;
  std::string ExecutionUid;
  std::string ApprovalId;  // 32 hexadecimal characters
  std::string Title;
  std::string Content;
  std::string Members;    // joined with ","
  std::string Followers;  // joined with ","
  std::string Type;       // "any", "or" or "and"
  std::string TrueText;
  std::string FalseText;
  int64_t Status = 0;  // 0 running, 1 approved, -1 rejected, 99 timed out
  std::string StartAt;
  std::string EndAt;
};

struct EmailApprovalOperation {
  int64_t Id = 0;
  std::string ApprovalId;
  std::string User;
  std::string Comment;
  int64_t Status = 0;  // 0 no answer yet, 1 approved, -1 rejected
  std::string Token;   // 64 hexadecimal characters; empty on rows made before tokens
  std::string CreateAt;  // stored texts
  std::string UpdateAt;
};

Status RegisterEmailApprovalModels();

Result<int64_t> AddEmailApproval(const EmailApproval& a);
Result<EmailApproval> GetEmailApproval(const std::string& approval_id);
Result<int64_t> UpdateEmailApproval(const EmailApproval& a);
// A new answer row gets a fresh token when it has none.
Result<int64_t> AddEmailApprovalOperation(const EmailApprovalOperation& op);
Result<EmailApprovalOperation> GetEmailApprovalOperationById(int64_t id);
Result<EmailApprovalOperation> GetEmailApprovalOperationByToken(const std::string& token);
// Oldest answered first.
Result<std::vector<EmailApprovalOperation>> GetEmailApprovalOperationsByApprovalId(
    const std::string& approval_id);
// Records an answer once: "repeat operation" when it holds one already, "approval is
// finished" when its approval no longer runs.
Status UpdateEmailApprovalOperationById(int64_t id, int64_t status, const std::string& comment);

// A new token: 32 random bytes as hexadecimal.
std::string NewEmailApprovalToken();
// The data of a decision link: "<token>.true" or "<token>.false".
std::string EmailApprovalLinkData(const std::string& token, bool approve);

}  // namespace vireon::models
