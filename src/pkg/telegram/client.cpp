#include "pkg/telegram/client.h"

#include "models/http_exchange.h"
#include "models/telegram_webhook.h"

namespace vireon::telegram {

Result<Update> ParseUpdate(std::string_view text) {
  Update u;
  if (Status st = json::Unmarshal(text, &u); !st.ok()) return st;
  return u;
}

std::string UpdateText(const Update& update) { return json::Dump(update); }

Result<BotAPI> BotAPI::New(const std::string& token, int64_t timeout_ms) {
  BotAPI api(token, timeout_ms);
  auto me = api.GetMe();
  if (!me.ok()) return me.status();
  api.self_ = std::move(*me);
  return api;
}

std::string BotAPI::Scrub(std::string text) const {
  if (token_.empty()) return text;
  for (size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 3))
    text.replace(at, token_.size(), "***");
  return text;
}

Result<json::Json> BotAPI::Request(const std::string& method, const json::Json& params) const {
  const std::string body = params.is_null() ? "{}" : json::Dump(params);
  auto answer = models::HttpExchange(
      models::JsonApiCall("POST", models::TelegramMethodUrl(token_, method), &body, timeout_ms_, 0));
  if (!answer.ok()) return Status::Error(Scrub(method + ": " + answer.status().message()));
  APIResponse resp;
  if (Status st = json::Unmarshal(answer->body, &resp); !st.ok())
    return Status::Error(Scrub(method + ": " + st.message()));
  if (!resp.Ok) {
    std::string why = resp.Description.empty() ? "http status " + std::to_string(answer->status) : resp.Description;
    return Status::Error(Scrub(why));
  }
  return std::move(resp.Result);
}

Result<User> BotAPI::GetMe() const {
  auto r = Request("getMe", json::Json::object());
  if (!r.ok()) return r.status();
  User u;
  if (Status st = json::FromJson(*r, &u); !st.ok()) return Status::Error("getMe: " + st.message());
  return u;
}

Result<Message> BotAPI::Send(const MessageConfig& c) const {
  json::Json p = {{"chat_id", c.ChatID}, {"text", c.Text}};
  if (!c.ParseMode.empty()) p["parse_mode"] = c.ParseMode;
  if (c.ReplyToMessageID > 0) p["reply_to_message_id"] = c.ReplyToMessageID;
  if (c.DisableWebPagePreview) p["disable_web_page_preview"] = true;
  if (!c.ReplyMarkup.is_null()) p["reply_markup"] = c.ReplyMarkup;
  auto r = Request("sendMessage", p);
  if (!r.ok()) return r.status();
  Message m;
  if (Status st = json::FromJson(*r, &m); !st.ok()) return Status::Error("sendMessage: " + st.message());
  return m;
}

}  // namespace vireon::telegram
