#pragma once
// Short-lived shared values behind five operations that hide where they live: in Redis
// while Redis is in use (read once per call), else in the process-wide store cacheDB.
// Lifetimes are whole seconds: >= 1 expires after that many; 0 never expires in Redis and
// lives the default 10 seconds in process; negative never expires on either side.

#include <any>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "utils/redis_pool.h"
#include "utils/status.h"

namespace vireon::utils {

class ExpiringCache;

// The process-wide in-process store (default lifetime 10 s, clean-up every 300 s), made
// exactly once on first use.
ExpiringCache& CacheDB();
// Sweeps CacheDB every clean-up interval until stop is requested (the server runs it).
void SweepCacheDB(std::stop_token stop);

// Values for Redis must be texts, numbers or booleans; anything else is refused there.
Status SetCacheValue(const std::string& key, const std::any& value, int64_t seconds);
// Redis: the value as text, a missing key is an error. In process: the stored value, or
// the error "key:<key> not found".
Result<std::any> GetCacheValue(const std::string& key);
// Redis: a missing key is an error. In process: the value as text, "" when missing.
Result<std::string> GetCacheValueString(const std::string& key);
// Redis: the text parsed as a number. In process: the stored double, else the error
// "<value> invalid".
Result<double> GetCacheValueFloat64(const std::string& key);
Status DeleteCacheValue(const std::string& key);

// The in-process store directly, whether or not Redis is in use.
void MemoryCacheSet(const std::string& key, std::any value, int64_t seconds);
std::optional<std::any> MemoryCacheGet(const std::string& key);
void MemoryCacheDelete(const std::string& key);

// The default text form of a value: texts unchanged, numbers in decimal (doubles in their
// shortest form), booleans as true/false, an empty value as "<nil>".
std::string ValueText(const std::any& v);
inline std::string ValueText(const std::string& v) { return v; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string ValueText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return RedisNumberText(static_cast<double>(v));
  } else {
    return std::to_string(v);
  }
}

}  // namespace vireon::utils
