/*
 * Keeps Telegram tokens and the two WeChat credential kinds at hand by key, in front of the
 * credential table. WeChat entries live in Redis when a pool is configured and otherwise in maps
 * inside the process; one store is used, not both. Redis texts are sealed with the credential key,
 * while the maps hold decoded records. The GetWeiXin lookups without FromCache in their name try
 * the cache, then the table, and refill the cache on a miss. Fill functions read committed rows,
 * so they belong after a commit, and keys must match the fingerprints in the others column.
 */
#include "models/credential_cache.h"

#include <functional>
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

// Decoded credentials by key, in the process: what stands in for their Redis entries. Never
// destroyed, so that no task outlives it.
template <class T>
class ProcessCredentials {
 public:
  void Put(const std::string& key, T value) {
    std::lock_guard lock(mu_);
    map_[key] = std::move(value);
    log::Info("cache key:", key);
  }
  // Returns a copy, so the caller can use it after the lock is released while another thread
  // replaces or erases the entry.
  std::optional<T> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    log::Info("read key:" + key + " from memory cache");
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Erase(const std::string& key) {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }

 private:
  // Guards map_; Put, Find and Erase each hold it for their whole run.
  std::mutex mu_;
  std::map<std::string, T> map_;
};

// "/corp/agent" to the WeChat Work record.
ProcessCredentials<WeiXinWorkCache>& decryptedWeiXinWorkCredential() {
  static auto* map = new ProcessCredentials<WeiXinWorkCache>;
  return *map;
}
// "/wx_official_account/<appid>" to the Official Account record.
ProcessCredentials<OfficialAccountCache>& decryptedWeiXinOfficialAccountCredential() {
  static auto* map = new ProcessCredentials<OfficialAccountCache>;
  return *map;
}

// A Redis entry under the credential cipher, decoded by read; none when it is missing or does
// not decode.
template <class T>
std::optional<T> RedisEntry(utils::RedisPool& pool, const std::string& key,
                            const std::function<Result<T>(const std::string&)>& read) {
  auto text = utils::RedisGetText(pool, key);
  // An empty text counts as missing. Every failure here ends in the same empty answer, which sends
  // the full lookups on to the database.
  if (!text.ok() || text->empty()) return std::nullopt;
  auto plain = utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, *text);
  if (!plain.ok()) return std::nullopt;
  auto entry = read(*plain);
  if (!entry.ok()) return std::nullopt;
  log::Info("read key:" + key + " from redis cache");
  return std::move(*entry);
}

template <class T>
void DeleteEntry(ProcessCredentials<T>& map, const std::string& key) {
  // Deletes from the store that the fill functions write to: with a pool the process map is not
  // used. A failed DEL is logged and not passed on.
  if (auto pool = utils::RdsPool()) {
    if (auto r = pool->Borrow().Command({"DEL", key}); !r.ok()) log::Error("delete cache key:", key, " ", r.status());
    return;
  }
  map.Erase(key);
}

// The text cached in Redis, before encryption: {"user":..., "parameters":{...}}.
Result<OfficialAccountCache> ReadOfficialAccountEntry(const std::string& plain) {
  auto doc = json::Parse(plain);
  if (!doc.ok()) return doc.status();
  // The object test has to come first, as looking up a key by name is only valid on an object. A
  // missing "user" reads as null and is refused here.
  if (!doc->is_object() || !(*doc)["user"].is_string()) return Status::Error("not an Official Account entry");
  OfficialAccountCache out;
  out.User = (*doc)["user"].get<std::string>();
  // Turned back into text because Unmarshal decodes a record from text.
  auto params = json::Marshal((*doc)["parameters"]);
  if (!params.ok()) return params.status();
  if (Status s = json::Unmarshal(*params, &out.Account); !s.ok()) return s;
  return out;
}

