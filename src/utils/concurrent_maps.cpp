/*
 * Implements maps shared by many threads: counters, channels and FIFOs found by text key. Counters
 * go to Redis or to the shards, a choice CounterPool makes anew on each call, so calls for one
 * counter must pass the same engine to meet the same value. Counters and channels lock only the
 * shard their key hashes to, while the queues share one reader-writer lock. Channels and FIFOs are
 * handed out as shared_ptr, so a holder can go on using one after its key is removed.
 */
#include "utils/concurrent_maps.h"

#include <charconv>
#include <mutex>

#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/vocabulary.h"

namespace vireon::utils {

// ---- ConcurrentMapInt64 ----

namespace {

// The pool to use for a counter operation, or nullptr for the in-process side.
std::shared_ptr<RedisPool> CounterPool(std::string_view engine) {
  if (engine == kEngineFast) return nullptr;
  return RdsPool();
}

// A nil reply, the answer to GET on a missing key, reads as 0. Text must be an integer to its last
// character: 42 gives 42, while 42x leaves p before the end and is an error.
Result<int64_t> ParseCounter(const std::string& key, const RedisReply& r) {
  if (r.IsNil()) return int64_t{0};
  if (r.type == RedisReply::Type::kInteger) return r.integer;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
  if (ec != std::errc() || p != r.str.data() + r.str.size() || r.str.empty()) {
    return Status::Error("counter " + key + " is not an integer: " + r.str);
  }
  return v;
}

}  // namespace

Status ConcurrentMapInt64::Set(const std::string& key, int64_t value, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    return h.Command({"SET", key, std::to_string(value)}).status();
  }
  auto& shard = shards_.Of(key);
  std::unique_lock lock(shard.mu);
  shard.items[key] = value;
  return Status();
}

Result<int64_t> ConcurrentMapInt64::Add(const std::string& key, int64_t delta,
                                        std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    // Redis moves by exactly one here whatever the size of delta, so Add fits only the 1 and -1
    // that Incr and Decr pass.
    auto r = h.Command({delta > 0 ? "INCR" : "DECR", key});
    if (!r.ok()) return r.status();
    return r->integer;
  }
  auto& shard = shards_.Of(key);
  std::unique_lock lock(shard.mu);
  return shard.items[key] += delta;  // a missing counter starts at 0
}

Result<int64_t> ConcurrentMapInt64::Incr(const std::string& key, std::string_view engine) {
  return Add(key, 1, engine);
}

Result<int64_t> ConcurrentMapInt64::Decr(const std::string& key, std::string_view engine) {
  return Add(key, -1, engine);
}

Result<int64_t> ConcurrentMapInt64::Get(const std::string& key, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    auto r = h.Command({"GET", key});
    if (!r.ok()) return r.status();
    return ParseCounter(key, *r);
  }
  auto& shard = shards_.Of(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(key);
  // Looked up with find, not operator[]: reading an unknown counter must not create it, or Has
  // would then report it.
  return it == shard.items.end() ? 0 : it->second;
}

Result<bool> ConcurrentMapInt64::Has(const std::string& key, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    auto r = h.Command({"EXISTS", key});
    if (!r.ok()) return r.status();
    return r->integer > 0;
  }
  auto& shard = shards_.Of(key);
  std::shared_lock lock(shard.mu);
  return shard.items.count(key) > 0;
}

Status ConcurrentMapInt64::Remove(const std::string& key, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    return h.Command({"DEL", key}).status();
  }
  auto& shard = shards_.Of(key);
  std::unique_lock lock(shard.mu);
  shard.items.erase(key);
  return Status();
}

// ---- ConcurrentMapChannel ----

Status ConcurrentMapChannel::Set(const std::string& key, std::shared_ptr<TextChannel> channel) {
  {
    auto& shard = shards_.Of(key);
    std::unique_lock lock(shard.mu);
    shard.items[key] = std::move(channel);
  }
  // Logged outside the block so that the shard is not held meanwhile.
  log::Debug("[ConcurrentMapChannel] Set key:", key);
  return Status();
}

std::shared_ptr<TextChannel> ConcurrentMapChannel::Get(const std::string& key) const {
  auto& shard = shards_.Of(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.items.find(key);
  return it == shard.items.end() ? nullptr : it->second;
}

Status ConcurrentMapChannel::Remove(const std::string& key) {
  std::shared_ptr<TextChannel> removed;  // released after the lock
  {
    auto& shard = shards_.Of(key);
    std::unique_lock lock(shard.mu);
    if (auto it = shard.items.find(key); it != shard.items.end()) {
      // Moved out first so that erase frees only the map node; if this was the last reference, the
      // channel is destroyed when removed goes out of scope.
      removed = std::move(it->second);
      shard.items.erase(it);
    }
  }
  log::Debug("[ConcurrentMapChannel] Remove key:", key);
  return Status();
}

// ---- ConcurrentMapQueue ----

std::shared_ptr<TextFifo> ConcurrentMapQueue::Get(const std::string& id) {
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the FIFO between the two locks, so the slot is looked up again
  // and filled only when empty; both callers then get the same FIFO.
  auto& slot = items_[id];
  if (!slot) slot = std::make_shared<TextFifo>();
  return slot;
}

size_t ConcurrentMapQueue::ApproxLen(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? 0 : it->second->ApproxLen();
}

bool ConcurrentMapQueue::Has(const std::string& id) const {
  std::shared_lock lock(mu_);
  return items_.count(id) > 0;
}

Status ConcurrentMapQueue::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  // Callers that still hold the FIFO keep it, but a later Get makes a new one.
  items_.erase(id);
  return Status();
}

// ---- process-wide instances ----

std::unique_ptr<ConcurrentMapInt64> NewConcurrentMapInt64() {
  // The size is spread over the shards: 10000 / 32 reserves room for 312 keys in each.
  return std::make_unique<ConcurrentMapInt64>(kProcessMapSize);
}
std::unique_ptr<ConcurrentMapQueue> NewConcurrentMapQueue() {
  return std::make_unique<ConcurrentMapQueue>(kProcessMapSize);
}

ConcurrentMapInt64& RunningAppInstCMapInt64() {
  static auto* m = NewConcurrentMapInt64().release();  // lives as long as the process
  return *m;
}
ConcurrentMapInt64& InQueueAppInstCMapInt64() {
  static auto* m = NewConcurrentMapInt64().release();
  return *m;
}
ConcurrentMapQueue& QueueCMap() {
  static auto* m = NewConcurrentMapQueue().release();
  return *m;
}

}  // namespace vireon::utils
