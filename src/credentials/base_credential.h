#pragma once
// Building a credential kind from a template name and its parameters.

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

Status Check(const Kind& kind);
std::string String(const Kind& kind);

// The record when the kind is T, else nullptr.
template <class T>
const T* As(const Kind& kind) {
  return std::get_if<T>(&kind);
}

}  // namespace vireon::credentials
