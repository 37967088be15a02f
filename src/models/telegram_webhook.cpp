#include "models/telegram_webhook.h"

#include <atomic>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::models {
namespace {

struct TelegramResp {
  bool Ok = false;
  bool Result = false;
  std::string Description;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ok", &TelegramResp::Ok), json::Field("result", &TelegramResp::Result),
                           json::Field("description", &TelegramResp::Description));
  }
};

std::atomic<int64_t> timeout_ms{5000};

Result<HttpAnswer> PostWebhookForm(const std::string& token, const std::string& method) {
  HttpCall call;
  call.url = TelegramMethodUrl(token, method);
  call.form = {{"url", TelegramWebhookUrl(token)}, {"secret_token", TelegramWebhookSecret(token)}};
  call.timeout_ms = timeout_ms.load();
  return HttpExchange(call);
}

}  // namespace

std::string TelegramWebhookUrl(const std::string& token) {
  std::string host = env::RunTimeCmdFlag.PublicHost;
  size_t b = host.find_first_not_of('/');
  host = b == std::string::npos ? "" : host.substr(b);
  while (host.ends_with('/')) host.pop_back();
  return host + "/v1/webhook/telegram/" + token;
}

std::string TelegramWebhookSecret(const std::string& token) {
  return utils::HexEncode(utils::HmacSha256(env::RunTimeCmdFlag.Salt, "telegram-webhook:" + token))
      .substr(0, 32);
}

std::string TelegramMethodUrl(const std::string& token, const std::string& method) {
  return env::RunTimeCmdFlag.TelegramApiEndpoint + "/bot" + token + "/" + method;
}

WebhookAnswer DeleteTelegramWebhook(const std::string& token) {
  auto answer = PostWebhookForm(token, "deleteWebhook");
  if (!answer.ok()) {
    log::Error("DeleteTelegramWebhook ", answer.status());
    return {"", answer.status()};
  }
  log::Warn("DeleteTelegramWebhook ", answer->body);
  return {answer->body, {}};
}

WebhookAnswer SetTelegramWebhook(const std::string& token) {
  DeleteTelegramWebhook(token);
  auto answer = PostWebhookForm(token, "setWebhook");
  if (!answer.ok()) {
    log::Error("SetTelegramWebhook ", answer.status());
    return {"", answer.status()};
  }
  TelegramResp resp;
  if (Status s = json::Unmarshal(answer->body, &resp); !s.ok()) {
    log::Error("SetTelegramWebhook ", s);
    return {answer->body, s};
  }
  if (resp.Ok && resp.Result && resp.Description == "Webhook was set") {
    log::Warn("SetTelegramWebhook ", answer->body);
    return {answer->body, {}};
  }
  // The URL's last element is the bot token: the error names the address without it.
  return {answer->body, Status::Error("Webhook:" + TelegramWebhookUrl("***") + "Error:" +
                                      resp.Description)};
}

void RunInBackground(std::function<void()> task) { utils::Background().Run(std::move(task)); }

void SetTelegramTimeoutMs(int64_t ms) { timeout_ms.store(ms); }

}  // namespace vireon::models
