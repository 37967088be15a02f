/*
 * Turns a template name and its JSON parameters into one checked record held in the Kind variant.
 * Both entry points first make sure they have a JSON object, then Build picks the record by name
 * and fills it with readers that turn missing or mistyped values into empty, zero, false or a
 * default. Checked then applies the record's own rules, so a bad value surfaces as a Status and
 * not as a Kind. SecretKeys is a separate table over the same names and must be kept in step with
 * Build.
 */
#include "credentials/base_credential.h"

#include <cmath>
#include <limits>

namespace vireon::credentials {
namespace {

using json::Json;

// Values of the wrong JSON type count as missing.
std::string TextOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> NumberOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Casting a NaN or an out-of-range double to int64_t is undefined behaviour, so those cases are
// settled first. The bounds lie slightly inside the real limits (about 9.223e18), which keeps the
// cast itself in range.
int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // toward zero
}

// A port sent as the text "25" counts as missing and gives 0, which the kinds with a port then
// refuse. A fraction is cut, so 25.9 gives 25.
int64_t IntOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return Truncate(static_cast<double>(it->get<uint64_t>()));
  return Truncate(it->get<double>());
}

// Accepts a JSON true and nothing else; the text "true" gives false here, unlike in TruthOf.
bool BoolOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool TruthOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

// A timeout given as a number of at most 0.1 (or none) is the default 60 seconds.
int64_t TimeoutOf(const Json& o, const char* key) {
  auto n = NumberOf(o, key);
  // The test comes before the cut: a missing value or -5 gives 60 and 30.7 gives 30, while 0.5
  // passes, is cut to 0 and is then refused by Database::Check.
  return !n || *n <= 0.1 ? 60 : Truncate(*n);
}

template <class T>
Result<Kind> Checked(T record) {
  // The rules run before the record is moved into the variant, so a Kind built here has passed its
  // own Check.
  if (Status s = record.Check(); !s.ok()) return s;
  return Kind(std::move(record));
}

// Template names must match exactly. The braced records are filled by position, so the argument
// order has to follow the member order in kinds.h; swapping two neighbouring strings would still
// compile.
Result<Kind> Build(std::string_view t, const Json& o) {
  if (t == "smtp") {
    return Checked(Smtp{TextOf(o, "username"), TextOf(o, "password"), TextOf(o, "host"),
                        IntOf(o, "port"), TextOf(o, "from"), BoolOf(o, "https")});
  }
  if (t == "mysql-config" || t == "database-config") {
    return Checked(Database{TextOf(o, "host"), IntOf(o, "port"), TextOf(o, "user"),
                            TextOf(o, "password"), TextOf(o, "database"),
                            TimeoutOf(o, "connect-timeout"), TimeoutOf(o, "read-timeout"),
                            TextOf(o, "charset")});
  }
  if (t == "ssh") {
    return Checked(Ssh{TextOf(o, "host"), IntOf(o, "port"), TextOf(o, "user"), TextOf(o, "password")});
  }
  if (t == "telegram") {
    return Checked(TelegramToken{TextOf(o, "access_token"), TextOf(o, "webhook_url"),
                                 TextOf(o, "receive_message")});
  }
  if (t == "redis-auth") {
    // Counts keys without looking at their names. Three or more pass, and Check then finds a
    // missing host; an empty auth is accepted as long as its key is sent.
    if (o.size() < 3) return Status::Error("invalid parameter, host/port/auth is required");
    return Checked(Redis{TextOf(o, "host"), IntOf(o, "port"), TextOf(o, "auth")});
  }
  if (t == "dropbox-access-token") {
    // The count must be exact: an extra key is refused even when access_token is present.
    if (o.size() != 1) return Status::Error("invalid parameters, access token is required");
    return Checked(Dropbox{TextOf(o, "access_token")});
  }
  if (t == "tencent-cloud-api-key") {
    if (o.size() != 2) return Status::Error("invalid parameter,SecretId/SecretKey is required");
    return Checked(TencentCloudApiKey{TextOf(o, "secret_id"), TextOf(o, "secret_key")});
  }
  if (t == "voice-secret") {
    return Checked(VoiceSecret{TextOf(o, "platform"), TextOf(o, "secret_id"), TextOf(o, "secret_key")});
  }
  if (t == "weixin-work") {
    return Checked(WeiXinWork{TextOf(o, "corp_id"), TextOf(o, "corp_secret"), TextOf(o, "agent_id"),
                              TextOf(o, "token"), TextOf(o, "encoding_aes_key")});
  }
  if (t == "weixin-work-bot") return Checked(WeiXinWorkBot{TextOf(o, "webhook_url")});
  if (t == "weixin-official-account") {
    // Filled by member name, not by position. WorkflowId is not read from the parameters and stays
    // 0.
    WeiXinOfficialAccount w;
    w.AppID = TextOf(o, "appid");
    w.AppSecret = TextOf(o, "app_secret");
    w.Token = TextOf(o, "token");
    w.EncodingAESKey = TextOf(o, "encoding_aes_key");
    w.MsgType = TextOf(o, "msg_type");
    w.Image = TextOf(o, "image");
    w.Text = TextOf(o, "text");
    w.EnableReplyMsg = TruthOf(o, "enable_reply_msg");
    w.ArticleTitle = TextOf(o, "article_title");
    w.ArticleDescription = TextOf(o, "article_description");
    w.ArticlePicUrl = TextOf(o, "article_picurl");
    w.ArticleUrl = TextOf(o, "article_url");
    return Checked(std::move(w));
  }
  if (t == "qdrant") return Checked(Qdrant{TextOf(o, "server_url")});
  // Model is left empty; a "model" parameter is ignored.
  if (t == "llm") return Checked(LLM{TextOf(o, "server_url"), ""});
  if (t == "kimi-apikey") return Checked(KimiApiKey{TextOf(o, "api_key")});
  return Status::Error("invalid credential template");
}

}  // namespace

