#pragma once
// Per-user shard routing. The shard list lives under the Redis key "sharding_dsn" (kept
// by the operator); a user is assigned once by hashing the name and the assignment is
// remembered under "vn_sharding_<user>". Without Redis or with sharding off every user
// is served by the default database.
//
// Thread-safety: every function may be called from any thread; the caches are replaced
// whole under one mutex, so readers see either the empty cache or a complete one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::storage {

class Database;

struct Sharding {
  int64_t Index = 0;
  std::string Name;
  std::string DSN;  // holds a password: never logged
};

// The keys the routing reads and writes. By default they are read from Redis while the
// pool RdsPool exists; tests may install a store of their own. Get answers "" for a
// missing key.
class ShardingKv {
 public:
  virtual ~ShardingKv() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Set(const std::string& key, const std::string& value) = 0;
};

// Installs a store in place of Redis, or removes it (nullptr: back to RdsPool). Also
// empties the caches.
void SetShardingKv(std::shared_ptr<ShardingKv> kv);

// A JSON array of {"Index","Name","DSN"} objects, keys matched without regard to case;
// anything else gives an empty list, a field of the wrong type stays at its zero value.
std::vector<Sharding> ParseShardingList(std::string_view json);

// The list in the store now; empty without a store, with EnableSharding off, or when the
// key is missing, empty or unreadable.
std::vector<Sharding> GetAllShardingDSN();
// The cached list; read from the store while the cache is empty.
std::vector<Sharding> GetAllShardingDSNCache();

// 32-bit FNV-1a of the bytes.
uint32_t Fnv1a32(std::string_view data);

// The database that holds this user's rows; the caller does not close it.
Result<Database*> GetDBOrmByUser(std::string_view user);

}  // namespace vireon::storage
