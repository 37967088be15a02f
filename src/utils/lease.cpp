/*
 * Tracks the queue elements this process has taken in two places: the holder's Redis lists, and an
 * in-memory count of the Leases on each element. Comparing the two finds elements that no Lease
 * covers, which go back onto their queue. Separate atomics record the last heartbeat and any
 * silence that reached the bound. The two mutexes are never held together, and no Redis command
 * runs under either.
 */
#include "utils/lease.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::utils {

namespace {

std::mutex holder_mu;
std::string& Holder() {
  static std::string holder;
  return holder;
}

// The elements this process's Leases hold, by (list, element).
std::mutex held_mu;
// The value counts Leases on equal elements, as one list can hold the same string more than once.
std::map<std::pair<std::string, std::string>, int>& Held() {
  static auto* held = new std::map<std::pair<std::string, std::string>, int>();  // never freed: _exit
  return *held;
}

// Milliseconds of the steady clock; 0: no beat yet.
std::atomic<int64_t> last_beat_ms{0};
std::atomic<int64_t> beat_bound_ms{0};
std::atomic<int64_t> lapsed_until_ms{0};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// False before the first beat. With a last beat at 1000 and a bound of 500, 1499 is not yet silent
// and 1500 is.
bool SilentPastBound(int64_t now) {
  const int64_t last = last_beat_ms.load();
  return last != 0 && now - last >= beat_bound_ms.load();
}

}  // namespace

void NoteLeaseBeat(std::chrono::milliseconds bound) {
  beat_bound_ms.store(bound.count());
  // Must come before the new beat is stored, which would hide the silence just ended. Last beat
  // 5000, bound 10000, now 20000: the lapse is kept until 30000.
  CheckLeaseLapse();
  last_beat_ms.store(SteadyMs());
}

void CheckLeaseLapse() {
  const int64_t now = SteadyMs();
  if (SilentPastBound(now)) {
    if (lapsed_until_ms.load() <= now) log::Warn("lease heartbeat silent past its bound: its work may have been taken over");
    lapsed_until_ms.store(now + beat_bound_ms.load());
  }
}

bool LeaseMayHaveLapsed() {
  const int64_t now = SteadyMs();
  return SilentPastBound(now) || now < lapsed_until_ms.load();
}

std::string LeaseAliveKey(std::string_view holder) { return "lease#alive#" + std::string(holder); }

std::string LeaseTakenKey(std::string_view holder, std::string_view queue_id) {
  return "lease#taken#" + std::string(holder) + "#" + std::string(queue_id);
}

void SetLeaseHolder(std::string holder) {
  std::lock_guard lock(holder_mu);
  Holder() = std::move(holder);
}

std::string LeaseHolder() {
  std::lock_guard lock(holder_mu);
  return Holder();
}

Status BeatLease(std::string_view holder, std::chrono::milliseconds bound) {
  auto pool = RdsPool();
  if (!pool) return Status::Error("redis is not in use");
  auto h = pool->Borrow();
  if (!h.ok()) return h.status();
  // Listed first: a reclaim that sees the heartbeat sees the listing too.
  auto listed = h.Command({"SADD", kLeaseHolders, holder});
  if (!listed.ok()) return listed.status();
  auto alive = h.Command({"SET", LeaseAliveKey(holder), "1", "PX", std::to_string(bound.count())});
  return alive.ok() ? Status() : alive.status();
}

Status DropLeaseHolder(std::string_view holder, const std::vector<std::string>& queue_ids) {
  auto pool = RdsPool();
  if (!pool) return {};
  auto h = pool->Borrow();
  if (!h.ok()) return h.status();
  for (const std::string& q : queue_ids) (void)h.Command({"DEL", LeaseTakenKey(holder, q)});
  (void)h.Command({"DEL", LeaseAliveKey(holder)});
  // Last, so that the holder stays listed until the deletion of its keys has been tried.
  auto r = h.Command({"SREM", kLeaseHolders, holder});
  return r.ok() ? Status() : r.status();
}

Result<int64_t> ReturnUnheldTaken(std::string_view queue_id) {
  const std::string holder = LeaseHolder();
  auto pool = RdsPool();
  if (holder.empty() || !pool) return int64_t{0};
  const std::string list = LeaseTakenKey(holder, queue_id);
  auto h = pool->Borrow();
  auto elements = h.Command({"LRANGE", list, "0", "-1"});
  if (!elements.ok()) return elements.status();
  std::map<std::string, int> unheld;
  for (const RedisReply& e : elements->elements) ++unheld[e.str];
  {
    std::lock_guard lock(held_mu);
    for (auto& [element, n] : unheld) {
      // With a, a, b listed and one Lease on a, one a and one b are left to return; zero or less
      // skips the loop below.
      if (auto it = Held().find({list, element}); it != Held().end()) n -= it->second;
    }
  }
  // Removes one copy per call, hence one run for each surplus copy.
  static constexpr const char* kReturn =
      "if redis.call('LREM', KEYS[1], 1, ARGV[1]) == 1 then redis.call('RPUSH', KEYS[2], ARGV[1]) return 1 end "
      "return 0";
  int64_t returned = 0;
  for (const auto& [element, n] : unheld) {
    for (int i = 0; i < n; ++i) {
      auto r = h.Command({"EVAL", kReturn, "2", list, queue_id, element});
      if (!r.ok()) return r.status();
      returned += r->integer;
    }
  }
  if (returned > 0) log::Warn("returned ", returned, " taken elements no job holds to ", queue_id);
  return returned;
}

Lease::Lease(std::string list, std::string element) : list_(std::move(list)), element_(std::move(element)) {
  if (list_.empty()) return;
  std::lock_guard lock(held_mu);
  // Until this runs a taken element looks unheld, so ReturnUnheldTaken must not run between a take
  // and its Lease.
  ++Held()[{list_, element_}];
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    list_ = std::move(o.list_);
    element_ = std::move(o.element_);
    // The count in Held passes over unchanged. A moved-from string may keep its text, and o would
    // then release the same element again.
    o.list_.clear();
  }
  return *this;
}

void Lease::Release() {
  if (list_.empty()) return;
  const std::string list = std::move(list_);
  // Emptied before the Redis call, so a second Release or the destructor does nothing, even after
  // a failed LREM.
  list_.clear();
  auto pool = RdsPool();
  // Without a pool an empty reply counts as success, so the in-memory count still drops.
  auto r = pool ? pool->Borrow().Command({"LREM", list, "1", element_}) : Result<RedisReply>(RedisReply{});
  if (!r.ok()) {
    // Left on the list, the element would read as lost work once this process ends. It stays
    // held, so that no return puts the work of a job that has ended back onto its queue.
    log::Warn("lease of ", element_, " not given back: ", r.status());
    return;
  }
  // After the LREM: a return meanwhile finds the element held or gone.
  std::lock_guard lock(held_mu);
  auto it = Held().find({list, element_});
  if (it != Held().end() && --it->second <= 0) Held().erase(it);
}

}  // namespace vireon::utils
