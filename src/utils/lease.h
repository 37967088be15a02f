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

// The heartbeat's watch on its own silence. A holder whose heartbeat was silent for the bound
// (the process frozen, its host stalled) may have lost its work to a reclaim: the runs it still
// runs were ended by another process. NoteLeaseBeat records a beat that succeeded;
// CheckLeaseLapse, called by the heartbeat first whenever it wakes, keeps a lapse it finds for
// a further bound, so that LeaseMayHaveLapsed answers true from the moment the process goes on
// after the lapse until a bound after its next beat, whichever thread asks first.
void NoteLeaseBeat(std::chrono::milliseconds bound);
void CheckLeaseLapse();
bool LeaseMayHaveLapsed();

// A leased take whose answer was lost (its connection broke, Redis stalled past the time-out)
// may still have moved its element onto the holder's list, where no Lease holds it and so no
// job runs it: such elements of the queue's list go back onto the queue, each only when it is
// still on the list (one script). Answers how many went back. Called by the queue's only
// popping thread of this process, between its takes.
Result<int64_t> ReturnUnheldTaken(std::string_view queue_id);

// One element taken under a lease. Move-only; the lease ends (the element leaves the holder's
// list) at Release or when it goes away.
class Lease {
 public:
  Lease() = default;
  Lease(std::string list, std::string element);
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
