#include "models/credential_cache.h"

#include <map>
#include <mutex>

#include "credentials/kinds.h"
#include "env/settings.h"
#include "models/credential.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::models {
namespace {

// In process: key "/corp/agent" to the decoded record.
std::mutex decryptedWeiXinWorkCredentialMux;
std::map<std::string, WeiXinWorkCache>* decryptedWeiXinWorkCredential = nullptr;

std::string WeiXinWorkKey(const std::string& corp_id, const std::string& agent_id) {
  return "/" + corp_id + "/" + agent_id;
}

}  // namespace

std::string TelegramTokenKey(int64_t id, const std::string& user) {
  return id > 0 ? "telegram_token_" + std::to_string(id) : "telegram_token_" + user;
}

void CacheTelegramToken(int64_t id, const std::string& user) {
  auto c = GetCreditByIdOrDefaultCred(user, "telegram", id);
  if (!c.ok()) {
    log::Error("CacheTelegramToken=>GetCreditByIdOrDefaultCred ", c.status());
    return;
  }
  credentials::TelegramToken t;
  if (Status s = json::Unmarshal(c->Parameters, &t); !s.ok()) {
    log::Error("CacheTelegramToken=>Unmarshal=>", s);
    return;
  }
  auto encrypted = utils::AesEncrypt(env::RunTimeCmdFlag.CredentialKey, t.AccessToken);
  Status s = encrypted.ok() ? utils::SetCacheValue(TelegramTokenKey(id, user), *encrypted, -1)
                            : encrypted.status();
  if (!s.ok()) {
    log::Error("CacheTelegramToken=>SetCacheValue=>", id, " ", user, " ", s);
    return;
  }
  log::Info("set telegram token cache ", id, " ", user);
}

void CacheAllTelegramToken() {
  auto all = GetCreditsByTemplate("telegram");
  if (!all.ok()) {
    log::Error("CacheAllTelegramToken=>", all.status());
    return;
  }
  for (const auto& c : *all) CacheTelegramToken(c.Id, c.User);
}

Result<std::string> GetTelegramTokenByCredId(int64_t id, const std::string& user) {
  auto cached = utils::GetCacheValueString(TelegramTokenKey(id, user));
  if (cached.ok() && !cached->empty()) {
    auto plain = utils::AesDecrypt(env::RunTimeCmdFlag.CredentialKey, *cached);
    if (plain.ok()) return *plain;
  }
  auto c = GetCreditByIdOrDefaultCred(user, "telegram", id);
  if (!c.ok()) {
    log::Error("CacheTelegramToken=>GetCreditByIdOrDefaultCred ", c.status());
    return c.status();
  }
  credentials::TelegramToken t;
  if (Status s = json::Unmarshal(c->Parameters, &t); !s.ok()) {
    log::Error("GetTelegramAccessTokenCallbackPullApproval=>", s);
    return s;
  }
  return t.AccessToken;
}

Status DeleteTelegramTokenCache(int64_t id) {
  return utils::DeleteCacheValue(TelegramTokenKey(id, ""));
}

void CacheWeiXinWorkCredential(int64_t id) {
  auto rows = GetCreditsByTemplate("weixin-work");
  if (!rows.ok()) {
    log::Error("CacheWeiXinWorkCredential=>", rows.status());
    return;
  }
  auto pool = utils::RdsPool();
  std::optional<utils::RedisHandle> redis;
  if (pool) redis.emplace(pool->Borrow());
  for (const auto& row : *rows) {
    if (id > 0 && row.Id != id) continue;
    auto stored = GetCreditByIdAndUserWithoutEncrypt(row.User, row.Id);
    if (!stored.ok()) continue;
    WeiXinWorkCache w;
    if (!json::Unmarshal(row.Parameters, &w).ok()) continue;
    std::string key = WeiXinWorkKey(w.CorpId, w.AgentID);
    if (redis) {
      auto r = redis->Command({"SET", key, stored->Parameters});
      log::Info("cache key:", key, " ", r.status());
    } else {
      std::lock_guard lock(decryptedWeiXinWorkCredentialMux);
      if (!decryptedWeiXinWorkCredential) decryptedWeiXinWorkCredential = new std::map<std::string, WeiXinWorkCache>;
      (*decryptedWeiXinWorkCredential)[key] = w;
      log::Info("cache key:", key);
    }
  }
}

std::optional<WeiXinWorkCache> GetWeiXinWorkFromCache(const std::string& corp_id,
                                                       const std::string& agent_id) {
  std::string key = WeiXinWorkKey(corp_id, agent_id);
  if (auto pool = utils::RdsPool()) {
    auto text = utils::RedisGetText(*pool, key);
    if (!text.ok() || text->empty()) return std::nullopt;
    auto plain = utils::AesDecrypt(env::RunTimeCmdFlag.CredentialKey, *text);
    if (!plain.ok()) return std::nullopt;
    WeiXinWorkCache w;
    if (!json::Unmarshal(*plain, &w).ok()) return std::nullopt;
    log::Info("read key:" + key + " from redis cache");
    return w;
  }
  std::lock_guard lock(decryptedWeiXinWorkCredentialMux);
  if (!decryptedWeiXinWorkCredential) decryptedWeiXinWorkCredential = new std::map<std::string, WeiXinWorkCache>;
  log::Info("read key:" + key + " from memory cache");
  auto it = decryptedWeiXinWorkCredential->find(key);
  if (it == decryptedWeiXinWorkCredential->end()) return std::nullopt;
  return it->second;
}

std::optional<WeiXinWorkCache> GetWeiXinWork(const std::string& corp_id, const std::string& agent_id) {
  if (auto cached = GetWeiXinWorkFromCache(corp_id, agent_id)) return cached;
  std::string key = WeiXinWorkKey(corp_id, agent_id);
  auto c = GetCreditByOthers(key, "weixin-work");
  if (!c.ok()) return std::nullopt;
  WeiXinWorkCache w;
  if (!json::Unmarshal(c->Parameters, &w).ok()) return std::nullopt;
  log::Info("read key:" + key + " from db");
  CacheWeiXinWorkCredential(c->Id);
  return w;
}

void DeleteWeiCinWorkFromCache(const std::string& key) {
  if (auto pool = utils::RdsPool()) {
    pool->Borrow().Command({"DEL", key});
    return;
  }
  std::lock_guard lock(decryptedWeiXinWorkCredentialMux);
  if (decryptedWeiXinWorkCredential) decryptedWeiXinWorkCredential->erase(key);
}

}  // namespace vireon::models
