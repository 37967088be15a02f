#pragma once
// The fast store's byte budget. A fast run's objects in the process (its record, its table of
// node instances) each carry a charge of the bytes they hold, added to one process-wide count
// as they grow and taken off when the store lets go of them (expiry or a drop); a reader or the
// fast execution log (its newest 100 runs per workflow) may hold them a while longer. Finished
// runs are remembered oldest first: while the count is near the budget, a new run first drops
// the oldest finished runs from the store, and is refused (busy) when that does not bring the
// count under it. A charge costs two relaxed atomic steps; a shard of the finished runs is
// locked once per finished run (the ending thread's own) and, near the budget, once per run an
// admission drops.

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "utils/json.h"

namespace vireon::base {
struct AppData;
struct AppRuntimeData;
struct WorkflowData;
}  // namespace vireon::base

namespace vireon::models {
struct AppInst;
struct Execution;
}

namespace vireon::models::detail {

class FastBudget;

// The bytes one object holds, charged to a budget until it is released (at the latest when it
// goes). Not copyable: it belongs to the one object whose bytes it counts.
class FastCharge {
 public:
  explicit FastCharge(FastBudget& budget);
  FastCharge();  // the process's budget
  FastCharge(const FastCharge&) = delete;
  FastCharge& operator=(const FastCharge&) = delete;
  ~FastCharge() { Release(); }
  void Add(int64_t delta);  // delta < 0 gives bytes back; nothing once released
  // Gives every byte back: the store no longer holds the object (a reader or the fast execution
  // log may, for their own time).
  void Release();
  int64_t Bytes() const;  // 0 once released

 private:
  static constexpr int64_t kReleased = INT64_MIN;
  FastBudget& budget_;
  std::atomic<int64_t> bytes_{0};
};

class FastBudget {
 public:
  FastBudget() = default;
  FastBudget(const FastBudget&) = delete;
  FastBudget& operator=(const FastBudget&) = delete;

  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  // Finished runs remembered, dropped or not.
  size_t FinishedCount() const;

  // The run reached its final status at now_ms (monotonic); runs finished more than
  // keep_ms before are forgotten, since their lifetime has ended them already.
  void Finished(const std::string& uid, int64_t now_ms, int64_t keep_ms);
  // Room for a new run (limit <= 0: no limit). Over 15/16 of the limit, the admission drops the
  // oldest finished runs (drop(uid) removes them from the store), kDropsPerAdmission at most, and
  // more only while the count is over the limit itself: every new run pays for about one old
  // one, and no request pays for thousands (a batch down to 15/16 of 512 MiB held its request's
  // I/O thread for tens of milliseconds). False when the count stays over the limit.
  bool Admit(int64_t limit, const std::function<void(const std::string&)>& drop);

 private:
  friend class FastCharge;
  struct Done {
    std::string uid;
    int64_t at_ms;
  };
  static constexpr int64_t kDoneBytes = sizeof(Done) + 32;  // an entry and its uid's heap text
  // Two, so that the drops outpace runs of the size of those they replace.
  static constexpr int kDropsPerAdmission = 2;
  // The finished runs in shards, each in the order its runs ended: a thread notes its runs' ends
  // in a shard of its own, so that the end of every run on every thread does not take one lock
  // (under load the budget's list was the lock the I/O threads waited for most). A drop takes
  // the oldest front of all shards, as front_ms tells without their locks.
  static constexpr size_t kShards = 16;
  static constexpr int64_t kEmpty = INT64_MAX;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::deque<Done> finished;
    std::atomic<int64_t> front_ms{kEmpty};  // its oldest's at_ms, set under mu
    void NoteFront() {  // under mu, after a change of the list
      front_ms.store(finished.empty() ? kEmpty : finished.front().at_ms, std::memory_order_relaxed);
    }
  };
  Shard& OwnShard();
  // Takes the oldest finished run off its shard; false when there is none.
  bool TakeOldest(std::string* uid);

  std::atomic<int64_t> used_{0};
  std::array<Shard, kShards> shards_;
};

// The process's budget (its limit is the setting FastStoreMaxBytes).
FastBudget& FastStoreBudget();

// Estimates of the heap an object takes: the texts' sizes plus a fixed cost per allocation
// and per container entry. They walk the values, as the copies stored did.
// A text's own heap: none while it fits inside the string object.
int64_t TextBytes(const std::string& s);
int64_t ApproxBytes(const json::Json& v);
int64_t ApproxBytes(const base::AppData& app);
int64_t ApproxBytes(const base::AppRuntimeData& rt);  // beside its record's own size
int64_t ApproxBytes(const Execution& e);
int64_t ApproxBytes(const AppInst& row);  // its texts, without the description (Apps)
// One entry of the process's expiring store besides its value: the map's node with its key's
// text, its bucket and its expiry filing (an address), rounded up.
inline constexpr int64_t kStoreEntryBytes = 192;

}  // namespace vireon::models::detail
