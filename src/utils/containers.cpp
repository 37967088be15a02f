/*
 * Implements futex waiting, a text form for std::any, a sharded cache whose entries expire, and
 * maps of counters, channels and FIFOs by text key. Set and Touch start a sweep of the cache when
 * one is due and Sweep does it on request, while reads only skip entries that have expired.
 * Counters live in Redis or in process, as CounterPool decides on each call. The shared instances
 * at the end are made on first use and never destroyed.
 */
#include "utils/containers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "utils/logger.h"
#include "utils/time_source.h"

namespace vireon::utils {

namespace detail {

// The kernel reads the word as a plain 32-bit integer, so the atomic must have that size and no
// lock beside it.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Sleeps only if word still holds value when the kernel checks it, which closes the gap between
// the caller's last look and the sleep. It also returns on a timeout or a signal without saying
// which, so the caller must look at word again. A negative timeout leaves limit null and waits
// without end.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout) {
  timespec ts{};
  const timespec* limit = nullptr;
  if (timeout >= std::chrono::nanoseconds::zero()) {
    // 1.5 s becomes tv_sec 1 and tv_nsec 500000000; the kernel requires tv_nsec to be below one
    // second.
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    limit = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, limit,
            nullptr, 0);
}

// Wakes at most count waiters, and only threads of this process, as both calls use the private
// form. The word must be changed before the wake, or a waiter that looks again finds the old value
// and goes back to sleep.
void FutexWake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace detail

// Tests for the exact type held, since any_cast does not convert; a null const char* gives an
// empty text.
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

// ---- ExpiringCache ----

ExpiringCache::ExpiringCache(int64_t default_lifetime_ms, int64_t cleanup_interval_ms)
    : default_lifetime_ms_(default_lifetime_ms),
      cleanup_interval_ms_(cleanup_interval_ms),
      next_sweep_ms_(Now() + cleanup_interval_ms_) {}

int64_t ExpiringCache::Now() { return MonotonicMs(); }

ExpiringCache::Shard& ExpiringCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// At now 5000, 3 seconds give 8000, and 0 seconds with a default of 10000 ms give 15000; a
// negative count gives kNever. An entry is dead from that very millisecond on, as the readers and
// the sweep test now >= expires_ms.
int64_t ExpiringCache::ExpiresAt(int64_t now, int64_t seconds) const {
  if (seconds > 0) return now + seconds * 1000;
  if (seconds == 0) return now + default_lifetime_ms_;
  return kNever;
}

// The first write past the interval sweeps every shard; the others go on.
void ExpiringCache::MaybeSweep(int64_t now) {
  int64_t due = next_sweep_ms_.load(std::memory_order_relaxed);
  // Writers that see the same due time race on this exchange and one wins, since it moves the time
  // on: due 1000 at now 1500 with an interval of 1000 becomes 2500.
  if (now >= due && next_sweep_ms_.compare_exchange_strong(due, now + cleanup_interval_ms_)) {
    SweepAll(now);
  }
}

void ExpiringCache::Set(const std::string& key, std::any value, int64_t seconds) {
  const int64_t now = Now();
  const int64_t expires = ExpiresAt(now, seconds);
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.items.try_emplace(key, Entry{std::any(), expires});
  // The old value is destroyed after the lock is released.
  value.swap(it->second.value);
  it->second.expires_ms = expires;
  // SweepAll locks every shard, this one included, so the lock must be released first.
  lock.unlock();
  MaybeSweep(now);
}

// Edits a value in place and renews its lifetime. fn gets an empty std::any when the key is new or
// had expired. It runs under the shard's exclusive lock, so it must be short and must not call
// this cache, which could lock the same shard again.
void ExpiringCache::Touch(const std::string& key, int64_t seconds,
                          const std::function<void(std::any&)>& fn) {
  const int64_t now = Now();
  const int64_t expires = ExpiresAt(now, seconds);
  std::any expired;  // destroyed after the lock is released
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.items.try_emplace(key, Entry{std::any(), expires});
  if (!inserted && now >= it->second.expires_ms) expired.swap(it->second.value);
  it->second.expires_ms = expires;
  fn(it->second.value);
  lock.unlock();
  MaybeSweep(now);
}

std::optional<std::any> ExpiringCache::Get(const std::string& key) const {
  const Shard& shard = ShardOf(key);
  const int64_t now = Now();
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(key);
  // The lock is a shared one, so an expired entry is only reported as missing and left for a sweep
  // or a later write.
  if (it == shard.items.end() || now >= it->second.expires_ms) return std::nullopt;
  return it->second.value;
}

// Like Get but without the copy: fn sees the stored value under the shard's lock, must not keep
// the reference and is not called for a missing or expired key.
void ExpiringCache::Visit(const std::string& key,
                          const std::function<void(const std::any&)>& fn) const {
  const Shard& shard = ShardOf(key);
  const int64_t now = Now();
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(key);
  if (it != shard.items.end() && now < it->second.expires_ms) fn(it->second.value);
}

void ExpiringCache::Delete(const std::string& key) {
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  shard.items.erase(key);
}

size_t ExpiringCache::Sweep() {
  const int64_t now = Now();
  // Moves the due time on first, so that writers do not start another sweep right behind this one.
  next_sweep_ms_.store(now + cleanup_interval_ms_);
  return SweepAll(now);
}

size_t ExpiringCache::SweepAll(int64_t now) {
  size_t removed = 0;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    removed += std::erase_if(shard.items,
                             [now](const auto& kv) { return now >= kv.second.expires_ms; });
  }
  return removed;
}

