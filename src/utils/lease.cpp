#include "utils/lease.h"

#include <mutex>

#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::utils {

namespace {

std::mutex holder_mu;
std::string& Holder() {
  static std::string holder;
  return holder;
}

}  // namespace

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
  auto r = h.Command({"SREM", kLeaseHolders, holder});
  return r.ok() ? Status() : r.status();
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    list_ = std::move(o.list_);
    element_ = std::move(o.element_);
    o.list_.clear();
  }
  return *this;
}

void Lease::Release() {
  if (list_.empty()) return;
  const std::string list = std::move(list_);
  list_.clear();
  auto pool = RdsPool();
  if (!pool) return;
  auto r = pool->Borrow().Command({"LREM", list, "1", element_});
  // Left on the list, the element would read as lost work once this process ends.
  if (!r.ok()) log::Warn("lease of ", element_, " not given back: ", r.status());
}

}  // namespace vireon::utils
