/*
 * Stores and reads short-lived values by key, in Redis when RdsPool returns a pool and otherwise
 * in the process-wide ExpiringCache. Each of the five operations asks for the pool once and stays
 * with that side to its end, so a value written on one side is not seen through the other. The
 * MemoryCache functions go to the in-process store in either case. Redis holds text, while the
 * in-process store keeps the std::any with its type, which is why the getters differ between the
 * sides.
 */
#include "utils/cache.h"

#include <charconv>
#include <utility>

#include "utils/expiring_cache.h"
#include "utils/logger.h"

namespace vireon::utils {

// any_cast matches the exact stored type, with no conversion, so each type needs its own test:
// int64_t and long long may be different types of the same width. A type not in the list, such as
// short, gives its implementation-defined type name in angle brackets.
std::string ValueText(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* s = std::any_cast<const char*>(&v)) return *s ? *s : "";
  if (auto* s = std::any_cast<std::string_view>(&v)) return std::string(*s);
  if (auto* b = std::any_cast<bool>(&v)) return ValueText(*b);
  if (auto* d = std::any_cast<double>(&v)) return ValueText(*d);
  if (auto* f = std::any_cast<float>(&v)) return ValueText(*f);
  if (auto* i = std::any_cast<int>(&v)) return ValueText(*i);
  if (auto* i = std::any_cast<int64_t>(&v)) return ValueText(*i);
  if (auto* i = std::any_cast<long long>(&v)) return ValueText(*i);
  if (auto* i = std::any_cast<unsigned>(&v)) return ValueText(*i);
  if (auto* i = std::any_cast<uint64_t>(&v)) return ValueText(*i);
  return std::string("<") + v.type().name() + ">";
}

namespace {
constexpr int64_t kDefaultLifetimeMs = 10 * 1000;
// Every second: a pass visits only the seconds that have ended, so a finished run's entries
// are freed about when they expire, not up to an interval later.
constexpr int64_t kCleanupIntervalMs = 1000;
}  // namespace

ExpiringCache& CacheDB() {
  static auto* db = new ExpiringCache(kDefaultLifetimeMs, kCleanupIntervalMs);  // never freed
  return *db;
}

void SweepCacheDB(std::stop_token stop) { CacheDB().SweepEvery(std::move(stop)); }

Status SetCacheValue(const std::string& key, const std::any& value, int64_t seconds) {
  if (auto pool = RdsPool()) {
    log::Debug("[redis] SetCacheValue key:", key);
    auto text = RedisValueText(value);
    // A value that has no text form for Redis is refused before a connection is borrowed.
    if (!text.ok()) return text.status();
    auto h = pool->Borrow();
    if (seconds >= 1) return h.Command({"SET", key, *text, "EX", std::to_string(seconds)}).status();
    // A plain SET also clears a lifetime the key had before.
    return h.Command({"SET", key, *text}).status();
  }
  log::Debug("[memory] SetCacheValue key:", key);
  CacheDB().Set(key, value, seconds);
  return Status();
}

Result<std::any> GetCacheValue(const std::string& key) {
  if (auto pool = RdsPool()) {
    log::Debug("[redis] GetCacheValue key:", key);
    auto r = RedisGetText(*pool, key);
    if (!r.ok()) return r.status();
    return std::any(std::move(r).value());
  }
  log::Debug("[memory] GetCacheValue key:", key);
  auto v = CacheDB().Get(key);
  if (!v) return Status::NotFound("key:" + key + " not found");
  return *v;
}

Result<std::string> GetCacheValueString(const std::string& key) {
  if (auto pool = RdsPool()) {
    log::Debug("[redis] GetCacheValueString key:", key);
    return RedisGetText(*pool, key);
  }
  log::Debug("[memory] GetCacheValueString key:", key);
  auto v = CacheDB().Get(key);
  return v ? ValueText(*v) : std::string();
}

Result<double> GetCacheValueFloat64(const std::string& key) {
  if (auto pool = RdsPool()) {
    log::Debug("[redis] GetCacheValueFloat64 key:", key);
    auto r = RedisGetText(*pool, key);
    if (!r.ok()) return r.status();
    double d = 0;
    const std::string& s = *r;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be a number: for 1.5x the parse stops at x, so p is short of the end and
    // the error reads 1.5x invalid.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return Status::Error(s + " invalid");
    }
    return d;
  }
  log::Debug("[memory] GetCacheValueFloat64 key:", key);
  auto v = CacheDB().Get(key);
  if (v) {
    // Only a stored double counts: an int 3 gives the error 3 invalid, and a missing key gives
    // <nil> invalid.
    if (auto* d = std::any_cast<double>(&*v)) return *d;
  }
  return Status::Error(ValueText(v ? *v : std::any()) + " invalid");
}

Status DeleteCacheValue(const std::string& key) {
  if (auto pool = RdsPool()) {
    log::Debug("[redis] DeleteCacheValue key:", key);
    return pool->Borrow().Command({"DEL", key}).status();
  }
  log::Debug("[memory] DeleteCacheValue key:", key);
  CacheDB().Delete(key);
  return Status();
}

void MemoryCacheSet(const std::string& key, std::any value, int64_t seconds) {
  CacheDB().Set(key, std::move(value), seconds);
}
std::optional<std::any> MemoryCacheGet(const std::string& key) { return CacheDB().Get(key); }
void MemoryCacheDelete(const std::string& key) { CacheDB().Delete(key); }

}  // namespace vireon::utils
