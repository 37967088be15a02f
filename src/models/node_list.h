#pragma once
// The server nodes of the installation with their load and running daemons, for the system
// page. Standalone: this node alone. Otherwise the members of the Redis set
// "workflow_alive_ips" whose key (the address itself) exists; dead members are removed from
// the set. The load figures come from outside, through the cache facade: "<ip>_mem" (a JSON
// object, bytes), "<ip>_cpu" and "<ip>_disk" (numbers).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "utils/json.h"

namespace vireon::models {

// A daemon process slot as the node list shows it. Times: RFC 3339 texts with their offset, or
// stored local texts ("YYYY-MM-DD hh:mm:ss"); the system page answers them in the local zone.
struct DaemonRecord {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string Name;
  std::string Pid;  // stored as text
  std::string Filename;
  std::string ExecuteIp;
  std::string LastHeartbeatTime;
  std::string Cmd;
  std::string CreateAt;
  std::string UpdateAt;
  static constexpr auto JsonFields() {
    using D = DaemonRecord;
    return std::make_tuple(json::Field("id", &D::Id), json::Field("workflowId", &D::WorkflowId),
                           json::Field("name", &D::Name), json::Field("pid", &D::Pid),
                           json::Field("filename", &D::Filename), json::Field("executeIp", &D::ExecuteIp),
                           json::Field("lastHeartbeatTime", &D::LastHeartbeatTime), json::Field("cmd", &D::Cmd),
                           json::Field("createAt", &D::CreateAt), json::Field("updateAt", &D::UpdateAt));
  }
};

struct NodeMem {
  double total = 0, available = 0, used = 0;  // MiB
  double usedPercent = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &NodeMem::total), json::Field("available", &NodeMem::available),
                           json::Field("used", &NodeMem::used), json::Field("usedPercent", &NodeMem::usedPercent));
  }
};
struct NodeCpu {
  int64_t percent = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("percent", &NodeCpu::percent)); }
};
struct NodeDisk {
  int64_t usedPercent = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("usedPercent", &NodeDisk::usedPercent)); }
};

struct NodeInfo {
  std::string Ip;
  std::vector<DaemonRecord> RunningDaemonList;
  int64_t RunningDaemonCount = 0;
  NodeMem Mem;
  NodeCpu Cpu;
  NodeDisk Disk;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ip", &NodeInfo::Ip), json::Field("runningDaemonList", &NodeInfo::RunningDaemonList),
                           json::Field("RunningDaemonCount", &NodeInfo::RunningDaemonCount),
                           json::Field("mem", &NodeInfo::Mem), json::Field("cpu", &NodeInfo::Cpu),
                           json::Field("disk", &NodeInfo::Disk));
  }
};

// Without Redis outside standalone mode the set cannot be read: this node alone then too.
std::vector<NodeInfo> GetNodeList();

}  // namespace vireon::models
