#include "models/fast_budget.h"

#include <algorithm>
#include <vector>

#include "base/workflow.h"
#include "models/app_inst.h"
#include "models/execution.h"

namespace vireon::models::detail {

FastCharge::FastCharge(FastBudget& budget) : budget_(budget) {}
FastCharge::FastCharge() : FastCharge(FastStoreBudget()) {}

// An Add that raced with the Release has its delta counted on both sides or on neither: the
// release takes off what the charge held, the Add's own global step included.
void FastCharge::Add(int64_t delta) {
  if (delta == 0) return;
  int64_t cur = bytes_.load(std::memory_order_relaxed);
  do {
    if (cur == kReleased) return;
  } while (!bytes_.compare_exchange_weak(cur, cur + delta, std::memory_order_relaxed));
  budget_.used_.fetch_add(delta, std::memory_order_relaxed);
}

void FastCharge::Release() {
  const int64_t held = bytes_.exchange(kReleased, std::memory_order_relaxed);
  if (held != kReleased) budget_.used_.fetch_sub(held, std::memory_order_relaxed);
}

int64_t FastCharge::Bytes() const {
  const int64_t cur = bytes_.load(std::memory_order_relaxed);
  return cur == kReleased ? 0 : cur;
}

size_t FastBudget::FinishedCount() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.finished.size();
  }
  return n;
}

FastBudget::Shard& FastBudget::OwnShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void FastBudget::Finished(const std::string& uid, int64_t now_ms, int64_t keep_ms) {
  Shard& s = OwnShard();
  int64_t gone = 0;
  {
    std::lock_guard lock(s.mu);
    while (!s.finished.empty() && now_ms - s.finished.front().at_ms > keep_ms) {
      s.finished.pop_front();
      gone += kDoneBytes;
    }
    s.finished.push_back({uid, now_ms});
    s.NoteFront();
  }
  used_.fetch_add(kDoneBytes - gone, std::memory_order_relaxed);
}

bool FastBudget::TakeOldest(std::string* uid) {
  for (;;) {
    // The shards by the age of their fronts, the oldest first. Under load every admission drops
    // at once: one whose oldest shard is locked by another drop takes the next shard's front
    // (about as old) rather than queueing on it.
    std::array<std::pair<int64_t, size_t>, kShards> order;
    size_t n = 0;
    for (size_t k = 0; k < kShards; ++k) {
      const int64_t at = shards_[k].front_ms.load(std::memory_order_relaxed);
      if (at != kEmpty) order[n++] = {at, k};
    }
    if (n == 0) return false;
    std::sort(order.begin(), order.begin() + n);
    auto take = [&](Shard& s) {
      if (s.finished.empty()) return false;
      *uid = std::move(s.finished.front().uid);
      s.finished.pop_front();
      s.NoteFront();
      return true;
    };
    for (size_t i = 0; i < n; ++i) {
      Shard& s = shards_[order[i].second];
      std::unique_lock lock(s.mu, std::try_to_lock);
      if (lock.owns_lock() && take(s)) return true;
    }
    // All of them busy (or emptied meanwhile): the oldest is waited for; an emptied shard sends
    // the look round again.
    Shard& s = shards_[order[0].second];
    std::lock_guard lock(s.mu);
    if (take(s)) return true;
  }
}

bool FastBudget::Admit(int64_t limit, const std::function<void(const std::string&)>& drop) {
  if (limit <= 0) return true;
  const int64_t low = limit - limit / 16;
  if (Used() <= low) return true;
  // One run at a time is taken off the list under its shard's lock and dropped outside it, so
  // that the runs ending meanwhile on other threads do not wait for the drop. Past
  // kDropsPerAdmission only while over the limit itself (runs larger than those they replace).
  std::string uid;
  for (int dropped = 0;
       (Used() > limit || (Used() > low && dropped < kDropsPerAdmission)) && TakeOldest(&uid);
       ++dropped) {
    used_.fetch_sub(kDoneBytes, std::memory_order_relaxed);
    // The objects go (and give their bytes back) as the store lets go of them, unless a
    // reader still holds them: it reads them whole, and they go when it is done.
    drop(uid);
  }
  return Used() <= limit;
}

FastBudget& FastStoreBudget() {
  static auto* budget = new FastBudget();  // never freed
  return *budget;
}

