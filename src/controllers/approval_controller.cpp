/*
 * Serves the approval requests of the signed-in user: a page of operations, one approval in
 * detail, and one decision submitted for several ids. Each handler first turns the JSON body or
 * path parameter into typed values and refuses bad input, then calls the models functions with
 * c.User, so the identity comes from the login gate and not from the request. The records with
 * JsonFields fix the JSON names of requests and answers. No state is kept here between calls.
 */
#include "controllers/approval_controller.h"

#include <charconv>
#include <vector>

#include "controllers/controller_util.h"
#include "models/approval.h"

namespace vireon::controllers {
namespace {

struct ApprovalListRequest {
  int64_t limit = 0;
  int64_t offset = 0;
  std::string keyword;
  std::string status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &ApprovalListRequest::limit),
                           json::Field("offset", &ApprovalListRequest::offset),
                           json::Field("keyword", &ApprovalListRequest::keyword),
                           json::Field("status", &ApprovalListRequest::status));
  }
};

// One status and one comment apply to all the ids of the request.
struct ApprovalSubmitRequest {
  std::vector<int64_t> ids;
  int64_t status = 0;
  std::string comment;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ids", &ApprovalSubmitRequest::ids),
                           json::Field("status", &ApprovalSubmitRequest::status),
                           json::Field("comment", &ApprovalSubmitRequest::comment));
  }
};

// A row joined from two records: operation and comment come from the user's operation, while
// users, content, attr and finalStatus come from the approval it belongs to. The two statuses can
// therefore differ, for example operation 1 while finalStatus is still "doing".
struct ApprovalItem {
  int64_t id = 0;
  int64_t approvalId = 0;
  std::string name, users, content, attr;
  int64_t operation = 0;
  std::string comment, finalStatus, createAt, updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &ApprovalItem::id), json::Field("approvalId", &ApprovalItem::approvalId),
        json::Field("name", &ApprovalItem::name), json::Field("users", &ApprovalItem::users),
        json::Field("content", &ApprovalItem::content), json::Field("attr", &ApprovalItem::attr),
        json::Field("operation", &ApprovalItem::operation),
        json::Field("comment", &ApprovalItem::comment),
        json::Field("finalStatus", &ApprovalItem::finalStatus),
        json::Field("createAt", &ApprovalItem::createAt),
        json::Field("updateAt", &ApprovalItem::updateAt));
  }
};

struct ApprovalListAnswer {
  std::vector<ApprovalItem> list;
  int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &ApprovalListAnswer::list),
                           json::Field("total", &ApprovalListAnswer::total));
  }
};

// Rejection reads "disagree" in the JSON, and a value outside the three cases falls to "doing", so
// a new final state in models needs its own case here.
std::string FinalStatus(int64_t status) {
  switch (status) {
    case models::kApprovalAgree: return "agree";
    case models::kApprovalReject: return "disagree";
    case models::kApprovalTimeout: return "timeout";
    default: return "doing";
  }
}

}  // namespace

void ApprovalController::List(BaseController& c) {
  ApprovalListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A limit above 100 falls back to 20 rather than being cut to 100: 250 gives 20, 100 stays 100.
  // A limit of 0 counts as not given.
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  auto page = models::GetApprovalOperationList(c.User, r.keyword, r.status, r.limit, r.offset);
  ApprovalListAnswer answer;
  if (page.ok()) {
    answer.total = page->total;
    for (const auto& op : page->list) {
      // One more lookup for each row, so a page of 20 rows makes 20 calls; the upper bound on
      // limit also bounds these.
      const models::Approval a = models::GetApprovalById(op.ApprovalId);
      answer.list.push_back({.id = op.Id,
                             .approvalId = op.ApprovalId,
                             .name = op.Name,
                             .users = a.Users,
                             .content = a.Content,
                             .attr = a.Attr,
                             .operation = op.Status,
                             .comment = op.Comment,
                             .finalStatus = FinalStatus(a.Status),
                             .createAt = op.CreateAt,
                             .updateAt = op.UpdateAt});
    }
  }
  c.ResponseJsonOK(answer);
}

void ApprovalController::Get(BaseController& c) {
  const std::string& text = c.ctx.request.params["id"];
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is no digit, so "12abc" yields 12 without an
  // error and only the end pointer shows the rest. A number beyond 64 bits is reported in ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  }
  auto a = models::GetApprovalDetail(c.User, id);
  if (!a.ok()) return c.ResponseJsonError(kInvalidParams, a.status().message());
  c.ResponseJsonOK(*a);
}

void ApprovalController::Submit(BaseController& c) {
  ApprovalSubmitRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (r.ids.empty()) return c.ResponseJsonError(kInvalidParams, "Ids is required");
  // Any other value would be stored and then read as neither branch.
  if (r.status != models::kApprovalAgree && r.status != models::kApprovalReject) {
    return c.ResponseJsonError(kInvalidParams, "status must be 1 or -1");
  }
  // Ids are submitted in the order given, and the first failure ends the loop: with 4, 7, 9 and a
  // failure at 7, 9 is not tried and nothing here takes back 4. The answer names the failing id,
  // as in "[7] submit error:" and the cause.
  for (int64_t id : r.ids) {
    Status s = models::SubmitApproval(id, c.User, r.status, r.comment);
    if (!s.ok()) {
      std::string msg = "[";
      msg.append(std::to_string(id)).append("] submit error:").append(s.message());
      return c.ResponseJsonError(kInternalError, msg);
    }
  }
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
