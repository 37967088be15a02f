#pragma once
// Leases on work taken off a shared Redis queue. While Redis is in use and this process has a
// holder name, a take off a standard queue moves the element, in the same command, onto the
// holder's list "lease#taken#<holder>#<queue id>"; the element's job gives it back (one LREM)
// when it ends. The holder's heartbeat "lease#alive#<holder>" expires after the lease bound
// unless renewed, and the set "lease#holders" names every holder. A holder whose heartbeat has
// lapsed ended without giving its work back: the once-per-cluster reclaim (tasks/leases.h)
// ends the runs its lists name. Without Redis nothing is leased.
//
// Thread-safety: every function may be called from any thread; a Lease belongs to one owner.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::utils {

inline constexpr std::string_view kLeaseHolders = "lease#holders";
std::string LeaseAliveKey(std::string_view holder);
std::string LeaseTakenKey(std::string_view holder, std::string_view queue_id);

// This process's holder name ("" until set, and then nothing is leased). Set once at start-up,
// after the first heartbeat, before any consumer pops.
void SetLeaseHolder(std::string holder);
std::string LeaseHolder();

// The heartbeat: the holder is listed and alive for the bound from now.
Status BeatLease(std::string_view holder, std::chrono::milliseconds bound);
// A clean end: the holder's heartbeat, its lists of the queues and its listing go.
Status DropLeaseHolder(std::string_view holder, const std::vector<std::string>& queue_ids);

// One element taken under a lease. Move-only; the lease ends (the element leaves the holder's
// list) at Release or when it goes away.
class Lease {
 public:
  Lease() = default;
  Lease(std::string list, std::string element) : list_(std::move(list)), element_(std::move(element)) {}
  Lease(Lease&& o) noexcept : list_(std::move(o.list_)), element_(std::move(o.element_)) { o.list_.clear(); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  void Release();
  bool held() const { return !list_.empty(); }

 private:
  std::string list_;
  std::string element_;
};

}  // namespace vireon::utils
