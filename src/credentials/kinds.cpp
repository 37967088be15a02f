/*
 * Holds the rules that make a credential record usable and the way it is turned into JSON text.
 * Each Check tests its rules in order and returns the first one broken, with a default Status
 * meaning all is well. The String methods share one helper that encodes whatever the record's
 * JsonFields lists. None of them changes the record.
 */
#include "credentials/kinds.h"

#include <regex>

namespace vireon::credentials {
namespace {

template <class T>
std::string JsonText(const T& record) {
  auto text = json::Marshal(record);
  return text.ok() ? *text : std::string();
}

Status Fail(const char* message) { return Status::Error(message); }

}  // namespace

Status Smtp::Check() const {
  // Compiled on the first call and kept, since building a regex is costly.
  static const std::regex kMail(R"((^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$))");
  if (Host.empty() || Password.empty()) return Fail("Host/Password should be set");
  // Also catches a port that was missing or not a number, which the builder hands over as 0.
  if (Port <= 0) return Fail("invalid port");
  // An empty sender is allowed. regex_match must cover the whole text, so a display name with the
  // address in angle brackets is refused.
  if (!From.empty() && !std::regex_match(From, kMail))
    return Status::Error("invalid smtp credential sender mail format:" + From);
  return {};
}

Status Database::Check() const {
  // Database here is the string member, which hides the type's name inside the struct. Password
  // and Charset may stay empty.
  if (Host.empty() || User.empty() || Database.empty()) return Fail("Host/User/Database should be set");
  if (Port <= 0) return Fail("invalid port");
  // The builder turns missing or tiny timeouts into 60, so this catches what is cut to 0, such as
  // 0.5, or a record filled in another way.
  if (ConnectTimeout <= 0) return Fail("connect timeout should > 0");
  if (ReadTimeout <= 0) return Fail("read timeout should > 0");
  return {};
}

// Password may be empty and is not reported.
Status Ssh::Check() const {
  if (Host.empty() || User.empty()) return Fail("Host/User should be set");
  if (Port <= 0) return Fail("Port is invalid");
  return {};
}

Status TelegramToken::Check() const {
  return AccessToken.empty() ? Fail("access token should be set") : Status();
}

// Auth may be empty, as for a server without a password.
Status Redis::Check() const {
  if (Host.empty()) return Fail("Host should be set");
  if (Port <= 0) return Fail("invalid port");
  return {};
}

Status Dropbox::Check() const {
  return AccessToken.empty() ? Fail("access_token should be set") : Status();
}

Status TencentCloudApiKey::Check() const {
  return SecretId.empty() || SecretKey.empty() ? Fail("SecretId/SecretKey should be set") : Status();
}

// Platform is not tested, so an empty or unknown one passes.
Status VoiceSecret::Check() const {
  return SecretId.empty() || SecretKey.empty() ? Fail("SecretId/SecretKey should be set") : Status();
}

Status WeiXinWork::Check() const {
  if (CorpId.empty() || CorpSecret.empty() || AgentID.empty() || Token.empty() || EncodingAESKey.empty())
    return Fail("CorpId/CorpSecret/AgentID/Token/EncodingAESKey should be set");
  return {};
}

Status WeiXinWorkBot::Check() const {
  return WebHookUrl.empty() ? Fail("webhook_url should be set") : Status();
}

Status WeiXinOfficialAccount::Check() const {
  if (AppID.empty() || AppSecret.empty() || Token.empty() || EncodingAESKey.empty())
    return Fail("AppID/AppSecret/Token/EncodingAESKey should be set");
  // The reply content matters only when replies are on; with them off, a record with just the four
  // keys is accepted.
  if (!EnableReplyMsg) return {};
  if (MsgType == "text" && Text.empty()) return Fail("text is required");
  if (MsgType == "image" && Image.empty()) return Fail("image is required");
  // Refused only when all four parts are empty, so a title alone is enough. A MsgType outside
  // these three, an empty one included, passes without a test.
  if (MsgType == "text+image" && ArticleTitle.empty() && ArticleDescription.empty() &&
      ArticlePicUrl.empty() && ArticleUrl.empty())
    return Fail("article is required");
  return {};
}

Status Qdrant::Check() const { return ServerUrl.empty() ? Fail("server_url should be set") : Status(); }
Status LLM::Check() const { return ServerUrl.empty() ? Fail("server_url should be set") : Status(); }

// The bodies look alike, but *this has a different type in each, so JsonText is compiled once per
// kind and picks up that kind's JsonFields.
std::string Smtp::String() const { return JsonText(*this); }
std::string Database::String() const { return JsonText(*this); }
std::string Ssh::String() const { return JsonText(*this); }
std::string TelegramToken::String() const { return JsonText(*this); }
std::string Redis::String() const { return JsonText(*this); }
std::string Dropbox::String() const { return JsonText(*this); }
std::string TencentCloudApiKey::String() const { return JsonText(*this); }
std::string VoiceSecret::String() const { return JsonText(*this); }
std::string WeiXinWork::String() const { return JsonText(*this); }
std::string WeiXinWorkBot::String() const { return JsonText(*this); }
std::string WeiXinOfficialAccount::String() const { return JsonText(*this); }
std::string Qdrant::String() const { return JsonText(*this); }
std::string LLM::String() const { return JsonText(*this); }
std::string KimiApiKey::String() const { return JsonText(*this); }

}  // namespace vireon::credentials
