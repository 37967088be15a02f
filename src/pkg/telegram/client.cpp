/*
 * Turns typed Bot API calls into HTTP requests and their answers back into records. Request, for
 * JSON bodies, and SendMedia, for forms, both end in Exchange, which opens the answer's envelope
 * and gives either its result or an error with the token masked; Decode then converts that result
 * to the record asked for. GetUpdates calls Exchange directly to lengthen the time limit, and
 * DownloadFile goes without the envelope because it fetches a file's bytes.
 */
#include "pkg/telegram/client.h"

#include <map>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/telegram_webhook.h"

namespace vireon::telegram {

Result<Update> ParseUpdate(std::string_view text) {
  Update u;
  if (Status st = json::Unmarshal(text, &u); !st.ok()) return st;
  return u;
}

std::string UpdateText(const Update& update) { return json::Dump(update); }

// The constructor is private, so a client that callers hold has passed getMe, and Self() is filled
// in before the client is handed out.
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

// The envelope decides, not the HTTP status: a refusal with a JSON body yields the service's
// description, while a body that is no JSON, such as a proxy's error page, becomes a reading error
// led by the method name.
Result<json::Json> BotAPI::Exchange(const std::string& method, const models::HttpCall& call) const {
  auto answer = models::HttpExchange(call);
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

Result<json::Json> BotAPI::Request(const std::string& method, const json::Json& params) const {
  // Null stands for no parameters and goes out as an empty object, not as the text null.
  const std::string body = params.is_null() ? "{}" : json::Dump(params);
  return Exchange(method, models::JsonApiCall("POST", models::TelegramMethodUrl(token_, method), &body, timeout_ms_, 0));
}

namespace {

template <typename T>
Result<T> Decode(const std::string& method, Result<json::Json> r) {
  // A failed call passes through unchanged, already masked by Exchange; only a result of the wrong
  // shape gets the method name here.
  if (!r.ok()) return r.status();
  T out;
  if (Status st = json::FromJson(*r, &out); !st.ok()) return Status::Error(method + ": " + st.message());
  return out;
}

}  // namespace

Result<User> BotAPI::GetMe() const { return Decode<User>("getMe", Request("getMe", json::Json::object())); }

Result<Message> BotAPI::Send(const MessageConfig& c) const {
  json::Json p = {{"chat_id", c.ChatID}, {"text", c.Text}};
  if (!c.ParseMode.empty()) p["parse_mode"] = c.ParseMode;
  if (c.ReplyToMessageID > 0) p["reply_to_message_id"] = c.ReplyToMessageID;
  if (c.DisableWebPagePreview) p["disable_web_page_preview"] = true;
  if (!c.ReplyMarkup.is_null()) p["reply_markup"] = c.ReplyMarkup;
  return Decode<Message>("sendMessage", Request("sendMessage", p));
}

Result<Message> BotAPI::SendMedia(const MediaConfig& c) const {
  static const std::map<std::string, std::string, std::less<>> kMethods = {{"photo", "sendPhoto"},
                                                                          {"video", "sendVideo"},
                                                                          {"animation", "sendAnimation"},
                                                                          {"audio", "sendAudio"},
                                                                          {"document", "sendDocument"}};
  // Looked up before anything is sent, so an unknown kind costs no call. The kind serves twice:
  // "photo" picks sendPhoto and also names the form field that carries the picture.
  auto method = kMethods.find(c.Kind);
  if (method == kMethods.end()) return Status::Error("unknown media type " + c.Kind);
  std::vector<std::pair<std::string, std::string>> fields = {{"chat_id", std::to_string(c.ChatID)}};
  if (!c.Caption.empty()) fields.emplace_back("caption", c.Caption);
  if (!c.ParseMode.empty()) fields.emplace_back("parse_mode", c.ParseMode);
  if (c.ReplyToMessageID > 0) fields.emplace_back("reply_to_message_id", std::to_string(c.ReplyToMessageID));
  if (!c.ReplyMarkup.is_null()) fields.emplace_back("reply_markup", json::Dump(c.ReplyMarkup));
  models::HttpCall call;
  call.url = models::TelegramMethodUrl(token_, method->second);
  call.timeout_ms = timeout_ms_;
  // Upload decides, not whether Content is empty, so an empty file still goes out as a file.
  if (c.Upload) {
    call.form = std::move(fields);
    call.form_files.push_back({c.Kind, c.FileName.empty() ? c.Kind : c.FileName, c.Content});
  } else {
    fields.emplace_back(c.Kind, c.FileRef);
    call.form = std::move(fields);
  }
  return Decode<Message>(method->second, Exchange(method->second, call));
}

Result<Message> BotAPI::ForwardMessage(int64_t chat_id, int64_t from_chat_id, int64_t message_id) const {
  json::Json p = {{"chat_id", chat_id}, {"from_chat_id", from_chat_id}, {"message_id", message_id}};
  return Decode<Message>("forwardMessage", Request("forwardMessage", p));
}

Result<std::vector<Update>> BotAPI::GetUpdates(const UpdateConfig& c) const {
  json::Json p = {{"offset", c.Offset}, {"limit", c.Limit}, {"timeout", c.Timeout}};
  const std::string body = json::Dump(p);
  // A long poll stays silent until an update arrives, so its wait is added to the client's limit:
  // 10'000 ms and a Timeout of 10 give 10'000 + 10 * 1000 = 20'000 ms. Otherwise the client could
  // give up while the service is still waiting.
  auto r = Exchange("getUpdates", models::JsonApiCall("POST", models::TelegramMethodUrl(token_, "getUpdates"), &body,
                                                      timeout_ms_ + c.Timeout * 1000, 0));
  if (!r.ok()) return r.status();
  if (!r->is_array()) return Status::Error("getUpdates: the result is not a list");
  std::vector<Update> out;
  for (const auto& item : *r) {
    Update u;
    // One unreadable item fails the whole batch, including the updates decoded before it.
    if (Status st = json::FromJson(item, &u); !st.ok()) return Status::Error("getUpdates: " + st.message());
    out.push_back(std::move(u));
  }
  return out;
}

Status BotAPI::AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text) const {
  json::Json p = {{"callback_query_id", callback_query_id}};
  if (!text.empty()) p["text"] = text;
  return Request("answerCallbackQuery", p).status();
}

Result<File> BotAPI::GetFile(const std::string& file_id) const {
  return Decode<File>("getFile", Request("getFile", {{"file_id", file_id}}));
}

std::string BotAPI::FileURL(const std::string& file_path) const {
  return env::RunTimeCmdFlag.TelegramApiEndpoint + "/file/bot" + token_ + "/" + file_path;
}

Status BotAPI::DownloadFile(const std::string& file_path, const std::string& to_file, int64_t timeout_ms) const {
  models::HttpCall call;
  call.url = FileURL(file_path);
  call.to_file = to_file;
  call.timeout_ms = timeout_ms;
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return Status::Error(Scrub("download file: " + answer.status().message()));
  if (answer->status < 200 || answer->status > 299)
    return Status::Error("download file: http status " + std::to_string(answer->status));
  return {};
}

}  // namespace vireon::telegram
