#pragma once
// The Telegram token cache and the WeChat Work cache beside the credential store: in Redis
// while Redis is in use, else in the process. Log lines carry keys, ids and user names,
// never a token or a credential's parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "credentials/kinds.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models {

// An Official Account credential as its callback needs it: the parameters and the owner (whose
// uploads and workflows its replies may use).
struct OfficialAccountCache {
  std::string User;
  credentials::WeiXinOfficialAccount Account;
};

// The WeChat Work parameters as the callbacks need them.
struct WeiXinWorkCache {
  std::string CorpId, CorpSecret, AgentID, Token, EncodingAESKey;
  static constexpr auto JsonFields() {
    using W = WeiXinWorkCache;
    return std::make_tuple(json::Field("corp_id", &W::CorpId), json::Field("corp_secret", &W::CorpSecret),
                           json::Field("agent_id", &W::AgentID), json::Field("token", &W::Token),
                           json::Field("encoding_aes_key", &W::EncodingAESKey));
  }
};

// "telegram_token_<id>" for id > 0, else "telegram_token_<user>".
std::string TelegramTokenKey(int64_t id, const std::string& user);
void CacheTelegramToken(int64_t id, const std::string& user);
void CacheAllTelegramToken();
Result<std::string> GetTelegramTokenByCredId(int64_t id, const std::string& user);
Status DeleteTelegramTokenCache(int64_t id);

// id <= 0: every WeChat Work credential.
void CacheWeiXinWorkCredential(int64_t id);
std::optional<WeiXinWorkCache> GetWeiXinWorkFromCache(const std::string& corp_id,
                                                       const std::string& agent_id);
std::optional<WeiXinWorkCache> GetWeiXinWork(const std::string& corp_id, const std::string& agent_id);
void DeleteWeiCinWorkFromCache(const std::string& key);

// "/wx_official_account/<appid>", also the credential's fingerprint.
std::string OfficialAccountKey(const std::string& appid);
// Caches the credential of that id (id <= 0: every one) under its appid: with Redis the
// owner and parameters encrypted with the credential cipher, without expiry; else in the process.
void CacheWeiXinOfficialAccountCredential(int64_t id);
std::optional<OfficialAccountCache> GetWeiXinOfficialAccountFromCache(const std::string& appid);
// From the cache, else from the store (and cached then).
std::optional<OfficialAccountCache> GetWeiXinOfficialAccount(const std::string& appid);
// Drops the entry of a key: a deleted credential, or one whose appid changed, answers no more.
void DeleteWeiXinOfficialAccountFromCache(const std::string& key);

}  // namespace vireon::models
