#pragma once
// In-process containers shared by many tasks. Each guards itself: every single operation
// is atomic with respect to the others on the same container, a sequence of them is not.
// Nothing here holds a lock while waiting for Redis, a channel or a FIFO.

#include <pthread.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/redis_pool.h"
#include "utils/status.h"

namespace vireon::utils {

namespace detail {
// Sleeps while word holds value, at most for timeout when it is not negative; spurious returns
// are possible. Wakes up to count sleepers of word.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout);
void FutexWake(std::atomic<uint32_t>& word, int count);
}  // namespace detail

// A mutex for sections of a few hundred nanoseconds that many threads enter at once: it
// spins briefly before it sleeps, so a short wait costs no system call and no wake-up.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }
  // Readers take it alone too, so that it can stand where a reader-writer lock guarded a few
  // hash lookups: such a lock's two atomic steps and its wake-up rules cost more than sharing
  // the section saves.
  void lock_shared() { lock(); }
  void unlock_shared() { unlock(); }

 private:
  pthread_mutex_t mu_;
};

inline constexpr std::string_view kEngineFast = "fast";
inline constexpr std::string_view kEngineStandard = "standard";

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

// A key-value store whose entries expire. Values are kept unchanged. An expired entry is
// never returned; a clean-up pass, run by writes once the interval has passed, frees them.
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

 private:
  struct Entry {
    std::any value;
    int64_t expires_ms;  // kNever: no expiry
  };
  // Keys are spread over shards with a lock each, so that tasks of many runs do not queue on
  // one lock; many shards keep each map small, so that a rehash under a shard's lock (the
  // fast engine keeps every node instance for its lifetime) stalls few callers briefly.
  struct alignas(64) Shard {
    mutable AdaptiveMutex mu;
    std::unordered_map<std::string, Entry> items;
  };
  static constexpr size_t kShards = 256;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  static int64_t Now();
  void Visit(const std::string& key, const std::function<void(const std::any&)>& fn) const;
  void Touch(const std::string& key, int64_t seconds, const std::function<void(std::any&)>& fn);
  int64_t ExpiresAt(int64_t now, int64_t seconds) const;
  void MaybeSweep(int64_t now);
  Shard& ShardOf(const std::string& key) const;
  size_t SweepAll(int64_t now);

  const int64_t default_lifetime_ms_;
  const int64_t cleanup_interval_ms_;
  std::atomic<int64_t> next_sweep_ms_;
  mutable std::array<Shard, kShards> shards_;
};

