/*
 * Builds the node list by picking the addresses to show, from Redis or just the local one, and
 * describing each from the daemon store and the cached load figures. Figures that are absent or
 * unreadable stay 0, so a node is listed even without them.
 */
#include "models/node_list.h"

#include <cmath>

#include "env/settings.h"
#include "global/identity.h"
#include "models/daemon.h"
#include "utils/cache.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::models {
namespace {

constexpr double kMiB = 1048576.0;

// Drops the fraction toward zero, 37.9 to 37. NaN, infinities and magnitudes above 9e18 give 0,
// because casting a double outside the int64_t range is undefined.
int64_t WholePart(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9e18) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

NodeInfo Describe(const std::string& ip) {
  NodeInfo n;
  n.Ip = ip;
  for (DaemonSlot& d : GetRunningDaemonListByIp(ip)) {
    n.RunningDaemonList.push_back({d.Id, d.WorkflowId, std::move(d.Name), std::move(d.Pid), std::move(d.Filename),
                                   std::move(d.ExecuteIp), std::move(d.LastHeartbeatTime), std::move(d.Cmd),
                                   std::move(d.CreateAt), std::move(d.UpdateAt)});
  }
  n.RunningDaemonCount = static_cast<int64_t>(n.RunningDaemonList.size());
  if (auto mem = utils::GetCacheValueString(ip + "_mem"); mem.ok() && !mem->empty()) {
    NodeMem bytes;
    if (json::Unmarshal(*mem, &bytes).ok()) {
      // Bytes become MiB, 8589934592 to 8192, while the percentage is copied unscaled.
      n.Mem = {bytes.total / kMiB, bytes.available / kMiB, bytes.used / kMiB, bytes.usedPercent};
    }
  }
  if (auto cpu = utils::GetCacheValueFloat64(ip + "_cpu"); cpu.ok()) n.Cpu.percent = WholePart(*cpu);
  if (auto disk = utils::GetCacheValueFloat64(ip + "_disk"); disk.ok()) n.Disk.usedPercent = WholePart(*disk);
  return n;
}

}  // namespace

std::vector<NodeInfo> GetNodeList() {
  auto pool = utils::RdsPool();
  if (env::RunTimeCmdFlag.IsStandalone() || !pool) return {Describe(global::LocalIp)};
  std::vector<NodeInfo> out;
  auto conn = pool->Borrow();
  auto members = conn.Command({"SMEMBERS", "workflow_alive_ips"});
  // A failed read gives an empty list, not the local node.
  if (!members.ok()) {
    log::Error("SMEMBERS workflow_alive_ips: ", members.status());
    return out;
  }
  for (const auto& m : members->elements) {
    const std::string& ip = m.str;
    auto alive = conn.Command({"EXISTS", ip});
    if (alive.ok() && alive->integer > 0) {
      out.push_back(Describe(ip));
      continue;
    }
    if (!alive.ok()) {
      log::Error("EXISTS ", ip, ": ", alive.status());
      continue;  // not known to be dead
    }
    // If removal fails, the member stays and the next call tries again.
    if (auto r = conn.Command({"SREM", "workflow_alive_ips", ip}); !r.ok()) log::Error("SREM_IP_MAP_ERROR:", r.status());
  }
  return out;
}

}  // namespace vireon::models
