/*
 * Serves a user's notices by decoding the request, calling the message model with c.User and
 * writing a JSON envelope. List and Detail shape what the model returns into answer records, while
 * Read and Delete share one request form and answer success once the body decodes. The handlers
 * keep no state between requests.
 */
#include "controllers/message_controller.h"

#include <charconv>
#include <vector>

#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "models/message.h"

namespace vireon::controllers {
namespace {

struct MessageListRequest {
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t status = 0;  // 0 all, -1 unread, 1 read
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &MessageListRequest::limit),
                           json::Field("offset", &MessageListRequest::offset),
                           json::Field("status", &MessageListRequest::status));
  }
};

// Both fields go to the model together, so the model decides how isAll and ids combine.
struct IdsRequest {
  std::vector<int64_t> ids;
  bool isAll = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ids", &IdsRequest::ids),
                           json::Field("isAll", &IdsRequest::isAll));
  }
};

struct MessageListAnswer {
  int64_t total = 0;
  std::vector<models::Message> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &MessageListAnswer::total),
                           json::Field("list", &MessageListAnswer::list));
  }
};

struct MessageDetailAnswer {
  std::string title;
  std::string content;
  // This default remains in the answer when no notice is found or its stored time does not parse.
  std::string createAt{kZeroLocalText};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &MessageDetailAnswer::title),
                           json::Field("content", &MessageDetailAnswer::content),
                           json::Field("createAt", &MessageDetailAnswer::createAt));
  }
};

}  // namespace

void MessageController::List(BaseController& c) {
  MessageListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // An out-of-range limit falls back to the default instead of being clamped: 100 stays 100, but
  // 101 becomes 20.
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  auto page = models::GetMessageList(c.User, r.status, r.limit, r.offset);
  c.ResponseJsonOK(MessageListAnswer{page.total, std::move(page.list)});
}

void MessageController::Detail(BaseController& c) {
  int64_t id = 0;
  const std::string& text = c.ctx.request.params["id"];
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is no digit, so "12x" yields 12 with p at the
  // "x". Requiring p to reach the end turns such text into id 0 instead of opening notice 12;
  // empty text also ends as 0.
  if (ec != std::errc() || p != text.data() + text.size()) id = 0;
  MessageDetailAnswer answer;
  // A notice that does not exist or is another user's answers the empty notice.
  if (auto m = models::GetMessage(id, c.User); m.ok()) {
    answer.title = m->Title;
    answer.content = m->Content;
    auto created = ParseRfc3339(m->CreateAt);
    if (created.ok()) answer.createAt = utils::FormatLocalTime(*created);
  }
  c.ResponseJsonOK(answer);
}

void MessageController::Read(BaseController& c) {
  IdsRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  (void)models::SetMessageStatus(c.User, r.ids, r.isAll);
  c.ResponseJsonOK();
}

void MessageController::Delete(BaseController& c) {
  IdsRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  (void)models::DeleteMessages(c.User, r.ids, r.isAll);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
