#pragma once
// Registering and removing a Telegram bot's webhook with the Bot API (setting
// TelegramApiEndpoint), and the rows of "telegram_webhook" (a bot's bindings to workflows,
// named by the bot id, never the token) with the process's copy of those of enabled
// workflows. Log lines and error texts never carry the token, the webhook URL or the secret.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::models {

struct TelegramWebhook {
  int64_t Id = 0;
  std::string Token;  // the bot id
  int64_t CredId = -1;
  int64_t WorkflowId = -1;
  int64_t LastUpdateId = 0;
  std::string Parameters;
};

// The rows of the enabled workflows; none (with the failure) when they cannot be read.
Result<std::vector<TelegramWebhook>> GetAllTelegramWebHook();
// Sets last_update_id on the rows of that credential and workflow; the rows changed.
Result<int64_t> UpdateLastUpdateId(int64_t cred_id, int64_t workflow_id, int64_t last_update_id);
// Deletes the workflow's rows inside the caller's transaction; the rows deleted.
Result<int64_t> DeleteTelegramWebHook(storage::Session& tx, int64_t workflow_id);
// The process's copy, replaced whole: readers see the old or the new list.
std::vector<TelegramWebhook> TelegramAccessTokenToWorkflowIds();
// Fills the copy with GetAllTelegramWebHook (a failed read is logged and leaves it empty).
void ReloadTelegramAccessTokenToWorkflowIds();
// Writes every held row's last_update_id back, one warning line per row.
void UpdateTelegramAccessTokenToWorkflowIds();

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
