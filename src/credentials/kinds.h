/*
 * Declares plain records with public fields that start out empty, zero or false. Each has a Check
 * for its rules, a String for its JSON text and a JsonFields tuple that pairs a JSON name with
 * each member for the json helpers. The records have no constructors and most are built with
 * positional braces, so the order of the members is part of their interface. In several kinds the
 * JSON names differ from the parameter keys the builder reads, so String's text is not in general
 * valid input for it.
 */
#pragma once
// The credential kinds: typed, checked forms of a credential's parameters object, one per
// template name. Check answers the kind's message when the record is not usable; String
// answers the record's JSON text ("" when encoding fails).

#include <cstdint>
#include <string>
#include <tuple>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::credentials {

// The builder fills the six members by position: user, password, host, port, sender, https. Moving
// one means changing that call as well.
struct Smtp {
  std::string Username, Password, Host;
  int64_t Port = 0;
  std::string From;
  bool Https = false;
  Status Check() const;
  std::string String() const;
  // These names start with a capital, while the parameters use "username", "host" and so on.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Username", &Smtp::Username), json::Field("Password", &Smtp::Password),
                           json::Field("Host", &Smtp::Host), json::Field("Port", &Smtp::Port),
                           json::Field("From", &Smtp::From), json::Field("Https", &Smtp::Https));
  }
};

// Serves two template names, "mysql-config" and "database-config".
struct Database {
  std::string Host;
  int64_t Port = 0;
  // A member may share its struct's name only while the struct has no declared constructor; adding
  // one would stop this from compiling.
  std::string User, Password, Database;
  int64_t ConnectTimeout = 0, ReadTimeout = 0;  // seconds
  std::string Charset;
  Status Check() const;
  std::string String() const;
  // Inside the struct, Database means the string member, so the type is reached through its
  // namespace and given a short alias for the member pointers.
  static constexpr auto JsonFields() {
    using D = credentials::Database;
    return std::make_tuple(json::Field("Host", &D::Host), json::Field("Port", &D::Port),
                           json::Field("User", &D::User), json::Field("Password", &D::Password),
                           json::Field("Database", &D::Database),
                           json::Field("ConnectTimeout", &D::ConnectTimeout),
                           json::Field("ReadTimeout", &D::ReadTimeout), json::Field("Charset", &D::Charset));
  }
};

struct Ssh {
  std::string Host;
  int64_t Port = 0;
  std::string User, Password;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Host", &Ssh::Host), json::Field("Port", &Ssh::Port),
                           json::Field("User", &Ssh::User), json::Field("Password", &Ssh::Password));
  }
};

// Check requires the access token alone; the other two may be empty, and ReceiveMessage is not
// compared with its two values.
struct TelegramToken {
  std::string AccessToken, WebHookUrl, ReceiveMessage;  // ReceiveMessage: "pull" or "callback"
  Status Check() const;
  std::string String() const;
  // Here the JSON names equal the parameter keys, so the encoded text can be read back by the
  // builder.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("access_token", &TelegramToken::AccessToken),
                           json::Field("webhook_url", &TelegramToken::WebHookUrl),
                           json::Field("receive_message", &TelegramToken::ReceiveMessage));
  }
};

// Check needs a host and a positive port, while the builder also insists on at least three keys
// being sent.
struct Redis {
  std::string Host;
  int64_t Port = 0;
  std::string Auth;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Host", &Redis::Host), json::Field("Port", &Redis::Port),
                           json::Field("Auth", &Redis::Auth));
  }
};

struct Dropbox {
  std::string AccessToken;
  Status Check() const;
  std::string String() const;
  // Encoded as "AccessToken", although the parameter is called "access_token".
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("AccessToken", &Dropbox::AccessToken));
  }
};

struct TencentCloudApiKey {
  std::string SecretId, SecretKey;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("SecretId", &TencentCloudApiKey::SecretId),
                           json::Field("SecretKey", &TencentCloudApiKey::SecretKey));
  }
};

// The same pair as TencentCloudApiKey with Platform in front; keep it first, since the builder
// passes it first.
struct VoiceSecret {
  std::string Platform, SecretId, SecretKey;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Platform", &VoiceSecret::Platform),
                           json::Field("SecretId", &VoiceSecret::SecretId),
                           json::Field("SecretKey", &VoiceSecret::SecretKey));
  }
};

// Five strings in a row: a swap in the builder's braces would compile and put, say, the token
// where the AES key belongs.
struct WeiXinWork {
  std::string CorpId, CorpSecret, AgentID, Token, EncodingAESKey;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("CorpId", &WeiXinWork::CorpId),
                           json::Field("CorpSecret", &WeiXinWork::CorpSecret),
                           json::Field("AgentID", &WeiXinWork::AgentID), json::Field("Token", &WeiXinWork::Token),
                           json::Field("EncodingAESKey", &WeiXinWork::EncodingAESKey));
  }
};

// The address itself counts as the secret: SecretKeys lists "webhook_url" for this kind, but not
// for telegram.
struct WeiXinWorkBot {
  std::string WebHookUrl;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("webhook_url", &WeiXinWorkBot::WebHookUrl));
  }
};

// The callback controller uses Token and EncodingAESKey to open messages, AppID and AppSecret to
// obtain an image's media id, and the remaining fields to choose and fill the reply.
struct WeiXinOfficialAccount {
  std::string AppID, AppSecret, Token, EncodingAESKey;
  bool EnableReplyMsg = false;
  // The callback controller also acts on the type "workflow", which needs a WorkflowId above 0.
  // Check lets that type through without looking at the id.
  std::string Text, MsgType, Image;  // MsgType: "text", "image" or "text+image"
  int64_t WorkflowId = 0;            // only from a stored object that carries it
  std::string ArticleTitle, ArticleDescription, ArticlePicUrl, ArticleUrl;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    using W = WeiXinOfficialAccount;
    // Apart from workflow_id, these are the keys the builder reads, so the encoded text can be
    // built again; the workflow id is lost on that way and returns to 0.
    return std::make_tuple(
        json::Field("appid", &W::AppID), json::Field("app_secret", &W::AppSecret),
        json::Field("token", &W::Token), json::Field("encoding_aes_key", &W::EncodingAESKey),
        json::Field("enable_reply_msg", &W::EnableReplyMsg), json::Field("text", &W::Text),
        json::Field("msg_type", &W::MsgType), json::Field("image", &W::Image),
        json::Field("workflow_id", &W::WorkflowId), json::Field("article_title", &W::ArticleTitle),
        json::Field("article_description", &W::ArticleDescription),
        json::Field("article_picurl", &W::ArticlePicUrl), json::Field("article_url", &W::ArticleUrl));
  }
};

struct Qdrant {
  std::string ServerUrl;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("server_url", &Qdrant::ServerUrl)); }
};

// Check looks at ServerUrl alone. Model is empty in a record from the builder, yet it is still
// listed in the JSON fields.
struct LLM {
  std::string ServerUrl, Model;
  Status Check() const;
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("server_url", &LLM::ServerUrl), json::Field("model", &LLM::Model));
  }
};

struct KimiApiKey {
  std::string APIKEY;
  // Accepts any key, an empty one included, so parameters without "api_key" still give a record.
  // It exists because the shared Check calls it on each kind.
  Status Check() const { return {}; }
  std::string String() const;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("api_key", &KimiApiKey::APIKEY)); }
};

}  // namespace vireon::credentials
