#pragma once
// A client of the Telegram Bot API for one bot token, on the process's one HTTP client
// (models::HttpExchange) and the setting TelegramApiEndpoint. Errors and log lines never
// carry the token: the method address holds it, and the HTTP client's errors leave paths
// out; a text that still held it is masked.
//
// Thread-safety: a BotAPI is immutable after New; calls may run from any thread.

#include <cstdint>
#include <string>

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

 private:
  BotAPI(std::string token, int64_t timeout_ms) : token_(std::move(token)), timeout_ms_(timeout_ms) {}
  // The text with every occurrence of the token masked.
  std::string Scrub(std::string text) const;

  std::string token_;
  int64_t timeout_ms_;
  User self_;
};

}  // namespace vireon::telegram
