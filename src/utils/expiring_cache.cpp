/*
 * Stores each entry in a shard picked by the key's hash and files it a second time under the
 * second it expires in. Writers set the expiry and refile the entry under one exclusive lock, then
 * may start a sweep once they have unlocked. Readers take the shared lock and check the expiry
 * themselves, since an expired entry stays in the map until it is swept, deleted or written again.
 * Sweeping takes ended seconds off the front of each shard's ordered lists.
 */
#include "utils/expiring_cache.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "utils/time_source.h"

namespace vireon::utils {

ExpiringCache::ExpiringCache(int64_t default_lifetime_ms, int64_t cleanup_interval_ms)
    : default_lifetime_ms_(default_lifetime_ms),
      cleanup_interval_ms_(cleanup_interval_ms),
      next_sweep_ms_(Now() + cleanup_interval_ms_) {}

int64_t ExpiringCache::Now() { return MonotonicMs(); }

ExpiringCache::Shard& ExpiringCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

int64_t ExpiringCache::ExpiresAt(int64_t now, int64_t seconds) const {
  if (seconds > 0) return now + seconds * 1000;
  if (seconds == 0) return now + default_lifetime_ms_;
  // The largest int64_t, so the readers' comparison with now needs no special case for entries
  // without expiry.
  return kNever;
}

// A miss replaces the remembered seconds in turn. Map nodes do not move, so a returned list
// pointer holds until the sweep erases its second.
std::vector<ExpiringCache::Item*>* ExpiringCache::Filing(Shard& shard, int64_t second) {
  for (Shard::Recent& r : shard.recent) {
    if (r.keys != nullptr && r.second == second) return r.keys;
  }
  Shard::Recent& r = shard.recent[shard.next_recent];
  shard.next_recent = (shard.next_recent + 1) % shard.recent.size();
  r = {second, &shard.due[second]};
  return r.keys;
}

void ExpiringCache::File(Shard& shard, Item& item) {
  Entry& entry = item.second;
  if (entry.expires_ms == kNever) {
    Unfile(item);
    return;
  }
  // Rounded up, so that a second ends no earlier than its entries: expiries from 5001 to 6000 ms
  // all give 6, which is swept from 6000 on.
  const int64_t second = entry.expires_ms <= 0 ? 0 : (entry.expires_ms + 999) / 1000;
  if (entry.due_slot != kUnfiled) {
    if (entry.due_s == second) return;
    Unfile(item);
  }
  std::vector<Item*>* keys = Filing(shard, second);
  entry.due_s = second;
  entry.due_list = keys;
  entry.due_slot = keys->size();
  keys->push_back(&item);
}

// The last of the list takes the entry's place.
void ExpiringCache::Unfile(Item& item) {
  Entry& entry = item.second;
  if (entry.due_slot == kUnfiled) return;
  std::vector<Item*>& keys = *entry.due_list;
  Item* last = keys.back();
  keys[entry.due_slot] = last;
  // When the entry is itself the last, these steps rewrite its own slot and pop_back removes it,
  // so that case needs no branch. An emptied list stays in due until its second is swept, which
  // keeps the pointers in recent valid.
  last->second.due_slot = entry.due_slot;
  keys.pop_back();
  entry.due_list = nullptr;
  entry.due_slot = kUnfiled;
}

// The first write past the interval sweeps every shard; the others go on.
void ExpiringCache::MaybeSweep(int64_t now) {
  int64_t due = next_sweep_ms_.load(std::memory_order_relaxed);
  // Several writers may find the interval over, but the exchange lets one through: it moves the
  // time the others compare with.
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
  File(shard, *it);
  lock.unlock();
  // Called unlocked, because a sweep locks every shard in turn, this one included.
  MaybeSweep(now);
}

void ExpiringCache::Touch(const std::string& key, int64_t seconds,
                          const std::function<void(std::any&)>& fn) {
  const int64_t now = Now();
  const int64_t expires = ExpiresAt(now, seconds);
  std::any expired;  // destroyed after the lock is released
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.items.try_emplace(key, Entry{std::any(), expires});
  // An expired value is taken out first, so fn gets an empty std::any, just as for a new key.
  if (!inserted && now >= it->second.expires_ms) expired.swap(it->second.value);
  it->second.expires_ms = expires;
  File(shard, *it);
  // Runs under the exclusive lock, so fn must not call back into this cache: the other key may
  // share the shard.
  fn(it->second.value);
  lock.unlock();
  MaybeSweep(now);
}

std::optional<std::any> ExpiringCache::Get(const std::string& key) const {
  const Shard& shard = ShardOf(key);
  const int64_t now = Now();
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(key);
  if (it == shard.items.end() || now >= it->second.expires_ms) return std::nullopt;
  return it->second.value;
}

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
  auto it = shard.items.find(key);
  if (it == shard.items.end()) return;
  // The list holds this item's address, so the item must leave it before its node leaves the map.
  Unfile(*it);
  auto gone = shard.items.extract(it);
  lock.unlock();  // the value is destroyed after the lock is released
}

size_t ExpiringCache::Sweep() {
  const int64_t now = Now();
  next_sweep_ms_.store(now + cleanup_interval_ms_);
  return SweepAll(now);
}

void ExpiringCache::SweepEvery(std::stop_token stop) {
  while (SleepFor(std::chrono::milliseconds(cleanup_interval_ms_), stop)) Sweep();
}

// A shard at a time, so that each lock is held for the seconds that ended in one shard; the
// expired values are destroyed after the shard's lock is released.
size_t ExpiringCache::SweepAll(int64_t now) {
  size_t removed = 0;
  std::vector<decltype(Shard::items)::node_type> expired;  // kept across shards
  std::vector<Item*> keys;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    // The map is ordered, so the first second that has not ended stops the pass over this shard.
    while (!shard.due.empty() && shard.due.begin()->first * 1000 <= now) {
      keys.swap(shard.due.begin()->second);
      const int64_t second = shard.due.begin()->first;
      // Remembered pointers to this list are dropped before the erase frees it, or Filing would
      // hand out a dangling one.
      for (Shard::Recent& r : shard.recent) {
        if (r.second == second) r.keys = nullptr;
      }
      shard.due.erase(shard.due.begin());
      // A second's entries have all expired once it has ended: renewed ones moved on.
      for (Item* item : keys) expired.push_back(shard.items.extract(item->first));
      keys.clear();
    }
    lock.unlock();
    removed += expired.size();
    expired.clear();
  }
  return removed;
}

size_t ExpiringCache::Filed() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [second, keys] : shard.due) n += keys.size();
  }
  return n;
}

size_t ExpiringCache::Count() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.items.size();
  }
  return n;
}

}  // namespace vireon::utils
