#pragma once
// Building a credential kind from a template name and its parameters.

#include <span>
#include <string_view>
#include <variant>

#include "credentials/kinds.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::credentials {

using Kind = std::variant<Smtp, Database, Ssh, TelegramToken, Redis, Dropbox, TencentCloudApiKey,
                          VoiceSecret, WeiXinWork, WeiXinWorkBot, WeiXinOfficialAccount, Qdrant,
                          LLM, KimiApiKey>;

// parameters: a JSON object, or a JSON string holding the text of one. The template name
// chooses the kind; the kind's rules are applied before it is answered.
Result<Kind> NewCredential(std::string_view template_name, const json::Json& parameters);
// The same for parameters given as JSON text.
Result<Kind> NewCredentialFromText(std::string_view template_name, std::string_view parameters);

// The keys of a template's parameters object that hold secrets (each kind's secret fields as
// the editor sends them: smtp, database and ssh "password"; telegram "access_token"; redis
// "auth"; dropbox "access_token"; tencent cloud and voice "secret_key"; weixin-work
// "corp_secret", "token", "encoding_aes_key"; weixin-work-bot "webhook_url"; official account
// "app_secret", "token", "encoding_aes_key"; kimi "api_key"). Empty for a template without
// secrets or one no kind knows.
std::span<const std::string_view> SecretKeys(std::string_view template_name);

Status Check(const Kind& kind);
std::string String(const Kind& kind);

// The record when the kind is T, else nullptr.
template <class T>
const T* As(const Kind& kind) {
  return std::get_if<T>(&kind);
}

}  // namespace vireon::credentials
