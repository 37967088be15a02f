#pragma once
// The fast run's node instances (internal to the execution store): one table per run, kept
// under "appinsts#<uid>" in the process's store, its nodes spread over a few locks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/workflow.h"
#include "models/app_inst.h"
#include "models/fast_budget.h"
#include "utils/adaptive_mutex.h"
#include "utils/time_source.h"

namespace vireon::models::detail {

// Shared; a write replaces its version (FastUpdate), an add of the same instance the entry.
using FastEntry = std::shared_ptr<const FastAppInst>;

// A fast run's node instances, all in one table kept under "appinsts#<uid>" in the
// process's store, whose lifetime every write renews. Each task reads every instance of
// its run: one lookup of the run in the large store, then lookups in a table of a few
// entries, instead of one lookup in the large store per instance.
class FastRun {
 public:
  FastRun();
  FastEntry Find(const std::string& node, int64_t index, int64_t loop) const;
  // The instances of the nodes at their index and loop, null where none; each shard is
  // locked once.
  std::vector<FastEntry> FindAll(const std::vector<const base::AppData*>& at) const;
  void Put(const std::string& node, int64_t index, int64_t loop, FastEntry e);
  // Puts the version in place of the entry's current one; its bytes count while the table
  // holds the entry (one replaced or dropped meanwhile takes it alone). The version replaced
  // goes after the lock is released.
  void Update(const FastAppInst& e, std::shared_ptr<const FastAppInst::Version> next);
  // Loop 0 of the indexes from 0 up to the first one missing.
  std::vector<FastEntry> List(const std::string& node) const;
  // List for every node, one shard at a time.
  std::unordered_map<std::string, std::vector<FastEntry>> Lists() const;
  // Whether any instance, at any index and loop, passes `test`.
  bool AnyOf(const std::function<bool(const FastAppInst&)>& test) const;
  // The loops of an index from 0 up to the first one missing.
  int64_t Loops(const std::string& node, int64_t index) const;

  // Whether the table's lifetime in the store should be renewed: at most once a second, so
  // that the branches of one run do not all queue on the store's lock of its key.
  bool Renew(int64_t now_ms);
  // The bytes it holds, counted in the fast store's budget while the store holds it.
  int64_t Bytes() const { return charge_.Bytes(); }
  // The store let go of it: its bytes leave the budget (its readers may still hold it).
  void Unstored() { charge_.Release(); }

 private:
  using Instances = std::map<std::pair<int64_t, int64_t>, FastEntry>;  // by (index, loop)
  // The branches of one run work on it at once, each on its own node: the nodes are spread
  // over a few locks, so that they do not all queue on one (every instance is read or
  // written several times by its task). A reader of several nodes sees each node whole.
  struct alignas(64) Shard {
    mutable utils::AdaptiveMutex mu;
    std::unordered_map<std::string, Instances> nodes;
  };
  static constexpr size_t kShards = 8;

  static size_t ShardIndex(const std::string& node) { return std::hash<std::string>{}(node) % kShards; }
  const Shard& ShardOf(const std::string& node) const { return shards_[ShardIndex(node)]; }
  Shard& ShardOf(const std::string& node) { return shards_[ShardIndex(node)]; }
  static FastEntry Lookup(const Shard& sh, const std::string& node, int64_t index, int64_t loop);
  static std::vector<FastEntry> Indexes(const Instances& instances);

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> renewed_ms_{utils::MonotonicMs()};
  FastCharge charge_;
};

std::string FastRunKey(std::string_view execution_uid);
// The run's table, null when none is stored.
std::shared_ptr<FastRun> FindFastRun(std::string_view execution_uid);
// run: the run's table when the caller has just found it.
void FastPut(const std::string& uid, const std::string& node, int64_t index, int64_t loop,
             FastEntry e, std::shared_ptr<FastRun> run = nullptr);
FastEntry FastFind(const std::string& uid, const std::string& node, int64_t index, int64_t loop);
// Stores a new instance under the place its row names (logged at debug level: LogFastAdd); run
// as for FastPut.
void FastAdd(FastEntry e, std::shared_ptr<FastRun> run = nullptr);
void LogFastAdd(const AppInst& row);
// A write of an instance found in the run's table (run, when the caller has just found it):
// the version replaces the current one in place, and the table's lifetime is renewed as a put
// renews it.
void FastUpdate(const std::string& uid, const FastAppInst& e, std::shared_ptr<const FastAppInst::Version> next,
                std::shared_ptr<FastRun> run = nullptr);

}  // namespace vireon::models::detail