// Must equal the weixin-work form of FingerprintOf, because the same string is used to search the
// others column.
std::string WeiXinWorkKey(const std::string& corp_id, const std::string& agent_id) {
  return "/" + corp_id + "/" + agent_id;
}

}  // namespace

// Id 5 gives "telegram_token_5" whatever the user; id 0 with user "ann" gives
// "telegram_token_ann", the entry for that user's default credential.
std::string TelegramTokenKey(int64_t id, const std::string& user) {
  return id > 0 ? "telegram_token_" + std::to_string(id) : "telegram_token_" + user;
}

// Reads the token from the table, not from its caller, so it must follow the commit. Failures are
// only logged: GetTelegramTokenByCredId can still answer from the database.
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
  // Only the token is cached, not the whole parameters, and it is sealed before it leaves the
  // process.
  auto encrypted = utils::SealSecret(env::RunTimeCmdFlag.CredentialKey, t.AccessToken);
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
  // Fills the entries keyed by credential id; those keyed by user are written when a default
  // credential is saved.
  for (const auto& c : *all) CacheTelegramToken(c.Id, c.User);
}

// An entry that is missing, empty or does not open under the current key falls through to the
// table. The result is not written back to the cache.
Result<std::string> GetTelegramTokenByCredId(int64_t id, const std::string& user) {
  auto cached = utils::GetCacheValueString(TelegramTokenKey(id, user));
  if (cached.ok() && !cached->empty()) {
    auto plain = utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, *cached);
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
  // The user can be empty because an id above 0 decides the key alone.
  return utils::DeleteCacheValue(TelegramTokenKey(id, ""));
}

// An id above 0 refreshes that one credential; otherwise all of the template are cached. Rows that
// cannot be read or decoded are skipped.
void CacheWeiXinWorkCredential(int64_t id) {
  auto rows = GetCreditsByTemplate("weixin-work");
  if (!rows.ok()) {
    log::Error("CacheWeiXinWorkCredential=>", rows.status());
    return;
  }
  auto pool = utils::RdsPool();
  std::optional<utils::RedisHandle> redis;
  // One connection is borrowed for the whole loop; without a pool, redis stays empty and the
  // process map is filled.
  if (pool) redis.emplace(pool->Borrow());
  for (const auto& row : *rows) {
    if (id > 0 && row.Id != id) continue;
    // row is already decrypted, so the sealed text is read again and stored in Redis as it is;
    // RedisEntry opens it with the same key.
    auto stored = GetCreditByIdAndUserWithoutEncrypt(row.User, row.Id);
    if (!stored.ok()) continue;
    WeiXinWorkCache w;
    if (!json::Unmarshal(row.Parameters, &w).ok()) continue;
    std::string key = WeiXinWorkKey(w.CorpId, w.AgentID);
    if (redis) {
      auto r = redis->Command({"SET", key, stored->Parameters});
      log::Info("cache key:", key, " ", r.status());
    } else {
      decryptedWeiXinWorkCredential().Put(key, w);
    }
  }
}

std::optional<WeiXinWorkCache> GetWeiXinWorkFromCache(const std::string& corp_id,
                                                       const std::string& agent_id) {
  std::string key = WeiXinWorkKey(corp_id, agent_id);
  // With a pool Redis alone decides: a miss there does not go on to the process map.
  if (auto pool = utils::RdsPool()) {
    return RedisEntry<WeiXinWorkCache>(*pool, key, [](const std::string& plain) -> Result<WeiXinWorkCache> {
      WeiXinWorkCache w;
      if (Status s = json::Unmarshal(plain, &w); !s.ok()) return s;
      return w;
    });
  }
  return decryptedWeiXinWorkCredential().Find(key);
}

