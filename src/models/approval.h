#pragma once
// Approvals: one row per run of an approval node (table "approval") and one answer per
// approver (table "approval_operation"), the rule that turns the answers into a decision,
// and the one way a decision, a time-out or a cancel leaves the pending state: a conditional
// update that only one caller can win, so the waiting node is queued again once.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::models {

inline constexpr int64_t kApprovalPending = 0;
inline constexpr int64_t kApprovalAgree = 1;
inline constexpr int64_t kApprovalReject = -1;
inline constexpr int64_t kApprovalTimeout = -99;
inline constexpr int64_t kApprovalCancel = -100;

struct Approval {
  int64_t Id = 0;
  int64_t CredId = 0;
  int64_t WorkflowId = -1;
  std::string WorkflowUser;
  std::string ExecutionUid;
  std::string AppInstId;
  int64_t Index = 0;
  std::string Name;
  std::string Content;
  std::string Users;  // approvers joined with ","
  std::string Attr;   // decision mode
  int64_t Status = 0;
  std::string Template;
  std::string StartAt;
  std::string EndAt;
  std::string ExecuteIp;
  int64_t Timeout = 0;   // seconds; 0 none
  int64_t ExpireAt = 0;  // Unix seconds
  bool IsTimeout = false;
  std::string CreateAt = "0001-01-01T00:00:00Z";  // RFC 3339
  std::string UpdateAt = "0001-01-01T00:00:00Z";

  static constexpr auto JsonFields() {
    using A = Approval;
    return std::make_tuple(
        json::Field("id", &A::Id), json::Field("credId", &A::CredId),
        json::Field("workflowId", &A::WorkflowId), json::Field("workflowUser", &A::WorkflowUser),
        json::Field("executionUid", &A::ExecutionUid), json::Field("appInstId", &A::AppInstId),
        json::Field("index", &A::Index), json::Field("name", &A::Name),
        json::Field("content", &A::Content), json::Field("users", &A::Users),
        json::Field("attr", &A::Attr), json::Field("status", &A::Status),
        json::Field("template", &A::Template), json::Field("startAt", &A::StartAt),
        json::Field("endAt", &A::EndAt), json::Field("executeIp", &A::ExecuteIp),
        json::Field("timeout", &A::Timeout), json::Field("expireAt", &A::ExpireAt),
        json::Field("isTimeout", &A::IsTimeout), json::Field("createAt", &A::CreateAt),
        json::Field("updateAt", &A::UpdateAt));
  }
};

struct ApprovalOperation {
  int64_t Id = 0;
  int64_t ApprovalId = 0;
  std::string User;
  std::string Name;
  std::string Comment;
  int64_t Status = 0;
  std::string CreateAt = "0001-01-01T00:00:00Z";
  std::string UpdateAt = "0001-01-01T00:00:00Z";

  static constexpr auto JsonFields() {
    using O = ApprovalOperation;
    return std::make_tuple(json::Field("id", &O::Id), json::Field("approvalId", &O::ApprovalId),
                           json::Field("user", &O::User), json::Field("name", &O::Name),
                           json::Field("comment", &O::Comment), json::Field("status", &O::Status),
                           json::Field("createAt", &O::CreateAt),
                           json::Field("updateAt", &O::UpdateAt));
  }
};

struct ApprovalWithDeadline {
  int64_t id = 0;
  std::string execution_uid;
  std::string app_inst_id;
  int64_t index = 0;
  int64_t deadline = 0;
  std::string name;
  std::string workflow_user;
};

struct ApprovalOperationPage {
  std::vector<ApprovalOperation> list;
  int64_t total = 0;
};

Status RegisterApprovalModels();

// Inserts the approval and one pending answer per approver (the approval node's writes).
Result<int64_t> AddApproval(const Approval& a);
Result<int64_t> AddApprovalOperation(const ApprovalOperation& op);
// The approval and one pending answer per approver (in their order, named by the approval's
// name) in one transaction: all or nothing. The approval's id goes into `a`; the answers' ids
// are returned in the approvers' order.
Result<std::vector<int64_t>> AddApprovalWithOperations(Approval& a,
                                                       const std::vector<std::string>& users);

// The empty record when there is none.
Approval GetApprovalById(int64_t id);
// The store's not-found error when the node run has no approval.
Result<Approval> GetApproval(const std::string& execution_uid, const std::string& node_id,
                             int64_t index);
// The approval, only for one of its approvers.
Result<Approval> GetApprovalDetail(const std::string& user, int64_t id);
// Leaves the pending state: true only for the caller whose write changed the row. A
// time-out or a cancel passes its status on to the answers still open.
Result<bool> UpdateApprovalStatus(int64_t id, int64_t status);
// The decision over the answers: 0 while undecided.
Result<int64_t> GetApprovalResult(int64_t id);
// Pending approvals past their deadline, created within three months of now, earliest first.
Result<std::vector<ApprovalWithDeadline>> GetApprovalWithTimeoutConfig(utils::TimePoint now);
Result<std::vector<ApprovalOperation>> GetApprovalOperationListByApprovalId(int64_t id);
Result<ApprovalOperation> GetApprovalOperationById(int64_t id);
std::vector<ApprovalOperation> GetApprovalOperationsByStatus(int64_t approval_id, int64_t status);
Result<ApprovalOperationPage> GetApprovalOperationList(const std::string& user,
                                                       const std::string& keyword,
                                                       const std::string& status, int64_t limit,
                                                       int64_t offset);
// One approver's answer; the caller that decides closes the approval and queues the node.
Status SubmitApproval(int64_t op_id, const std::string& user, int64_t status,
                      const std::string& comment);
// The engine's cancel of a rival branch's approval: -100 while it is pending.
void CancelApproval(const std::string& execution_uid, const std::string& node_id, int64_t index);
// One pass of the time-out job: each due approval that this call times out (-99) is queued
// again. Answers how many it queued.
int64_t TimeOutApprovals(utils::TimePoint now);

}  // namespace vireon::models