// Counts expired entries not yet swept too, and takes the shards one after another, so under
// writes the sum need not match any single moment.
size_t ExpiringCache::Count() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.items.size();
  }
  return n;
}

// ---- ConcurrentMapInt64 ----

namespace {

// The pool to use for a counter operation, or nullptr for the in-process side.
std::shared_ptr<RedisPool> CounterPool(std::string_view engine) {
  if (engine == kEngineFast) return nullptr;
  return RdsPool();
}

// GET on a missing key gives nil, read as 0. from_chars stops at the first character that does not
// fit, so 7a is refused because p is not at the end.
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
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  shard.items[key] = value;
  return Status();
}

Result<int64_t> ConcurrentMapInt64::Add(const std::string& key, int64_t delta,
                                        std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    // The size of delta does not reach Redis, where both commands move by one; Incr and Decr pass
    // 1 and -1.
    auto r = h.Command({delta > 0 ? "INCR" : "DECR", key});
    if (!r.ok()) return r.status();
    return r->integer;
  }
  Shard& shard = ShardOf(key);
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
  Shard& shard = ShardOf(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(key);
  return it == shard.items.end() ? 0 : it->second;
}

Result<bool> ConcurrentMapInt64::Has(const std::string& key, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    auto r = h.Command({"EXISTS", key});
    if (!r.ok()) return r.status();
    return r->integer > 0;
  }
  Shard& shard = ShardOf(key);
  std::shared_lock lock(shard.mu);
  return shard.items.count(key) > 0;
}

Status ConcurrentMapInt64::Remove(const std::string& key, std::string_view engine) {
  if (auto pool = CounterPool(engine)) {
    auto h = pool->Borrow();
    return h.Command({"DEL", key}).status();
  }
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  shard.items.erase(key);
  return Status();
}

// ---- ConcurrentMapChannel ----

Status ConcurrentMapChannel::Set(const std::string& key, std::shared_ptr<TextChannel> channel) {
  {
    std::unique_lock lock(mu_);
    items_[key] = std::move(channel);
  }
  log::Debug("[ConcurrentMapChannel] Set key:", key);
  return Status();
}

std::shared_ptr<TextChannel> ConcurrentMapChannel::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  // The copy of the shared_ptr keeps the channel alive for the caller even if Remove runs next.
  return it == items_.end() ? nullptr : it->second;
}

Status ConcurrentMapChannel::Remove(const std::string& key) {
  {
    std::unique_lock lock(mu_);
    items_.erase(key);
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
  auto& slot = items_[id];
  // The slot is empty only if no other thread made the FIFO between the two locks.
  if (!slot) slot = std::make_shared<TextFifo>();
  return slot;
}

bool ConcurrentMapQueue::Has(const std::string& id) const {
  std::shared_lock lock(mu_);
  return items_.count(id) > 0;
}

Status ConcurrentMapQueue::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  // A FIFO still held elsewhere lives on, but the next Get for this id makes a fresh one.
  items_.erase(id);
  return Status();
}

// ---- process-wide instances ----

std::unique_ptr<ConcurrentMapInt64> NewConcurrentMapInt64() {
  return std::make_unique<ConcurrentMapInt64>(kProcessMapSize);
}
std::unique_ptr<ConcurrentMapChannel> NewConcurrentMapChannel() {
  return std::make_unique<ConcurrentMapChannel>(kProcessMapSize);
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
ConcurrentMapChannel& FastExecutionMapChannel() {
  static auto* m = NewConcurrentMapChannel().release();
  return *m;
}
ConcurrentMapQueue& QueueCMap() {
  static auto* m = NewConcurrentMapQueue().release();
  return *m;
}

}  // namespace vireon::utils
