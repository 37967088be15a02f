#include "models/fast_app_inst_table.h"

#include <mutex>

#include "models/exec_sql.h"
#include "utils/cache.h"
#include "utils/expiring_cache.h"
#include "utils/logger.h"

namespace vireon::models::detail {

// Its store entry and the run's status entry live as long as it does.
FastRun::FastRun() { charge_.Add(static_cast<int64_t>(sizeof(FastRun)) + 2 * kStoreEntryBytes); }

FastEntry FastRun::Find(const std::string& node, int64_t index, int64_t loop) const {
  const Shard& sh = ShardOf(node);
  std::lock_guard lock(sh.mu);
  return Lookup(sh, node, index, loop);
}

std::vector<FastEntry> FastRun::FindAll(const std::vector<const base::AppData*>& at) const {
  std::vector<FastEntry> out(at.size());
  std::vector<size_t> shard(at.size());
  for (size_t i = 0; i < at.size(); ++i) shard[i] = ShardIndex(at[i]->inst_id);
  for (size_t k = 0; k < kShards; ++k) {
    std::unique_lock lock(shards_[k].mu, std::defer_lock);
    for (size_t i = 0; i < at.size(); ++i) {
      if (shard[i] != k) continue;
      if (!lock.owns_lock()) lock.lock();
      out[i] = Lookup(shards_[k], at[i]->inst_id, at[i]->index, at[i]->loop_index);
    }
  }
  return out;
}

void FastRun::Put(const std::string& node, int64_t index, int64_t loop, FastEntry e) {
  // An instance's place in the maps: a tree node, and the node's entry for its first.
  int64_t delta = e ? e->Bytes() + 64 : 0;
  Shard& sh = ShardOf(node);
  std::unique_lock lock(sh.mu);
  auto [n, first] = sh.nodes.try_emplace(node);
  if (first) delta += 96 + TextBytes(node);
  e.swap(n->second[{index, loop}]);
  // Counted under the lock, which every write of a held entry's version takes.
  if (e) delta -= e->Bytes() + 64;
  lock.unlock();  // the replaced entry goes after the lock is released
  charge_.Add(delta);
}

void FastRun::Update(const FastAppInst& e, std::shared_ptr<const FastAppInst::Version> next) {
  const AppInst& at = e.Fixed();
  Shard& sh = ShardOf(at.NodeId);
  std::unique_lock lock(sh.mu);
  FastEntry held = Lookup(sh, at.NodeId, at.Index, at.LoopIndex);
  const int64_t added = next->Bytes();
  next = e.Replace(std::move(next));
  const bool counted = held.get() == &e;
  lock.unlock();  // the replaced version (and the entry, were it the last hold) goes after it
  if (counted) charge_.Add(added - next->Bytes());
}

std::vector<FastEntry> FastRun::List(const std::string& node) const {
  const Shard& sh = ShardOf(node);
  std::lock_guard lock(sh.mu);
  auto n = sh.nodes.find(node);
  return n == sh.nodes.end() ? std::vector<FastEntry>{} : Indexes(n->second);
}

std::unordered_map<std::string, std::vector<FastEntry>> FastRun::Lists() const {
  std::unordered_map<std::string, std::vector<FastEntry>> out;
  for (const Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (const auto& [node, instances] : sh.nodes) out.emplace(node, Indexes(instances));
  }
  return out;
}

bool FastRun::AnyOf(const std::function<bool(const FastAppInst&)>& test) const {
  for (const Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    for (const auto& [node, instances] : sh.nodes) {
      for (const auto& [at, e] : instances) {
        if (e && test(*e)) return true;
      }
    }
  }
  return false;
}

int64_t FastRun::Loops(const std::string& node, int64_t index) const {
  const Shard& sh = ShardOf(node);
  std::lock_guard lock(sh.mu);
  auto n = sh.nodes.find(node);
  if (n == sh.nodes.end()) return 0;
  int64_t r = 0;
  while (n->second.count({index, r})) ++r;
  return r;
}

bool FastRun::Renew(int64_t now_ms) {
  int64_t last = renewed_ms_.load(std::memory_order_relaxed);
  return now_ms - last >= 1000 && renewed_ms_.compare_exchange_strong(last, now_ms);
}

FastEntry FastRun::Lookup(const Shard& sh, const std::string& node, int64_t index, int64_t loop) {
  auto n = sh.nodes.find(node);
  if (n == sh.nodes.end()) return nullptr;
  auto it = n->second.find({index, loop});
  return it == n->second.end() ? nullptr : it->second;
}

std::vector<FastEntry> FastRun::Indexes(const Instances& instances) {
  std::vector<FastEntry> out;
  for (int64_t i = 0;; ++i) {
    auto it = instances.find({i, 0});
    if (it == instances.end()) return out;
    out.push_back(it->second);
  }
}

namespace {

constexpr std::string_view kFastRunKeyPrefix = "appinsts#";

}  // namespace

std::string FastRunKey(std::string_view execution_uid) {
  std::string key;
  key.reserve(kFastRunKeyPrefix.size() + execution_uid.size());
  key.append(kFastRunKeyPrefix).append(execution_uid);
  return key;
}

namespace {

// The store's hold on a run's table: the table counts in the budget until the store lets go
// (expiry or a drop), whoever holds it afterwards (a reader, the fast execution log).
struct StoredRun {
  std::shared_ptr<FastRun> run = std::make_shared<FastRun>();
  StoredRun() = default;
  StoredRun(const StoredRun&) = delete;
  StoredRun& operator=(const StoredRun&) = delete;
  ~StoredRun() { run->Unstored(); }
};
using Stored = std::shared_ptr<StoredRun>;

}  // namespace

std::shared_ptr<FastRun> FindFastRun(std::string_view execution_uid) {
  // A run's table is looked up several times a call: the key is written into a buffer
  // the thread keeps rather than allocated each time (the lookup calls nothing that comes back).
  thread_local std::string key;
  key.assign(kFastRunKeyPrefix).append(execution_uid);
  auto held = utils::CacheDB().GetAs<Stored>(key);
  return held && *held ? (*held)->run : nullptr;
}

namespace {

// The run's table to write to (run: the one the caller has just found), made when there is
// none; its lifetime in the store is renewed by the writes.
std::shared_ptr<FastRun> WrittenRun(const std::string& uid, std::shared_ptr<FastRun> run) {
  if (!run) run = FindFastRun(uid);
  if (!run || run->Renew(utils::MonotonicMs())) {
    run = utils::CacheDB()
              .GetOrCreate<Stored>(FastRunKey(uid), detail::FastLifetime(),
                                   [] { return std::make_shared<StoredRun>(); })
              ->run;
  }
  return run;
}

}  // namespace

// run: the run's table when the caller has just found it.
void FastPut(const std::string& uid, const std::string& node, int64_t index, int64_t loop,
             FastEntry e, std::shared_ptr<FastRun> run) {
  WrittenRun(uid, std::move(run))->Put(node, index, loop, std::move(e));
}

FastEntry FastFind(const std::string& uid, const std::string& node, int64_t index, int64_t loop) {
  auto run = FindFastRun(uid);
  return run ? run->Find(node, index, loop) : nullptr;
}

void LogFastAdd(const AppInst& r) {
  // The key (FastAppInstKey) written in its parts, not made for the line.
  log::Debug("[", r.ExecutionUid, "] add appinst nodeId:", r.NodeId, ", name:", r.Name,
             ", key:", r.ExecutionUid, "#", r.NodeId, "#", r.Index, "#", r.LoopIndex,
             " in memory ex:", FastLifetime());
}

// A new instance: the entry is made first, so its row names where it goes.
void FastAdd(FastEntry e, std::shared_ptr<FastRun> run) {
  const AppInst& r = e->Fixed();
  LogFastAdd(r);
  FastPut(r.ExecutionUid, r.NodeId, r.Index, r.LoopIndex, std::move(e), std::move(run));
}

void FastUpdate(const std::string& uid, const FastAppInst& e, std::shared_ptr<const FastAppInst::Version> next,
                std::shared_ptr<FastRun> run) {
  WrittenRun(uid, std::move(run))->Update(e, std::move(next));
}

}  // namespace vireon::models::detail
