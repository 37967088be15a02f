#pragma once
// The in-process key-value store whose entries expire (the cache facade's store when Redis
// is not in use, and the fast engine's store of runs). It guards itself: every single
// operation is atomic with respect to the others, a sequence of them is not.

#include <any>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/adaptive_mutex.h"

namespace vireon::utils {

// A key-value store whose entries expire. Values are kept unchanged. An expired entry is
// never returned; a clean-up pass frees them every interval: SweepEvery's thread where one
// runs it, else the first write once the interval has passed. Each shard files its keys by
// the second they expire in, so a pass visits only the seconds that have ended and costs what
// expires, not what is held.
class ExpiringCache {
 public:
  // Lifetimes are measured on the process time source's monotonic reading.
  ExpiringCache(int64_t default_lifetime_ms, int64_t cleanup_interval_ms);
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // seconds >= 1: expires after that many seconds; 0: the default lifetime; < 0: never.
  void Set(const std::string& key, std::any value, int64_t seconds);
  std::optional<std::any> Get(const std::string& key) const;
  // The value as T, copied under the lock without copying the std::any (which allocates for
  // anything larger than a pointer); nullopt when missing, expired or of another type.
  template <class T>
  std::optional<T> GetAs(const std::string& key) const {
    std::optional<T> out;
    Visit(key, [&out](const std::any& v) {
      if (const T* p = std::any_cast<T>(&v)) out = *p;
    });
    return out;
  }
  // The value of type T under the key; when it is missing, expired or of another type,
  // make() is stored there first, in the same step under the key's lock. Either way the
  // entry lives `seconds` (as Set counts them) from now.
  template <class T, class Make>
  T GetOrCreate(const std::string& key, int64_t seconds, Make make) {
    T out{};
    Touch(key, seconds, [&](std::any& v) {
      if (T* p = std::any_cast<T>(&v)) {
        out = *p;
        return;
      }
      v = make();
      out = *std::any_cast<T>(&v);
    });
    return out;
  }
  void Delete(const std::string& key);
  size_t Sweep();        // removes the expired entries; answers how many
  size_t Count() const;  // entries held, expired or not
  size_t Filed() const;  // entries filed by their expiry (those that have one)
  // Sweeps every cleanup interval on the process time source until stop is requested, so
  // that expired entries are freed also when nothing is written.
  void SweepEvery(std::stop_token stop);

 private:
  static constexpr size_t kUnfiled = std::numeric_limits<size_t>::max();
  struct Entry {
    std::any value;
    int64_t expires_ms;  // kNever: no expiry
    // Where the entry is filed in its shard's `due`: the second, that second's list and its
    // place in it; kUnfiled when it is not (no expiry).
    int64_t due_s = 0;
    std::vector<std::pair<const std::string, Entry>*>* due_list = nullptr;
    size_t due_slot = kUnfiled;
  };
  using Item = std::pair<const std::string, Entry>;
  // Keys are spread over shards with a lock each, so that tasks of many runs do not queue on
  // one lock; many shards keep each map small, so that a rehash under a shard's lock (the
  // fast engine keeps every node instance for its lifetime) stalls few callers briefly.
  struct alignas(64) Shard {
    mutable AdaptiveMutex mu;
    std::unordered_map<std::string, Entry> items;
    // The entries by the second they expire in (expires_ms in ((s-1)*1000, s*1000]): all of a
    // second's have expired once it has ended. Each filed entry is in exactly one list, by its
    // address in `items` (stable until it is erased; a list stays where it is until its second
    // is swept, which unfiles its entries): a renewed entry moves to its new second
    // and a deleted one leaves its list, so the lists hold no more than the entries do (a
    // flood of fast runs deletes its keys long before their second comes).
    std::map<int64_t, std::vector<Item*>> due;
    // The lists of the seconds filed last: the keys of a moment expire in the few seconds of
    // the few lifetimes in use, and a walk down `due` (cold nodes, one per second held) costs
    // more than the filing itself.
    struct Recent {
      int64_t second = 0;
      std::vector<Item*>* keys = nullptr;
    };
    std::array<Recent, 4> recent{};
    size_t next_recent = 0;
  };
  static constexpr size_t kShards = 256;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  static int64_t Now();
  void Visit(const std::string& key, const std::function<void(const std::any&)>& fn) const;
  void Touch(const std::string& key, int64_t seconds, const std::function<void(std::any&)>& fn);
  int64_t ExpiresAt(int64_t now, int64_t seconds) const;
  void MaybeSweep(int64_t now);
  Shard& ShardOf(const std::string& key) const;
  // Under the shard's lock: File after the entry's expiry was set, Unfile before it is erased.
  static void File(Shard& shard, Item& item);
  static void Unfile(Item& item);
  // The second's list, made when missing.
  static std::vector<Item*>* Filing(Shard& shard, int64_t second);
  size_t SweepAll(int64_t now);

  const int64_t default_lifetime_ms_;
  const int64_t cleanup_interval_ms_;
  std::atomic<int64_t> next_sweep_ms_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace vireon::utils