std::optional<WeiXinWorkCache> GetWeiXinWork(const std::string& corp_id, const std::string& agent_id) {
  if (auto cached = GetWeiXinWorkFromCache(corp_id, agent_id)) return cached;
  std::string key = WeiXinWorkKey(corp_id, agent_id);
  // The cache key doubles as the fingerprint, so it finds the row directly, whoever owns it.
  auto c = GetCreditByOthers(key, "weixin-work");
  if (!c.ok()) return std::nullopt;
  WeiXinWorkCache w;
  if (!json::Unmarshal(c->Parameters, &w).ok()) return std::nullopt;
  log::Info("read key:" + key + " from db");
  // Refills the cache for later calls; if that fails, this call still returns the record it
  // decoded.
  CacheWeiXinWorkCredential(c->Id);
  return w;
}

// key is the full "/corp/agent" string, as stored in Others.
void DeleteWeiCinWorkFromCache(const std::string& key) { DeleteEntry(decryptedWeiXinWorkCredential(), key); }

std::string OfficialAccountKey(const std::string& appid) { return "/wx_official_account/" + appid; }

// Works like the WeChat Work fill, but the entry also carries the owner, so the table's sealed
// text cannot be reused and a new one is built.
void CacheWeiXinOfficialAccountCredential(int64_t id) {
  auto rows = GetCreditsByTemplate("weixin-official-account");
  if (!rows.ok()) {
    log::Error("CacheWeiXinOfficialAccountCredential=>", rows.status());
    return;
  }
  auto pool = utils::RdsPool();
  std::optional<utils::RedisHandle> redis;
  if (pool) redis.emplace(pool->Borrow());
  for (const auto& row : *rows) {
    if (id > 0 && row.Id != id) continue;
    // Kept as JSON beside the decoded record, so the Redis entry holds the complete parameters and
    // not just the decoded fields.
    auto params = json::Parse(row.Parameters);
    OfficialAccountCache entry{row.User, {}};
    if (!params.ok() || !json::Unmarshal(row.Parameters, &entry.Account).ok()) continue;
    const std::string key = OfficialAccountKey(entry.Account.AppID);
    if (redis) {
      // The shape has to match what ReadOfficialAccountEntry expects: "user" as text and
      // "parameters" as the object.
      auto text = json::Marshal(json::Json{{"user", row.User}, {"parameters", *params}});
      if (!text.ok()) continue;
      auto sealed = utils::SealSecret(env::RunTimeCmdFlag.CredentialKey, *text);
      if (!sealed.ok()) continue;
      auto r = redis->Command({"SET", key, *sealed});
      log::Info("cache key:", key, " ", r.status());
    } else {
      decryptedWeiXinOfficialAccountCredential().Put(key, entry);
    }
  }
}

std::optional<OfficialAccountCache> GetWeiXinOfficialAccountFromCache(const std::string& appid) {
  const std::string key = OfficialAccountKey(appid);
  if (auto pool = utils::RdsPool()) return RedisEntry<OfficialAccountCache>(*pool, key, ReadOfficialAccountEntry);
  return decryptedWeiXinOfficialAccountCredential().Find(key);
}

std::optional<OfficialAccountCache> GetWeiXinOfficialAccount(const std::string& appid) {
  if (auto cached = GetWeiXinOfficialAccountFromCache(appid)) return cached;
  const std::string key = OfficialAccountKey(appid);
  auto c = GetCreditByOthers(key, "weixin-official-account");
  if (!c.ok()) return std::nullopt;
  // The owner comes from the row, since the parameters are decoded into Account only.
  OfficialAccountCache entry{c->User, {}};
  if (!json::Unmarshal(c->Parameters, &entry.Account).ok()) return std::nullopt;
  log::Info("read key:" + key + " from db");
  CacheWeiXinOfficialAccountCredential(c->Id);
  return entry;
}

// Takes the full key, not the bare appid. UpdateCreditTrans passes the old fingerprint here when
// the appid or template changes.
void DeleteWeiXinOfficialAccountFromCache(const std::string& key) {
  DeleteEntry(decryptedWeiXinOfficialAccountCredential(), key);
}

}  // namespace vireon::models
