/*
 * Toggles a per-key mark and reports which way it went: Open picks the store, and Take flips the
 * mark there, by a Redis script or under a process-wide mutex. While a mark lasts, three Takes on
 * one key answer true, false, true.
 */
#include "models/join_marks.h"

#include <mutex>

#include "utils/cache.h"

namespace vireon::models {
namespace {

std::mutex memory_marks_mu;  // the read and the write of an in-process mark as one step

}  // namespace

Result<JoinMarks> JoinMarks::Open() {
  auto pool = utils::RdsPool();
  if (!pool) return JoinMarks(std::nullopt);
  utils::RedisHandle h = pool->Borrow();
  if (!h.ok()) return h.status();
  return JoinMarks(std::optional<utils::RedisHandle>(std::move(h)));
}

Result<bool> JoinMarks::Take(const std::string& key, int64_t memory_seconds) {
  if (redis_) {
    static constexpr const char* kToggle =
        "if redis.call('GET', KEYS[1]) then redis.call('DEL', KEYS[1]) return 0 end "
        "redis.call('SET', KEYS[1], '1') return 1";
    // Redis runs a script with no other command in between, so two callers cannot both find the
    // key missing. The "1" is the number of keys.
    auto r = redis_->Command({"EVAL", kToggle, "1", key});
    if (!r.ok()) return r.status();
    return r->integer == 1;
  }
  std::lock_guard lock(memory_marks_mu);
  auto v = utils::MemoryCacheGet(key);
  if (v && !utils::ValueText(*v).empty()) {
    utils::MemoryCacheDelete(key);
    return false;
  }
  utils::MemoryCacheSet(key, std::string("1"), memory_seconds);
  return true;
}

}  // namespace vireon::models