namespace {

constexpr int64_t kAlloc = 16;  // the allocator's own cost of one allocation

}  // namespace

int64_t TextBytes(const std::string& s) {
  return s.capacity() > 15 ? static_cast<int64_t>(s.capacity()) + 1 + kAlloc : 0;
}

int64_t ApproxBytes(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::object: {
      int64_t n = static_cast<int64_t>(sizeof(json::Json::object_t)) + kAlloc;
      // The containers themselves, not the library's iterators: every write of a node's record
      // counts its values.
      for (const auto& [key, value] : v.get_ref<const json::Json::object_t&>()) {
        // A tree node: the key, the value and three links with a colour.
        n += 32 + kAlloc + static_cast<int64_t>(sizeof(std::string) + sizeof(json::Json)) +
             TextBytes(key) + ApproxBytes(value);
      }
      return n;
    }
    case json::Json::value_t::array: {
      int64_t n = static_cast<int64_t>(sizeof(json::Json::array_t)) + 2 * kAlloc;
      for (const auto& value : v.get_ref<const json::Json::array_t&>()) {
        n += static_cast<int64_t>(sizeof(json::Json)) + ApproxBytes(value);
      }
      return n;
    }
    case json::Json::value_t::string:
      return static_cast<int64_t>(sizeof(std::string)) + kAlloc +
             TextBytes(v.get_ref<const std::string&>());
    case json::Json::value_t::binary:
      return 64 + static_cast<int64_t>(v.get_binary().size());
    default:
      return 0;  // inside the value
  }
}

int64_t ApproxBytes(const base::AppData& app) {
  int64_t n = static_cast<int64_t>(sizeof(base::AppData)) + TextBytes(app.inst_id) +
              TextBytes(app.name) + TextBytes(app.desc) + TextBytes(app.template_) +
              TextBytes(app.event_gateway) + ApproxBytes(app.parameters);
  if (app.positions.size() > 0) n += kAlloc + static_cast<int64_t>(app.positions.size() * sizeof(double));
  for (const std::string& c : app.connections) n += static_cast<int64_t>(sizeof(std::string)) + TextBytes(c);
  if (app.connections.size() > 0) n += kAlloc;
  if (app.runtime) n += ApproxBytes(*app.runtime);
  return n;
}

int64_t ApproxBytes(const base::AppRuntimeData& rt) {
  int64_t n = ApproxBytes(rt.parameters) + TextBytes(rt.start_at) + TextBytes(rt.end_at) + TextBytes(rt.error) +
              TextBytes(rt.status) + TextBytes(rt.template_) + TextBytes(rt.name);
  for (const json::Json& o : rt.output) n += static_cast<int64_t>(sizeof(json::Json)) + ApproxBytes(o);
  if (rt.output.size() > 0) n += kAlloc;
  return n;
}

int64_t ApproxBytes(const Execution& e) {
  return static_cast<int64_t>(sizeof(Execution)) + TextBytes(e.Uid) + TextBytes(e.PUid) +
         TextBytes(e.Name) + TextBytes(e.Mode) + TextBytes(e.User) + TextBytes(e.Executor) +
         TextBytes(e.Status) + TextBytes(e.ExecuteIp) + TextBytes(e.TriggerData) +
         TextBytes(e.TriggerApp) + TextBytes(e.StartAppInstId) + TextBytes(e.EndAppInstId) +
         TextBytes(e.Engine) + TextBytes(e.Apps) + TextBytes(e.WorkflowOutput) +
         TextBytes(e.IpCountry) + TextBytes(e.IpProvince) + TextBytes(e.StartAt) +
         TextBytes(e.EndAt) + TextBytes(e.CreateAt) + TextBytes(e.UpdateAt);
}

}  // namespace vireon::models::detail

namespace vireon::models::detail {

int64_t ApproxBytes(const AppInst& r) {
  return TextBytes(r.Uid) + TextBytes(r.ExecutionUid) + TextBytes(r.NodeId) + TextBytes(r.Name) +
         TextBytes(r.Desc) + TextBytes(r.EventGatewayInstId) + TextBytes(r.Template) +
         TextBytes(r.User) + TextBytes(r.Status) + TextBytes(r.ExecuteIp) +
         TextBytes(r.TriggerData) + TextBytes(r.TriggerToken) + TextBytes(r.CreateAt) +
         TextBytes(r.UpdateAt);
}

}  // namespace vireon::models::detail
