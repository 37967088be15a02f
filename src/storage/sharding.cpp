/*
 * Picks the database for a user: a shard name remembered in the key-value store wins, otherwise a
 * hash of the user name selects a shard from the list and the choice is stored. The parsed list is
 * kept as an immutable snapshot behind a shared pointer, filled on first use and dropped when the
 * store is replaced. The mutex covers just the pointer copies and swaps, so store reads and
 * parsing run without it. The shard name found must also be an alias in the database registry.
 */
#include "storage/sharding.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/text.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::storage {

namespace {

struct Cache {
  std::vector<Sharding> list;
  std::map<int64_t, Sharding> by_index;
  std::map<std::string, Sharding, std::less<>> by_name;
};

std::mutex shardingMux;  // guards kv and cache (the pointers, not the objects)
std::shared_ptr<ShardingKv> kv;
std::shared_ptr<const Cache> cache;

// The keys in Redis, through the process's pool.
class RedisKv : public ShardingKv {
 public:
  explicit RedisKv(std::shared_ptr<utils::RedisPool> pool) : pool_(std::move(pool)) {}
  Result<std::string> Get(const std::string& key) override {
    auto v = utils::RedisGetText(*pool_, key);
    // A missing key becomes an empty string, which callers read as "not assigned" or "no list";
    // other errors pass through.
    if (!v.ok() && v.status().IsNotFound()) return std::string();
    return v;
  }
  Status Set(const std::string& key, const std::string& value) override {
    auto h = pool_->Borrow();
    auto r = h.Command({"SET", key, value});
    return r.ok() ? Status() : r.status();
  }

 private:
  std::shared_ptr<utils::RedisPool> pool_;
};

// The installed store, else Redis while its pool exists.
std::shared_ptr<ShardingKv> Kv() {
  {
    std::lock_guard lk(shardingMux);
    if (kv) return kv;
  }
  auto pool = utils::RdsPool();
  if (!pool) return nullptr;
  return std::make_shared<RedisKv>(std::move(pool));
}

std::shared_ptr<const Cache> CurrentCache() {
  // The copied pointer keeps the snapshot alive for its reader even if SetShardingKv resets the
  // cache meanwhile.
  std::lock_guard lk(shardingMux);
  return cache;
}

bool InUse() { return env::RunTimeCmdFlag.EnableSharding && Kv() != nullptr; }

// The shards by index and name, without their DSN.
std::string MapJson(const std::map<int64_t, Sharding>& by_index) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, s] : by_index) j[std::to_string(k)] = {{"Index", s.Index}, {"Name", s.Name}};
  return j.dump();
}

std::string MapJson(const std::map<std::string, Sharding, std::less<>>& by_name) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, s] : by_name) j[k] = {{"Index", s.Index}, {"Name", s.Name}};
  return j.dump();
}

}  // namespace

void SetShardingKv(std::shared_ptr<ShardingKv> store) {
  std::lock_guard lk(shardingMux);
  kv = std::move(store);
  // The cached list came from the previous store, so it goes in the same locked step as the
  // switch.
  cache.reset();
}

std::vector<Sharding> ParseShardingList(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return {};
  json::Json& j = *parsed;
  std::vector<Sharding> out;
  for (auto& e : j) {
    // One element that is not an object discards the whole list, including entries already parsed.
    if (!e.is_object()) return {};
    Sharding s;
    for (auto& [k, v] : e.items()) {
      if (EqualFold(k, "Index") && v.is_number_integer()) s.Index = v.get<int64_t>();
      if (EqualFold(k, "Name") && v.is_string()) s.Name = v.get<std::string>();
      if (EqualFold(k, "DSN") && v.is_string()) s.DSN = v.get<std::string>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Sharding> GetAllShardingDSN() {
  auto store = Kv();
  if (!store || !env::RunTimeCmdFlag.EnableSharding) return {};
  auto v = store->Get("sharding_dsn");
  if (!v.ok() || v->empty()) return {};
  return ParseShardingList(*v);
}

std::vector<Sharding> GetAllShardingDSNCache() {
  if (!InUse()) return {};
  if (auto c = CurrentCache(); c && !c->list.empty()) return c->list;
  // Built outside the lock and swapped in whole.
  auto list = GetAllShardingDSN();
  if (list.empty()) return {};
  auto c = std::make_shared<Cache>();
  c->list = list;
  for (auto& s : list) {
    // With a repeated index or name the later entry replaces the earlier one here, while the list
    // keeps both.
    c->by_index[s.Index] = s;
    c->by_name[s.Name] = s;
  }
  log::Warn("index to sharding db=>", MapJson(c->by_index));
  log::Warn("name to sharding db=>", MapJson(c->by_name));
  {
    std::lock_guard lk(shardingMux);
    // Another thread may have filled the cache during the store read; its snapshot then stays.
    if (!cache || cache->list.empty()) cache = c;
  }
  return list;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  // Bytes are taken as unsigned, since a sign-extended value of 0x80 or above would flip the upper
  // bits of the hash. The multiplication wraps modulo 2^32, and empty input returns the starting
  // value.
  for (unsigned char b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

Result<Database*> GetDBOrmByUser(std::string_view user) {
  auto fallback = [&]() -> Result<Database*> {
    if (Database* d = DefaultDatabase()) return d;
    return Status::Error("default database not registered");
  };
  auto store = Kv();
  if (!store || !env::RunTimeCmdFlag.EnableSharding) return fallback();

  std::string key = "vn_sharding_" + std::string(user);
  auto assigned = store->Get(key);
  std::string name = assigned.ok() ? *assigned : "";
  if (!name.empty()) {
    auto c = CurrentCache();
    if (!c) {
      GetAllShardingDSNCache();
      c = CurrentCache();
    }
    // An assigned name that is not in the cached list sends the user to the default database,
    // leaving the stored assignment as it is.
    if (!c || !c->by_name.count(name)) return fallback();
  } else {
    uint32_t h = Fnv1a32(user);
    auto list = GetAllShardingDSNCache();
    if (list.empty()) return fallback();
    auto c = CurrentCache();
    // The remainder is looked up as an Index, not as a position, so the shards need indexes 0 to
    // size-1. For example "a" hashes to 0xE40C292C, which with 4 shards gives 0; if they were
    // numbered 1 to 4, that user would get the default database and nothing would be stored. The
    // size also changes the remainder, which is why the chosen name is remembered.
    uint32_t idx = h % static_cast<uint32_t>(list.size());
    auto it = c ? c->by_index.find(idx) : decltype(c->by_index.end()){};
    if (!c || it == c->by_index.end()) return fallback();
    name = it->second.Name;
    (void)store->Set(key, name);
  }
  Database* db = GetDatabase(name);
  // An unregistered shard is an error rather than a fallback, so the user's rows are not looked
  // for in the wrong database.
  if (!db) {
    return Status::Error("get sharding db error: user:" + std::string(user) + ", name:" + name +
                         ", err:DataBase alias name `" + name + "` not registered");
  }
  return db;
}

}  // namespace vireon::storage
