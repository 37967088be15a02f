/*
 * Keeps parsed node-instance descriptions in memory, spread by run id over shards that each have
 * their own mutex. Lookups compare the whole stored text before they answer, and a miss in
 * DecodeInstance parses the text and may keep the result. Readings are handed out as shared
 * pointers to const data, so they outlive their entry. Parsing happens outside the locks.
 */
#include "models/decoded_instances.h"

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "utils/json.h"

namespace vireon::models::detail {
namespace {

// Runs kept per shard: the live runs of a busy process and the recent waiting ones. A run's
// readings are a few kilobytes per instance.
constexpr size_t kShards = 16;
// With 16 shards this allows 1024 runs in all, but a crowded shard drops runs even while others
// have room.
constexpr size_t kRunsPerShard = 64;

// Node "n1" with index 0 and loop index 2 gives "n1#0#2". The numbers come last and hold no '#',
// so a '#' inside a node id cannot make two instances collide.
std::string InstanceKey(const std::string& node_id, int64_t index, int64_t loop_index) {
  std::string k;
  k.reserve(node_id.size() + 24);
  k.append(node_id).push_back('#');
  k.append(std::to_string(index)).push_back('#');
  k.append(std::to_string(loop_index));
  return k;
}

struct Reading {
  std::string text;
  DecodedApp app;
};

// mu guards both runs and order, which change together when a run is added.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, std::unordered_map<std::string, Reading>> runs;
  std::deque<std::string> order;  // runs by their first reading, oldest first (may name dropped ones)
};

std::array<Shard, kShards>& Shards() {
  static std::array<Shard, kShards> shards;
  return shards;
}

Shard& ShardOf(const std::string& uid) { return Shards()[std::hash<std::string>{}(uid) % kShards]; }

void Keep(const std::string& uid, const std::string& node_id, int64_t index, int64_t loop_index, std::string text,
          DecodedApp app) {
  Shard& s = ShardOf(uid);
  std::string key = InstanceKey(node_id, index, loop_index);
  // Declared before the guard because locals are destroyed in reverse order; below it, a large
  // reading would be freed while the shard is locked.
  DecodedApp old;  // released outside the lock
  std::lock_guard lock(s.mu);
  auto [run, added] = s.runs.try_emplace(uid);
  if (added) {
    s.order.push_back(uid);
    while (s.runs.size() > kRunsPerShard && !s.order.empty()) {
      // Age counts from the run's first reading, not its last use. The front may be an old name of
      // the run just added, dropped earlier and now back; that name is popped without erasing the
      // new entry.
      if (s.order.front() != uid) s.runs.erase(s.order.front());
      s.order.pop_front();
    }
    // Names of dropped runs pile up in the order only as far as runs are added.
    if (s.order.size() > 4 * kRunsPerShard) {
      // DropDecodedRun leaves names behind in order. Past 256 names, only those of runs still held
      // are kept, in the same sequence.
      std::deque<std::string> live;
      for (auto& u : s.order) {
        if (s.runs.count(u)) live.push_back(std::move(u));
      }
      s.order.swap(live);
    }
    run = s.runs.find(uid);
  }
  Reading& r = run->second[std::move(key)];
  old = std::move(r.app);
  r.text = std::move(text);
  r.app = std::move(app);
}

}  // namespace

void KeepWrittenInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                         int64_t loop_index, const std::string& text, const base::AppData& record) {
  auto back = std::make_shared<base::AppData>();
  if (!json::ReadBack(record, back.get())) {
    // The text is new: a reading kept for the instance's older text would never match again.
    Shard& s = ShardOf(execution_uid);
    std::lock_guard lock(s.mu);
    auto run = s.runs.find(execution_uid);
    if (run != s.runs.end()) run->second.erase(InstanceKey(node_id, index, loop_index));
    return;
  }
  Keep(execution_uid, node_id, index, loop_index, text, std::move(back));
}

DecodedApp FindDecodedInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                               int64_t loop_index, std::string_view text) {
  Shard& s = ShardOf(execution_uid);
  const std::string key = InstanceKey(node_id, index, loop_index);
  std::lock_guard lock(s.mu);
  auto run = s.runs.find(execution_uid);
  if (run == s.runs.end()) return nullptr;
  auto it = run->second.find(key);
  if (it == run->second.end() || it->second.text != text) return nullptr;
  // The pointer is copied under the lock, so the reading stays alive for the caller even if the
  // run is dropped right after.
  return it->second.app;
}

// Two threads that miss together may both parse; the later Keep replaces the earlier reading of
// the same text.
Result<DecodedApp> DecodeInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                                  int64_t loop_index, const std::string& text, bool keep) {
  if (DecodedApp kept = FindDecodedInstance(execution_uid, node_id, index, loop_index, text)) return kept;
  auto parsed = std::make_shared<base::AppData>();
  if (Status st = json::Unmarshal(text, parsed.get()); !st.ok()) return st;
  DecodedApp app = std::move(parsed);
  if (keep) Keep(execution_uid, node_id, index, loop_index, text, app);
  return app;
}

void DropDecodedRun(const std::string& execution_uid) {
  Shard& s = ShardOf(execution_uid);
  std::unordered_map<std::string, Reading> gone;  // released outside the lock
  std::lock_guard lock(s.mu);
  auto run = s.runs.find(execution_uid);
  if (run == s.runs.end()) return;
  gone.swap(run->second);
  s.runs.erase(run);
}

// Shards are locked one after another, so under concurrent writes the sum is not a snapshot.
size_t DecodedRunCount() {
  size_t n = 0;
  for (Shard& s : Shards()) {
    std::lock_guard lock(s.mu);
    n += s.runs.size();
  }
  return n;
}

}  // namespace vireon::models::detail
