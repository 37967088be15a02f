#include "controllers/approval_controller.h"

#include <charconv>
#include <vector>

#include "models/approval.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kRequestParamsInvalid = "REQUEST_PARAMS_INVALID";

struct ListRequest {
  int64_t limit = 0;
  int64_t offset = 0;
  std::string keyword;
  std::string status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &ListRequest::limit),
                           json::Field("offset", &ListRequest::offset),
                           json::Field("keyword", &ListRequest::keyword),
                           json::Field("status", &ListRequest::status));
  }
};

struct SubmitRequest {
  std::vector<int64_t> ids;
  int64_t status = 0;
  std::string comment;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ids", &SubmitRequest::ids),
                           json::Field("status", &SubmitRequest::status),
                           json::Field("comment", &SubmitRequest::comment));
  }
};

struct Item {
  int64_t id = 0;
  int64_t approvalId = 0;
  std::string name, users, content, attr;
  int64_t operation = 0;
  std::string comment, finalStatus, createAt, updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Item::id), json::Field("approvalId", &Item::approvalId),
        json::Field("name", &Item::name), json::Field("users", &Item::users),
        json::Field("content", &Item::content), json::Field("attr", &Item::attr),
        json::Field("operation", &Item::operation), json::Field("comment", &Item::comment),
        json::Field("finalStatus", &Item::finalStatus), json::Field("createAt", &Item::createAt),
        json::Field("updateAt", &Item::updateAt));
  }
};

struct ListAnswer {
  std::vector<Item> list;
  int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &ListAnswer::list),
                           json::Field("total", &ListAnswer::total));
  }
};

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
  ListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  auto page = models::GetApprovalOperationList(c.User, r.keyword, r.status, r.limit, r.offset);
  ListAnswer answer;
  if (page.ok()) {
    answer.total = page->total;
    for (const auto& op : page->list) {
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
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  }
  auto a = models::GetApprovalDetail(c.User, id);
  if (!a.ok()) return c.ResponseJsonError(kInvalidParams, a.status().message());
  c.ResponseJsonOK(*a);
}

void ApprovalController::Submit(BaseController& c) {
  SubmitRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (r.ids.empty()) return c.ResponseJsonError(kInvalidParams, "Ids is required");
  // Any other value would be stored and then read as neither branch.
  if (r.status != models::kApprovalAgree && r.status != models::kApprovalReject) {
    return c.ResponseJsonError(kInvalidParams, "status must be 1 or -1");
  }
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
