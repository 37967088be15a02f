#pragma once
// Process-wide named maps shared by many tasks: counters, result channels and in-process
// queues. Each guards itself: every single operation is atomic with respect to the others on
// the same map, a sequence of them is not. Nothing here holds a lock while waiting for Redis,
// a channel or a FIFO.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/adaptive_mutex.h"
#include "utils/fifo.h"
#include "utils/result_channel.h"
#include "utils/status.h"

namespace vireon::utils {

// A map by text key spread over shards with a lock each, for the maps many tasks use at once.
template <class V>
class KeyShards {
 public:
  struct alignas(64) Shard {
    AdaptiveMutex mu;
    std::unordered_map<std::string, V> items;
  };
  explicit KeyShards(size_t reserve = 0) {
    for (Shard& shard : shards_) shard.items.reserve(reserve / kShards);
  }
  Shard& Of(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  // Every shard, for the walks over all keys (each shard's lock taken by the walker).
  auto begin() { return shards_.begin(); }
  auto end() { return shards_.end(); }

 private:
  static constexpr size_t kShards = 32;
  std::array<Shard, kShards> shards_;
};

// Named 64-bit counters: in Redis (keys without prefix) while Redis is in use and the
// engine is not "fast", else in process. Missing counters read as 0 on both sides.
class ConcurrentMapInt64 {
 public:
  explicit ConcurrentMapInt64(size_t reserve = 0) : shards_(reserve) {}

  Status Set(const std::string& key, int64_t value, std::string_view engine);
  Result<int64_t> Incr(const std::string& key, std::string_view engine);
  Result<int64_t> Decr(const std::string& key, std::string_view engine);
  Result<int64_t> Get(const std::string& key, std::string_view engine);
  Result<bool> Has(const std::string& key, std::string_view engine);
  Status Remove(const std::string& key, std::string_view engine);

 private:
  Result<int64_t> Add(const std::string& key, int64_t delta, std::string_view engine);

  // Every node run moves two counters: keys are spread over shards so that runs do not queue
  // on one lock.
  KeyShards<int64_t> shards_;
};

// Execution uid to the slot its synchronous caller hears the final status on; always in process
// (controllers/sync_api_calls.h).
class ConcurrentMapChannel {
 public:
  explicit ConcurrentMapChannel(size_t reserve = 0) : shards_(reserve) {}

  Status Set(const std::string& key, std::shared_ptr<TextChannel> channel);
  // nullptr when the key is unknown. Never fails.
  std::shared_ptr<TextChannel> Get(const std::string& key) const;
  Status Remove(const std::string& key);  // does not close the channel

 private:
  // Every synchronous call sets and removes its key: with one lock for all of them, the calls of
  // a busy server queued there, and a holder preempted on a loaded machine held them all.
  mutable KeyShards<std::shared_ptr<TextChannel>> shards_;
};

// Queue id ("engine/name") to its in-process FIFO; always in process.
class ConcurrentMapQueue {
 public:
  explicit ConcurrentMapQueue(size_t reserve = 0) { items_.reserve(reserve); }

  // The FIFO of the id, made empty on first use; the same FIFO for the same id.
  std::shared_ptr<TextFifo> Get(const std::string& id);
  bool Has(const std::string& id) const;
  // The FIFO's ApproxLen (0 when there is none), without a hold on it.
  size_t ApproxLen(const std::string& id) const;
  Status Remove(const std::string& id);  // drops the FIFO with anything still in it

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TextFifo>> items_;
};

inline constexpr size_t kProcessMapSize = 10000;
std::unique_ptr<ConcurrentMapInt64> NewConcurrentMapInt64();
std::unique_ptr<ConcurrentMapQueue> NewConcurrentMapQueue();

// The process-wide instances, made once on first use.
ConcurrentMapInt64& RunningAppInstCMapInt64();
ConcurrentMapInt64& InQueueAppInstCMapInt64();
ConcurrentMapQueue& QueueCMap();

}  // namespace vireon::utils
