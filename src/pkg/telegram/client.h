#pragma once
// A client of the Telegram Bot API for one bot token, on the process's one HTTP client
// (models::HttpExchange) and the setting TelegramApiEndpoint. Errors and log lines never
// carry the token: the method address holds it, and the HTTP client's errors leave paths
// out; a text that still held it is masked.
//
// Thread-safety: a BotAPI is immutable after New; calls may run from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "models/http_exchange.h"
#include "pkg/telegram/types.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::telegram {

// The envelope of every answer.
struct APIResponse {
  bool Ok = false;
  json::Json Result;
  int64_t ErrorCode = 0;
  std::string Description;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ok", &APIResponse::Ok), json::Field("result", &APIResponse::Result),
                           json::Field("error_code", &APIResponse::ErrorCode),
                           json::Field("description", &APIResponse::Description));
  }
};

// sendMessage's parameters; zero values are left out of the call.
struct MessageConfig {
  int64_t ChatID = 0;
  std::string Text;
  std::string ParseMode;  // "", "HTML", "Markdown" or "MarkdownV2"
  int64_t ReplyToMessageID = 0;
  bool DisableWebPagePreview = false;
  json::Json ReplyMarkup;  // null: none
};

// getUpdates' parameters: the updates from Offset on (Telegram confirms and drops the earlier
// ones), at most Limit, waiting up to Timeout seconds for the first one.
struct UpdateConfig {
  int64_t Offset = 0;
  int64_t Limit = 100;
  int64_t Timeout = 10;
};

// A media message ("photo", "video", "animation", "audio" or "document"). With Content set the
// bytes are uploaded as FileName (a multipart form); else FileRef, a file id or a web address
// the service fetches itself, is sent.
struct MediaConfig {
  int64_t ChatID = 0;
  std::string Kind;
  std::string FileName;
  std::string Content;
  bool Upload = false;  // Content is the file, even when empty
  std::string FileRef;
  std::string Caption;
  std::string ParseMode;
  int64_t ReplyToMessageID = 0;
  json::Json ReplyMarkup;  // null: none
};

class BotAPI {
 public:
  // The limit of one call; 10 s unless a caller chooses.
  static constexpr int64_t kDefaultTimeoutMs = 10'000;

  // Checks the token with getMe; the service's description (or the transport error) when
  // the token is refused.
  static Result<BotAPI> New(const std::string& token, int64_t timeout_ms = kDefaultTimeoutMs);

  // The bot itself, as getMe answered.
  const User& Self() const { return self_; }

  // One method call with JSON parameters: the answer's "result", or its description.
  Result<json::Json> Request(const std::string& method, const json::Json& params) const;
  Result<User> GetMe() const;
  Result<Message> Send(const MessageConfig& config) const;
  Result<Message> SendMedia(const MediaConfig& config) const;
  Result<Message> ForwardMessage(int64_t chat_id, int64_t from_chat_id, int64_t message_id) const;
  // The call waits Timeout seconds beyond this client's own limit.
  Result<std::vector<Update>> GetUpdates(const UpdateConfig& config) const;
  Status AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text) const;
  Result<File> GetFile(const std::string& file_id) const;
  // "<TelegramApiEndpoint>/file/bot<token>/<file_path>": it holds the token, never log it.
  std::string FileURL(const std::string& file_path) const;
  // Writes the file named by getFile's path to `to_file` (created 0600); only a 2xx answer
  // counts, at most timeout_ms in all.
  Status DownloadFile(const std::string& file_path, const std::string& to_file, int64_t timeout_ms) const;

 private:
  BotAPI(std::string token, int64_t timeout_ms) : token_(std::move(token)), timeout_ms_(timeout_ms) {}
  // A prepared call's answer, decoded from its envelope.
  Result<json::Json> Exchange(const std::string& method, const models::HttpCall& call) const;
  // The text with every occurrence of the token masked.
  std::string Scrub(std::string text) const;

  std::string token_;
  int64_t timeout_ms_;
  User self_;
};

}  // namespace vireon::telegram