// Unbounded first-in first-out queue, safe for any number of producers and consumers.
template <class T>
class Fifo {
 public:
  void Enqueue(T v) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
      size_.store(items_.size(), std::memory_order_relaxed);
      wake = waiting_ > 0;
      if (wake) event_.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) detail::FutexWake(event_, 1);
  }

  // Fails at once (nullopt) on an empty queue.
  std::optional<T> TryDequeue() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for the next element until the stop is requested or the time-out passes.
  std::optional<T> Dequeue(std::stop_token stop,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) {
    // A short spin first: a consumer that does not sleep spares its producer the wake-up,
    // which costs more than the element itself. One consumer spins at a time: the others
    // sleep at once, or idle consumers would burn the cores the busy ones need.
    if (spinning_.exchange(true, std::memory_order_acquire) == false) {
      for (int i = 0; i < kSpins && size_.load(std::memory_order_relaxed) == 0; ++i) Pause();
      spinning_.store(false, std::memory_order_release);
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == std::chrono::milliseconds::max();
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
    std::optional<std::stop_callback<WakeAll>> on_stop;
    std::unique_lock lock(mu_);
    while (items_.empty()) {
      if (stop.stop_requested()) return std::nullopt;
      std::chrono::nanoseconds left{-1};  // none: no time limit
      if (!forever) {
        left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
      }
      if (!on_stop && stop.stop_possible()) {
        lock.unlock();
        on_stop.emplace(stop, WakeAll{this});
        lock.lock();
        continue;
      }
      // Read under the lock: an element pushed after it changes the word, so the sleep below
      // ends at once or is woken.
      const uint32_t seen = event_.load(std::memory_order_relaxed);
      ++waiting_;
      lock.unlock();
      detail::FutexWait(event_, seen, left);
      lock.lock();
      --waiting_;
    }
    return TakeLocked();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    return v;
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  static constexpr int kSpins = 2000;

  struct WakeAll {
    Fifo* fifo;
    void operator()() const {
      fifo->event_.fetch_add(1);
      detail::FutexWake(fifo->event_, std::numeric_limits<int>::max());
    }
  };

  mutable AdaptiveMutex mu_;  // every producer and consumer of a busy queue passes here
  std::atomic<size_t> size_{0};  // a lock-free hint for the spin only
  std::atomic<bool> spinning_{false};
  // Sleeping consumers wait on this word, which a push moves while any waits: a futex of its
  // own rather than a condition variable, whose inner mutex every push and every woken
  // consumer took once more.
  std::atomic<uint32_t> event_{0};
  std::deque<T> items_;
  int waiting_ = 0;
};

using TextFifo = Fifo<std::string>;
// The channel on which a synchronous caller waits for the result of an execution.
using TextChannel = Fifo<std::string>;

// A double-ended FIFO on a ring whose capacity is a power of two: it doubles when full
// and halves when sparse (2 <= length < capacity / 4), so it never shrinks below 8.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Queue& Init() {
    std::unique_lock lock(mu_);
    rep_.assign(1, T{});
    front_ = back_ = length_ = 0;
    return *this;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return length_;
  }
  size_t Capacity() const {
    std::shared_lock lock(mu_);
    return rep_.size();
  }

  void PushBack(T v) {
    std::unique_lock lock(mu_);
    if (rep_.empty()) rep_.assign(1, T{});          // lazyInit
    if (length_ == rep_.size()) Resize(rep_.size() * 2);  // lazyGrow
    rep_[back_] = std::move(v);
    back_ = Inc(back_);
    ++length_;
  }

  std::optional<T> PopFront() {
    std::unique_lock lock(mu_);
    if (length_ == 0) return std::nullopt;
    std::optional<T> v(std::move(rep_[front_]));
    rep_[front_] = T{};
    front_ = Inc(front_);
    --length_;
    if (length_ >= 2 && length_ < rep_.size() / 4) Resize(rep_.size() / 2);  // lazyShrink
    return v;
  }

  // "[" elements front to back, separated by one space, "]".
  std::string String() const {
    std::shared_lock lock(mu_);
    std::string out = "[";
    for (size_t i = 0; i < length_; ++i) {
      if (i) out += ' ';
      out += ValueText(rep_[(front_ + i) & (rep_.size() - 1)]);
    }
    return out + "]";
  }

  // A copy of all ring slots in slot order (free slots empty), and where the queue starts.
  std::vector<T> AllElements() const {
    std::shared_lock lock(mu_);
    return rep_;
  }
  size_t Front() const {
    std::shared_lock lock(mu_);
    return front_;
  }

 private:
  size_t Inc(size_t i) const { return (i + 1) & (rep_.size() - 1); }
  void Resize(size_t n) {
    std::vector<T> next(n);
    for (size_t i = 0; i < length_; ++i) next[i] = std::move(rep_[(front_ + i) & (rep_.size() - 1)]);
    rep_ = std::move(next);
    front_ = 0;
    back_ = length_ & (n - 1);
  }

  mutable std::shared_mutex mu_;
  std::vector<T> rep_;
  size_t front_ = 0, back_ = 0, length_ = 0;
};

// Named 64-bit counters: in Redis (keys without prefix) while Redis is in use and the
// engine is not "fast", else in process. Missing counters read as 0 on both sides.
class ConcurrentMapInt64 {
 public:
  explicit ConcurrentMapInt64(size_t reserve = 0) {
    for (Shard& shard : shards_) shard.items.reserve(reserve / kShards);
  }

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
  struct alignas(64) Shard {
    AdaptiveMutex mu;
    std::unordered_map<std::string, int64_t> items;
  };
  static constexpr size_t kShards = 32;
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// Execution uid to the channel its synchronous caller waits on; always in process.
class ConcurrentMapChannel {
 public:
  explicit ConcurrentMapChannel(size_t reserve = 0) { items_.reserve(reserve); }

  Status Set(const std::string& key, std::shared_ptr<TextChannel> channel);
  // nullptr when the key is unknown. Never fails.
  std::shared_ptr<TextChannel> Get(const std::string& key) const;
  Status Remove(const std::string& key);  // does not close the channel

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TextChannel>> items_;
};

// Queue id ("engine/name") to its in-process FIFO; always in process.
class ConcurrentMapQueue {
 public:
  explicit ConcurrentMapQueue(size_t reserve = 0) { items_.reserve(reserve); }

  // The FIFO of the id, made empty on first use; the same FIFO for the same id.
  std::shared_ptr<TextFifo> Get(const std::string& id);
  bool Has(const std::string& id) const;
  Status Remove(const std::string& id);  // drops the FIFO with anything still in it

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TextFifo>> items_;
};

inline constexpr size_t kProcessMapSize = 10000;
std::unique_ptr<ConcurrentMapInt64> NewConcurrentMapInt64();
std::unique_ptr<ConcurrentMapChannel> NewConcurrentMapChannel();
std::unique_ptr<ConcurrentMapQueue> NewConcurrentMapQueue();

// The process-wide instances, made once on first use.
ConcurrentMapInt64& RunningAppInstCMapInt64();
ConcurrentMapInt64& InQueueAppInstCMapInt64();
ConcurrentMapChannel& FastExecutionMapChannel();
ConcurrentMapQueue& QueueCMap();

}  // namespace vireon::utils