Result<Kind> NewCredential(std::string_view template_name, const json::Json& parameters) {
  // Unwraps one level only: if the text itself holds a JSON string, the text version answers
  // "invalid data".
  if (parameters.is_string()) return NewCredentialFromText(template_name, parameters.get<std::string>());
  if (!parameters.is_object()) return Status::Error("invalid data");
  return Build(template_name, parameters);
}

Result<Kind> NewCredentialFromText(std::string_view template_name, std::string_view parameters) {
  auto parsed = json::Parse(parameters);
  if (!parsed.ok()) {
    // The parser quotes what it last read, which may be a secret: keep only the position.
    std::string m = parsed.status().message();
    if (auto cut = m.find("; last read"); cut != std::string::npos) m.resize(cut);
    return Status::Error(m);
  }
  // The text "null" gets its own message, whereas a JSON null passed straight to NewCredential
  // gets "invalid data".
  if (parsed->is_null()) return Status::Error("invalid input");
  if (!parsed->is_object()) return Status::Error("invalid data");
  return Build(template_name, *parsed);
}

// The arrays are static, so the returned span stays valid after the call. The entries are the keys
// Build reads, not the member names, which is why telegram and dropbox can share one array.
std::span<const std::string_view> SecretKeys(std::string_view t) {
  static constexpr std::string_view kPassword[] = {"password"};
  static constexpr std::string_view kTelegram[] = {"access_token"};
  static constexpr std::string_view kRedis[] = {"auth"};
  static constexpr std::string_view kSecretKey[] = {"secret_key"};
  static constexpr std::string_view kWeiXinWork[] = {"corp_secret", "token", "encoding_aes_key"};
  static constexpr std::string_view kWorkBot[] = {"webhook_url"};
  static constexpr std::string_view kOfficial[] = {"app_secret", "token", "encoding_aes_key"};
  static constexpr std::string_view kKimi[] = {"api_key"};
  if (t == "smtp" || t == "mysql-config" || t == "database-config" || t == "ssh") return kPassword;
  if (t == "telegram" || t == "dropbox-access-token") return kTelegram;
  if (t == "redis-auth") return kRedis;
  if (t == "tencent-cloud-api-key" || t == "voice-secret") return kSecretKey;
  if (t == "weixin-work") return kWeiXinWork;
  if (t == "weixin-work-bot") return kWorkBot;
  if (t == "weixin-official-account") return kOfficial;
  if (t == "kimi-apikey") return kKimi;
  return {};
}

Status Check(const Kind& kind) {
  // The lambda is compiled for each alternative, so a type added to Kind must offer Check, and
  // String for the function below.
  return std::visit([](const auto& k) { return k.Check(); }, kind);
}

std::string String(const Kind& kind) {
  return std::visit([](const auto& k) { return k.String(); }, kind);
}

}  // namespace vireon::credentials
