#pragma once
// Registering and removing a Telegram bot's webhook with the Bot API (setting
// TelegramApiEndpoint). Log lines and error texts never carry the token, the webhook URL
// or the secret.

#include <cstdint>
#include <functional>
#include <string>

#include "utils/status.h"

namespace vireon::models {

struct WebhookAnswer {
  std::string body;
  Status error;
};

// PublicHost without leading and trailing "/", then "/v1/webhook/telegram/<token>".
std::string TelegramWebhookUrl(const std::string& token);
// 32 lowercase hex characters from the Salt setting and the token; the webhook endpoint
// compares the header "X-Telegram-Bot-Api-Secret-Token" with it.
std::string TelegramWebhookSecret(const std::string& token);
// The Bot API method URL: TelegramApiEndpoint + "/bot<token>/<method>".
std::string TelegramMethodUrl(const std::string& token, const std::string& method);

WebhookAnswer DeleteTelegramWebhook(const std::string& token);
// Removes the webhook first, then sets it; only "Webhook was set" counts as success.
WebhookAnswer SetTelegramWebhook(const std::string& token);

// Runs a task that nobody waits for (webhook removals after a save) on the process's
// runner of request side work (utils::Background(), joined at shutdown).
void RunInBackground(std::function<void()> task);
// The limit of one Bot API exchange (5 seconds); tests shorten it.
void SetTelegramTimeoutMs(int64_t ms);

}  // namespace vireon::models
